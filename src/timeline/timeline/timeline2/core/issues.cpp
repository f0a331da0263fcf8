/*
 * Walks a folded block tree, collects the conditions that it breaks and turns each finding into a
 * JSON record. checkForIssues runs the checks in a fixed order and appends to one vector,
 * combining the walkers of the anonymous namespace with the duplicate lines and the waveform
 * length computed by the folding and lowering code. isError separates the one warning from the
 * errors, and hasAnyError applies it to a whole result. Each issue type has its own tag_invoke
 * overload for Boost.JSON conversion, and these overloads share setIssue, so their records have
 * the same outer shape.
 */
#include "timeline/timeline/timeline2/core/issues.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/core/lower.h"
#include "utils/saturating_cast.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// Calls `visit` on every folded section of the tree, depth first in child order.
template <class F>
void forEachSection(const FoldedBlock& block, F&& visit) {
  for (const auto& child : block.children) {
    if (const auto* nested = std::get_if<FoldedBlock>(&child)) {
      forEachSection(*nested, visit);
    } else if (const auto* section = std::get_if<FoldedSection>(&child)) {
      visit(*section);
    }
  }
}

// Running figures that one walk carries by reference through the whole tree. `chunked` is the part
// of `total` that comes from lines other than scope lines, and `exceeded` stays set once a block
// has set it.
struct MeasurementSamples {
  uint64_t total = 0;
  uint64_t chunked = 0;
  double rate = 0.0;
  bool exceeded = false;
};

void addBlockMeasurementSamples(const FoldedBlock& block, MeasurementSamples& samples,
                                const TimingInterface& timing) {
  for (const auto& child : block.children) {
    if (const auto* nested = std::get_if<FoldedBlock>(&child)) {
      addBlockMeasurementSamples(*nested, samples, timing);
      continue;
    }
    const auto* section = std::get_if<FoldedSection>(&child);
    if (section == nullptr) continue;
    for (const auto& line : section->lines) {
      const auto* measurementLine = std::get_if<MeasurementLine<std::vector>>(&line);
      if (measurementLine == nullptr) continue;
      const bool chunked = std::get<0>(measurementLine->first) != ir::MeasurementType::Scope;
      for (const auto& element : measurementLine->second) {
        const auto* measurement = std::get_if<SectionElement<ir::Measurement>>(&element);
        // A measurement without parameters has no rate to count with, so it adds nothing.
        if (measurement == nullptr || !measurement->params) continue;
        const uint64_t count =
            saturatingCast<uint64_t>(std::round(toSeconds(measurement->samples, timing) * measurement->params->rate));
        if (chunked) {
          // Rounds up to whole chunks per measurement, not per line: 1000 samples give 1 full
          // chunk and a remainder, so 2 chunks or 1272 samples, while exactly 636 stay 636. The
          // sums saturate because a wrapped total could fall back below the limit.
          const uint64_t chunks = saturatingMul(count / kSampleChunk + (count % kSampleChunk != 0 ? 1 : 0), kSampleChunk);
          samples.total = saturatingAdd(samples.total, chunks);
          samples.chunked = saturatingAdd(samples.chunked, chunks);
        } else {
          samples.total = saturatingAdd(samples.total, count);
        }
      }
    }
  }
  const uint64_t repetitions = std::max<uint32_t>(block.repetitions, 1);
  samples.total = saturatingMul(samples.total, repetitions);
  samples.chunked = saturatingMul(samples.chunked, repetitions);
  const double seconds = static_cast<double>(timing.samplesToTime(block.samples.value()).count()) / 1e9;
  samples.rate = static_cast<double>(samples.total) / seconds;
  // A block shorter than one second is judged by its chunked count as it stands, not scaled up to
  // a second, and scope samples play no part. From one second on, the rate decides, with scope
  // samples included. A block of length zero takes the first branch, so the quotient above does
  // not decide anything for it.
  const bool exceeds = seconds < 1 ? samples.chunked > kMaxSamplesPerSec : samples.rate > kMaxSamplesPerSec;
  samples.exceeded = samples.exceeded || exceeds;
}

void checkForIllFormedSweep(const FoldedBlock& block, std::vector<Issue>& issues) {
  uint64_t sweepDelays = 0;
  uint64_t setSweepParameters = 0;
  for (const auto& child : block.children) {
    sweepDelays += std::holds_alternative<SweepDelay>(child) ? 1 : 0;
    setSweepParameters += std::holds_alternative<SetSweepParameter>(child) ? 1 : 0;
  }
  const bool delaySweep = std::holds_alternative<BlockDelaySweep>(block.sweep);
  const bool commandSweep = std::holds_alternative<BlockCommandSweep>(block.sweep);
  // A plain block must have no marker, and a swept block exactly one marker of its own kind and
  // none of the other: a delay sweep with two SweepDelay children gives 2 against 1 and is
  // reported. Lowering throws only for a marker without its sweep, so a missing or doubled marker
  // shows up just here. A block yields at most one issue, ahead of those of its nested blocks.
  if (sweepDelays != (delaySweep ? 1u : 0u) || setSweepParameters != (commandSweep ? 1u : 0u)) {
    issues.emplace_back(IllFormedSweep{block.sweep, sweepDelays, setSweepParameters});
  }
  for (const auto& child : block.children) {
    if (const auto* nested = std::get_if<FoldedBlock>(&child)) checkForIllFormedSweep(*nested, issues);
  }
}

