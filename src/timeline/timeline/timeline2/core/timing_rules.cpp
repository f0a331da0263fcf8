/*
 * Works out how long a section must last and how much padding brings an offset onto a block's
 * grid. Alignment is gathered by mutual recursion: a block asks its sections, a section its
 * content and its section-wide measurements, and each level joins the answers by least common
 * multiple, starting from 1. Section results go into a cache keyed by address, which later calls
 * read instead of descending again. Length and padding both start from the device's minimum
 * waveform length.
 */
#include "timeline/timeline/timeline2/core/timing_rules.h"

#include <algorithm>
#include <fmt/format.h>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// At least 1, since the result is used as a divisor.
uint64_t gridOf(const TimingInterface& timing) {
  return std::max<uint64_t>(timing.minNumSamples(), 1);
}

}  // namespace

ir::Samples getMeasurementGridStep(const ir::MeasurementId& id, double rate, const TimingInterface& timing) {
  if (rate == 0.0) {
    throwWithLocation(VXIOException(
        fmt::format("Uninitialized or null data rate on measurement line {}.", ir::toString(ir::SignalLineId(id)))));
  }
  // A rate so high that the step comes out as 0 samples still gives 1, which keeps the least
  // common multiples from collapsing.
  return ir::Samples(std::max<uint64_t>(toSamples(1.0 / rate, timing).value(), 1));
}

ir::Samples TarvTimingRules::minNumSamples(const Section::Params& params) const {
  uint64_t samples = params.minDuration.value();
  for (const auto& [id, measurement] : params.measurements) {
    samples = std::max(samples, getMeasurementGridStep(id, measurement.rate, timing_).value());
  }
  if (!params.outputTriggers.empty()) samples = std::max(samples, timing_.commandDuration());
  const uint64_t grid = gridOf(timing_);
  // With 100 samples and a grid of 32 the rest is 4, so the result is 100 - 4 + 32 = 128.
  const uint64_t rest = samples % grid;
  return ir::Samples(rest == 0 ? samples : checkedAdd(samples - rest, grid));
}

ir::Samples TarvTimingRules::alignmentPadding(const Block& block, ir::Samples offset) const {
  const uint64_t grid = checkedLcm(gridOf(timing_), getAlignement(block).value());
  if (grid == 0) return ir::Samples(0);
  // The outer remainder turns a full grid step into 0 when the offset already lies on the grid.
  const uint64_t distance = (grid - offset.value() % grid) % grid;
  if (distance == 0) return ir::Samples(0);
  const uint64_t command = timing_.commandDuration();
  if (distance >= command) return ir::Samples(distance);
  // Whole grid steps more until the padding can be played as a wait of at least one command.
  const uint64_t missing = command - distance;
  // Rounded up: with grid 32, offset 40 and a command of 100, the distance is 24 and 76 are
  // missing, so 3 steps give 24 + 96 = 120, still on the grid.
  const uint64_t steps = missing / grid + (missing % grid != 0 ? 1 : 0);
  return ir::Samples(checkedAdd(distance, checkedMul(steps, grid)));
}

ir::Samples TarvTimingRules::getAlignement(const Block& block) const {
  uint64_t alignment = 1;
  for (const auto& element : block.sequence) {
    const uint64_t child = std::visit(
        [&](const auto& e) -> uint64_t {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, Block> || std::is_same_v<E, Section>) {
            return getAlignement(e).value();
          } else {
            // Other elements put no demand on the grid; 1 leaves the multiple as it is.
            return 1;
          }
        },
        element);
    alignment = checkedLcm(alignment, child);
  }
  return ir::Samples(alignment);
}

ir::Samples TarvTimingRules::getAlignement(const Section& section) const {
  // A hit is returned without looking at the section, so a changed section needs invalidateSection
  // first.
  if (const auto cached = sections_.find(&section); cached != sections_.end()) {
    return cached->second.alignment;
  }
  const uint64_t content = std::visit([&](const auto& c) { return getAlignement(c).value(); }, section.content);
  const uint64_t measurements = getAlignement(section.params.measurements).value();
  const ir::Samples alignment(checkedLcm(content, measurements));
  sections_.emplace(&section, SectionTimingParams{alignment});
  return alignment;
}

ir::Samples TarvTimingRules::getAlignement(const Section::Lines& lines) const {
  uint64_t alignment = 1;
  for (const auto& line : lines) {
    const auto* measurementLine = std::get_if<MeasurementLine<std::list>>(&line);
    if (measurementLine == nullptr) continue;
    for (const auto& element : measurementLine->second) {
      const auto* measurement = std::get_if<SectionElement<ir::Measurement>>(&element);
      if (measurement != nullptr && measurement->params && measurement->params->rate > 0) {
        alignment = checkedLcm(
            alignment, getMeasurementGridStep(measurementLine->first, measurement->params->rate, timing_).value());
        // The first measurement with a positive rate sets the step for the whole line. Elements
        // before it without parameters or rate are passed over, not reported.
        break;
      }
    }
  }
  return ir::Samples(alignment);
}

ir::Samples TarvTimingRules::getAlignement(const std::list<Section>& row) const {
  uint64_t alignment = 1;
  for (const auto& section : row) alignment = checkedLcm(alignment, getAlignement(section).value());
  return ir::Samples(alignment);
}

ir::Samples TarvTimingRules::getAlignement(const Section::Rows& rows) const {
  uint64_t alignment = 1;
  for (const auto& row : rows) alignment = checkedLcm(alignment, getAlignement(row).value());
  return ir::Samples(alignment);
}

ir::Samples TarvTimingRules::getAlignement(const Measurements& measurements) const {
  uint64_t alignment = 1;
  for (const auto& [id, measurement] : measurements) {
    alignment = checkedLcm(alignment, getMeasurementGridStep(id, measurement.rate, timing_).value());
  }
  return ir::Samples(alignment);
}

// Drops this one entry; enclosing sections keep alignments computed from it and need calls of
// their own. An address not in the cache is ignored.
void TarvTimingRules::invalidateSection(const Section* section) {
  sections_.erase(section);
}

}  // namespace oxmira::timelinelib::block_tree
