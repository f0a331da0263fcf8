/*
 * Turns a parsed block-tree document into the intermediate sequence, and a block tree back into a
 * document. Reading keeps a fixed order: the schema version is checked first, then the tree is
 * read, folded under the timing rules, validated and lowered, so a tree with an error issue never
 * reaches the lowering. A JSON Pointer accompanies the first reads so that a failure can name its
 * place. A list of warning texts starts with the block reader and grows during validation. Errors
 * leave as exceptions, whereas warnings go to the caller's list or to the log.
 */
#include "timeline/timeline/timeline2/json/timeline.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline2/core/fold.h"
#include "timeline/timeline/timeline2/core/lower.h"
#include "timeline/timeline/timeline2/core/timing_rules.h"
#include "timeline/timeline/timeline2/json/block_json.h"
#include "timeline/timeline/timeline2/tarv/sequence_walk.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// The schema version this system reads and writes.
constexpr SemVer schemaVersion(1, 0, 0);

// The case numbers are positions in the `sweep` variant: 1 is the delay sweep, 2 the parameter
// sweep, and the rest falls to the default. Reordering the variant's alternatives would still
// compile but give the wrong texts.
std::string sweepText(const IllFormedSweep& issue) {
  switch (issue.sweep.index()) {
    case 1:
      // The hint has two forms: a count of 0 asks for an entry to be added, and every other count,
      // such as 3, asks for the extra ones to be removed.
      return fmt::format("A delay sweep block's sequence must contain exactly one 'sweepDelay', but {} were found. {}",
                         issue.numSweepDelays,
                         issue.numSweepDelays == 0 ? "Add a 'sweepDelay' to the sequence."
                                                   : "Remove the extra 'sweepDelay' entries.");
    case 2:
      return fmt::format(
          "A parameter sweep block's sequence must contain exactly one 'setSweepParameter', but {} were found. {}",
          issue.numSetSweepParamCommands,
          issue.numSetSweepParamCommands == 0 ? "Add a 'setSweepParameter' to the sequence."
                                              : "Remove the extra 'setSweepParameter' entries.");
    default:
      // When a block that is no sweep holds both kinds of entry, only 'sweepDelay' is named,
      // because its count is tested first.
      return issue.numSweepDelays != 0 ? "'sweepDelay' can only be used in the sequence of a delay sweep block."
                                       : "'setSweepParameter' can only be used in the sequence of a parameter sweep "
                                         "block.";
  }
}

// Each delay sweep whose steps alignment lengthened so that it keeps fewer points than it asked for. Folding
// lengthens them by design (a step must fit the instrument's grid); the user hears of it, or a burst per asked
// point would find fewer rows than bursts.
void addFoldedDelaySweeps(const FoldedBlock& block, const TimingInterface& timing, std::vector<std::string>& texts,
                          size_t depth = 0) {
  // The depth rises by one for each nested folded block and is checked before the block is looked
  // at.
  checkSegmentNesting(depth);
  // The parameters must be present because the text reads the step from them. The last test also
  // keeps the difference in the text above zero: with 10 points asked for and 7 kept, it reports 3
  // dropped.
  if (const auto* sweep = std::get_if<BlockDelaySweep>(&block.sweep);
      sweep != nullptr && sweep->duration.params && block.repetitions < block.askedRepetitions) {
    texts.push_back(fmt::format(
        "The delay sweep asks for {} points {} apart; the instrument's alignment lengthens its step to {}, so "
        "{} points are kept over the range asked for ({} points dropped).",
        block.askedRepetitions, nanosecondsText(block.askedStep, timing),
        nanosecondsText(sweep->duration.params->step, timing), block.repetitions,
        block.askedRepetitions - block.repetitions));
  }
  // Children that are not folded blocks carry no sweep and are passed over. A block's own text
  // comes before those of its children.
  for (const auto& child : block.children) {
    if (const auto* nested = std::get_if<FoldedBlock>(&child)) addFoldedDelaySweeps(*nested, timing, texts, depth + 1);
  }
}

// Hands the warnings to the caller that collects them, who tells them; logs them where none does.
void tell(const std::vector<std::string>& texts, std::vector<std::string>* warnings) {
  // Appends, so texts the caller already collected stay in front.
  if (warnings != nullptr) {
    warnings->insert(warnings->end(), texts.begin(), texts.end());
    return;
  }
  for (const auto& text : texts) logging::detail::LogRecord(logging::Severity::warning) << text;
}