boost::json::object code(int64_t value, bool error) {
  boost::json::object object;
  object.emplace("category", "timeline");
  object.emplace("value", value);
  object.emplace("severity", error ? "error" : "warning");
  return object;
}

// Replaces whatever `json` held. The context is taken by value so that callers can move theirs in.
void setIssue(boost::json::value& json, int64_t value, bool error, boost::json::object context) {
  boost::json::object object;
  object.emplace("code", code(value, error));
  object.emplace("context", std::move(context));
  json = std::move(object);
}

}  // namespace

std::vector<Issue> checkForIssues(const FoldedBlock& block, const TimingInterface& timing) {
  std::vector<Issue> issues;
  for (const auto& id : getDuplicateLines(block)) issues.emplace_back(DuplicatedLine{id});

  const uint64_t waveformSamples = countWaveformSamples(block).value();
  const uint64_t memory = timing.maxNumSamplesPlayWave(true);
  if (waveformSamples > memory) issues.emplace_back(OutOfWaveformMemory{waveformSamples, memory});

  // A set, because one generator may appear in many sections and still takes up a single output.
  std::set<ir::SignalGeneratorId> sigouts;
  forEachSection(block, [&](const FoldedSection& section) {
    for (const auto& line : section.lines) {
      if (const auto* generator = std::get_if<SignalGeneratorLine<std::vector>>(&line)) sigouts.insert(generator->first);
    }
  });
  if (sigouts.size() > kMaxNumSigouts) issues.emplace_back(TooManySigoutsUsed{sigouts.size(), kMaxNumSigouts});

  // Counted per section of the document: consecutive sections that measure one line once each fold into one.
  forEachSection(block, [&](const FoldedSection& section) {
    // The same id can be reported several times, once per entry, unlike the duplicated lines
    // above, which come from a set.
    for (const auto& id : section.overusedLines) issues.emplace_back(OverusedLine{id});
  });

  MeasurementSamples samples;
  addBlockMeasurementSamples(block, samples, timing);
  // The root block finishes last, so the reported total and rate are the ones it leaves behind.
  // When a nested block set `exceeded`, the reported rate may therefore lie below the limit.
  if (samples.exceeded) issues.emplace_back(TooManySamplesPerSec{samples.total, samples.rate, kMaxSamplesPerSec});

  checkForIllFormedSweep(block, issues);
  return issues;
}

// Must agree with the `error` flag that each tag_invoke overload below passes to setIssue, since
// the severity in the JSON is not derived from this function.
bool isError(const Issue& issue) {
  return !std::holds_alternative<TooManySamplesPerSec>(issue);
}

// False for an empty list and for one that holds only warnings.
bool hasAnyError(const std::vector<Issue>& issues) {
  return std::any_of(issues.begin(), issues.end(), [](const Issue& issue) { return isError(issue); });
}

// The number passed to setIssue identifies the kind of issue in the JSON. It is written out in
// each overload and does not follow from the position in the Issue variant, so reordering the
// variant leaves it unchanged.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DuplicatedLine& issue) {
  boost::json::object context;
  context.emplace("signalLineId", ir::toString(issue.lineId));
  setIssue(json, 1, true, std::move(context));
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const OutOfWaveformMemory& issue) {
  boost::json::object context;
  context.emplace("numSamples", issue.numSamples);
  context.emplace("maxNumSamples", issue.maxNumSamples);
  setIssue(json, 2, true, std::move(context));
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const TooManySigoutsUsed& issue) {
  boost::json::object context;
  context.emplace("numSigouts", issue.numSigouts);
  context.emplace("maxNumSigouts", issue.maxNumSigouts);
  setIssue(json, 3, true, std::move(context));
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const OverusedLine& issue) {
  boost::json::object context;
  context.emplace("signalLineId", ir::toString(issue.lineId));
  setIssue(json, 4, true, std::move(context));
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const TooManySamplesPerSec& issue) {
  boost::json::object context;
  context.emplace("totalSamples", issue.totalSamples);
  context.emplace("effectiveDataRate", issue.effectiveDataRate);
  context.emplace("maxSamplesPerSec", issue.maxSamplesPerSec);
  setIssue(json, 5, false, std::move(context));
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const IllFormedSweep& issue) {
  boost::json::object context;
  // Written as the index of the alternative, so reordering the BlockSweep variant changes the
  // JSON.
  context.emplace("sweepVariant", static_cast<uint64_t>(issue.sweep.index()));
  context.emplace("numSweepDelays", issue.numSweepDelays);
  context.emplace("numSetSweepParamCommands", issue.numSetSweepParamCommands);
  setIssue(json, 6, true, std::move(context));
}

// Dispatches to the overload of the held alternative. A new alternative needs an overload of its
// own: without one it would convert implicitly back to Issue and this function would call itself
// without end.
void tag_invoke(const boost::json::value_from_tag& tag, boost::json::value& json, const Issue& issue) {
  std::visit([&](const auto& i) { tag_invoke(tag, json, i); }, issue);
}

}  // namespace oxmira::timelinelib::block_tree
