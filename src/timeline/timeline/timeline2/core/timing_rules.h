#pragma once
// The two questions folding asks of the instrument: how long a section must be at least, and how much
// padding puts what comes next on the grid a block needs. `TarvTimingRules` answers them from the device
// timing for the Tarv program generator: the minimum waveform length, the duration of one sequencer
// command, and the sample grids on which measurement lines record.

#include <list>
#include <unordered_map>

#include "timeline/timeline/timeline2/core/document.h"

namespace oxmira::timelinelib::block_tree {

class TimingRules {
 public:
  virtual ~TimingRules() = default;
  virtual ir::Samples minNumSamples(const Section::Params& params) const = 0;
  // The samples to add after `offset` so that the next thing aligned for `block` starts on its grid.
  virtual ir::Samples alignmentPadding(const Block& block, ir::Samples offset) const = 0;
};

struct SectionTimingParams {
  ir::Samples alignment;
};

// The rules of one compilation: section alignments are cached by the section's address, so the document
// must live unchanged as long as the rules; not shared between threads.
class TarvTimingRules final : public TimingRules {
 public:
  explicit TarvTimingRules(const TimingInterface& timing) : timing_(timing) {}

  // The minimum duration, one data point of every section-wide measurement, one command when the section
  // drives output triggers, raised to a whole number of minimum waveform lengths.
  ir::Samples minNumSamples(const Section::Params& params) const override;
  // The distance to the next multiple of lcm(minimum waveform length, the block's alignment), lengthened
  // by whole grid steps to at least one command when it is not 0.
  ir::Samples alignmentPadding(const Block& block, ir::Samples offset) const override;

  ir::Samples getAlignement(const Block& block) const;
  ir::Samples getAlignement(const Section& section) const;
  ir::Samples getAlignement(const Section::Lines& lines) const;
  ir::Samples getAlignement(const std::list<Section>& row) const;
  ir::Samples getAlignement(const Section::Rows& rows) const;
  ir::Samples getAlignement(const Measurements& measurements) const;

  void invalidateSection(const Section* section);

 private:
  const TimingInterface& timing_;
  mutable std::unordered_map<const Section*, SectionTimingParams> sections_;
};

// The AWG samples between two data points of a measurement line at `rate`; VXIOException "Uninitialized or
// null data rate on measurement line {}." for a rate of 0.
ir::Samples getMeasurementGridStep(const ir::MeasurementId& id, double rate, const TimingInterface& timing);

}  // namespace oxmira::timelinelib::block_tree