// Tells the warnings, those of the read (`texts`) first, and throws one exception listing the errors, if there
// are any.
void validate(const FoldedBlock& block, const TimingInterface& timing, std::vector<std::string> texts,
              std::vector<std::string>* warnings) {
  // The issues are computed once and walked twice, first for the data-rate warnings and then for
  // the errors.
  const std::vector<Issue> issues = checkForIssues(block, timing);
  for (const auto& issue : issues) {
    // This text is longer than the one from toString because it adds advice on how to lower the
    // rate.
    if (const auto* rate = std::get_if<TooManySamplesPerSec>(&issue)) {
      texts.push_back(fmt::format(
          "The requested data volume of {} samples at an effective data rate of {} exceeds the available "
          "data-transfer bandwidth ({} Sa/s). To prevent this, consider reducing the data rate, shortening the "
          "measurement duration, increasing the duty cycle of repeated measurement triggers, or disabling data "
          "transfer from unnecessary sources.",
          rate->totalSamples, rate->effectiveDataRate, rate->maxSamplesPerSec));
    }
  }
  addFoldedDelaySweeps(block, timing, texts);
  // Told before the throw below, so the warnings reach the caller or the log even when the
  // sequence is refused.
  tell(texts, warnings);
  if (!hasAnyError(issues)) return;
  std::string errors;
  for (const auto& issue : issues) {
    if (!isError(issue)) continue;
    // The line break goes in front of every entry but the first, so the list ends without an empty
    // line.
    if (!errors.empty()) errors += '\n';
    errors += "\t- " + toString(issue);
  }
  throwWithLocation(
      VXIOException(fmt::format("The Timeline sequence could not be compiled due to the following error(s):\n{}", errors)));
}

}  // namespace

Meta TimlineJsonTrait<Meta>::fromJson(const boost::json::value& json) {
  // A missing member or a value of the wrong type throws here; transformToIr calls this inside
  // readAt, which has the pointer to the place.
  const auto& version = json.as_object().at("schemaVersion").as_string();
  return Meta{SemVer(std::string(version.data(), version.size()))};
}

boost::json::value TimlineJsonTrait<Meta>::toJson(const Meta& meta) {
  boost::json::object object;
  object.emplace("schemaVersion", oxmira::toString(meta.schemaVersion));
  return object;
}

std::string toString(const Issue& issue) {
  return std::visit(
      [](const auto& i) -> std::string {
        using I = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<I, DuplicatedLine>) {
          return fmt::format("Duplicated line '{}'.", ir::toString(i.lineId));
        } else if constexpr (std::is_same_v<I, OutOfWaveformMemory>) {
          return fmt::format("Waveform memory (pulses and triggers) exceeded: {} samples requested, but the maximum is {}.",
                             i.numSamples, i.maxNumSamples);
        } else if constexpr (std::is_same_v<I, TooManySigoutsUsed>) {
          return fmt::format("Signal Output limit exceeded: {} used, but the maximum is {}.", i.numSigouts,
                             i.maxNumSigouts);
        } else if constexpr (std::is_same_v<I, OverusedLine>) {
          return fmt::format("Overused line '{}'.", ir::toString(i.lineId));
        } else if constexpr (std::is_same_v<I, TooManySamplesPerSec>) {
          return fmt::format("The requested data volume of {} samples at an effective data rate of {} exceeds the "
                             "available data-transfer bandwidth ({} Sa/s).",
                             i.totalSamples, i.effectiveDataRate, i.maxSamplesPerSec);
        } else {
          // Takes whatever alternative is left, which must convert to IllFormedSweep. A new kind
          // of issue without its own branch therefore fails to compile here instead of getting a
          // wrong text.
          return sweepText(i);
        }
      },
      issue);
}

ir::Sequence transformToIr(const boost::json::value& json, const TimingInterface& timing,
                           std::vector<std::string>* warnings) {
  std::string pointer;
  const auto& document = readAt(pointer, [&]() -> const boost::json::object& { return json.as_object(); });
  Meta meta;
  {
    // The enclosing braces end the lifetime of both tokens before "block" is read.
    const PointerToken token(pointer, "meta");
    meta = readAt(pointer, [&] { return TimlineJsonTrait<Meta>::fromJson(document.at("meta")); });
    // Only a newer version is refused: 1.0.0 and 0.9.0 pass, 1.1.0 does not. Testing this before
    // the block is read means a newer document is reported by its version and not by some member
    // the reader does not know.
    if (schemaVersion < meta.schemaVersion) {
      const PointerToken versionToken(pointer, "schemaVersion");
      throwAt(pointer, fmt::format("Unsupported timeline-json schema version ({}), consider upgrading Kestro.",
                                   oxmira::toString(meta.schemaVersion)));
    }
  }
  const ElementsParams params(timing);
  // A reference into `json`, not a copy, so the document has to stay alive until the tree is read.
  const boost::json::value& root = readAt(pointer, [&]() -> const boost::json::value& { return document.at("block"); });
  std::vector<std::string> texts;
  const Block block = readBlockTree(root, params, "/block", &texts);
  const TarvTimingRules rules(timing);
  // The section cache is a fresh temporary, so no folded section carries over from one document to
  // the next.
  const FoldedBlock folded = fold(block, rules, FoldedSectionCache(), "/block");
  validate(folded, timing, std::move(texts), warnings);
  // The overload for a folded tree, which does the lowering; this is no recursion.
  return transformToIr(folded);
}

boost::json::object getTimelineJson(const Block& block, const TimingInterface& timing) {
  const ElementsParams params(timing);
  boost::json::value written = TimlineJsonTrait<Block>::toJson(block, params);
  // In the memory of the written block, so that it moves in without a copy.
  boost::json::object document(written.storage());
  // Boost.JSON objects keep the order of insertion, so this line has to come before the one for
  // "block".
  document.emplace("meta", TimlineJsonTrait<Meta>::toJson(Meta{schemaVersion}));
  document.emplace("block", std::move(written));
  return document;
}

}  // namespace oxmira::timelinelib::block_tree
