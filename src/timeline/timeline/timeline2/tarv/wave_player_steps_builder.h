#pragma once
// Wave player steps: the time of one leaf segment cut into consecutive steps such that inside one step
// nothing starts or ends. The AWG core plays one thing after the other (silence, a wave, a marker pattern)
// and issues its commands between two plays; a leaf segment holds parallel lines whose pulses, trigger-output
// gates, measurement starts and commands begin and end anywhere. Each step records what is active during it,
// and the step writer (step_writer.h) renders it as one play with its commands.
//
// `WavePlayerStepsBuilder` cuts a step in two wherever a placement begins or ends inside it, appends silence
// where a placement lies beyond the end, and refuses a cut that leaves a part shorter than the instrument's
// shortest play. Positions count samples from the start of the segment's single repetition; a step's position
// is the sum of the lengths before it, so the steps cover the segment without gaps.
//
// The steps are a linked list with a cursor at the last step reached: the placements of one line come in
// increasing positions, so a segment of n steps and k lines is built in O(k n) rather than by walks from the
// front and shifts of a contiguous list.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/ir/sequence.h"
#include "timeline/timeline/timeline2/tarv/expressions/expression.h"
#include "timeline/timeline/timeline2/tarv/tarv_writer.h"

namespace oxmira::timelinelib::tarv {

// A sum of sample counts; VXIOException beyond 64 bits.
inline Samples addSamples(Samples a, Samples b) {
  return Samples(block_tree::checkedAdd(a.value(), b.value()));
}

// A pulse, or a contiguous part of it: `numSamples` samples from `offset` on. The pulse's parameters are
// shared, never copied.
class PulseSlice {
 public:
  // The whole pulse.
  explicit PulseSlice(ir::Pulse pulse);
  PulseSlice(ir::Pulse pulse, Samples offset, Samples numSamples);

  // The part of this slice from `offset` (within this slice) for `numSamples` samples; bounds are not tested.
  PulseSlice slice(Samples offset, Samples numSamples) const;

  Samples offset() const noexcept { return offset_; }
  Samples numSamples() const noexcept { return numSamples_; }
  const ir::Pulse& pulse() const noexcept { return pulse_; }

 private:
  Samples offset_;
  Samples numSamples_;
  ir::Pulse pulse_;
};

// Something issued at a position without playing a wave: an internal trigger of the acquisition units in
// `measurementMask` (none when 0), then the intermediate command's statements, if any. It lasts `duration`.
struct Command {
  Samples duration;
  TriggerSink measurementMask;
  std::shared_ptr<const ir::Command::Params> command;
};

struct WavePlayerStep {
  WavePlayerStep() = default;
  explicit WavePlayerStep(Samples length) : numSamples(length) {}

  Samples numSamples;
  // The part of a pulse played during the step; none for silence.
  std::optional<PulseSlice> pulse;
  // The trigger outputs whose gate is open during the whole step, in the order placed (repeats kept).
  std::vector<uint32_t> triggerOutputs;
  // Issued at the start of the step, in the order placed.
  std::vector<Command> commands;
};

class WavePlayerStepsBuilder {
 public:
  using Steps = std::list<WavePlayerStep>;
  // A run of steps, from `first` up to, not including, `last`.
  struct StepRange {
    Steps::iterator first;
    Steps::iterator last;
    Steps::iterator begin() const { return first; }
    Steps::iterator end() const { return last; }
    bool empty() const { return first == last; }
  };

  explicit WavePlayerStepsBuilder(const InstrumentConstants& constants);
  // The cursor points into the steps.
  WavePlayerStepsBuilder(const WavePlayerStepsBuilder&) = delete;
  WavePlayerStepsBuilder& operator=(const WavePlayerStepsBuilder&) = delete;

  // The index of the step that begins at `position` (the first, when steps of no length begin there), cutting
  // the step that holds it; the number of steps when `position` is the end, after appending silence up to a
  // position beyond it. Appended steps may be shorter than the shortest play.
  size_t indexAt(Samples position);
  // Cuts step `index` in two at `offset` samples from its start: the first part keeps the commands, both keep
  // the trigger outputs, a pulse is sliced between them. VXIOException "Cannot split a step where one of the
  // resulting steps would be smaller than the minimum number of samples." after the cut when a part is
  // shorter than the shortest play, and for an offset not strictly inside the step.
  void split(size_t index, Samples offset);
  // The step that begins at `position`; a step of no length is appended when `position` is the end.
  WavePlayerStep& step(Samples position);
  // Plays the slice from `position` on, replacing any pulse of the steps it covers.
  void addPulse(Samples position, const PulseSlice& slice);
  // Opens `channel` from `start` up to, not including, `end`.
  void addTriggerOutput(Samples start, Samples end, uint32_t channel);
  // Issues `command` at `position`; a step shorter than the command is lengthened, moving the later steps.
  void addCommand(Samples position, const Command& command);
  // The steps from `start` up to, not including, `end`, cutting and appending as `indexAt`. Valid until the
  // next change of the steps.
  StepRange span(Samples start, Samples end);

  const Steps& steps() const noexcept { return steps_; }
  // The steps, moved out: the builder is empty afterwards.
  std::vector<WavePlayerStep> release();

 private:
  struct Cursor {
    Steps::iterator step;
    size_t index = 0;
    uint64_t begin = 0;
  };

  // Moves the cursor to the first step that begins at `position`, else to the step that holds it, else to
  // the end of the steps.
  void seekPosition(uint64_t position);
  void seekIndex(size_t index);
  void stepBack();
  void append(uint64_t length);
  // Cuts the step at the cursor; the cursor moves to the second part.
  void splitAtCursor(uint64_t offset);

  InstrumentConstants constants_;
  Steps steps_;
  uint64_t length_ = 0;
  Cursor cursor_;
};

}  // namespace oxmira::timelinelib::tarv
