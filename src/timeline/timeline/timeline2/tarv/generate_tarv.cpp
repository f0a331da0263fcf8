/*
 * Walks the sequence recursively and writes its program in one pass, while summing the samples
 * each part takes. writeElements passes each element to writeSegment or writeVariableDuration, and
 * writeSegment either calls back into writeElements for nested segments or hands the lines of a
 * leaf to writeLines. Each of these writes through the shared writer_ and returns a sample count
 * already multiplied by the repetitions around it. writeSegment needs that count to find how much
 * silence its content leaves. Waveforms of custom pulses gather in waveforms_ in the same order as
 * the text.
 */
#include "timeline/timeline/timeline2/tarv/generate_tarv.h"

#include "timeline/timeline/timeline2/tarv/command_writer.h"
#include "timeline/timeline/timeline2/tarv/expressions/statements.h"
#include "timeline/timeline/timeline2/tarv/merge_lines.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/tarv/sequence_walk.h"
#include "timeline/timeline/timeline2/tarv/step_writer.h"

namespace oxmira::timelinelib::tarv {

namespace {

class Generator {
 public:
  explicit Generator(const InstrumentConstants& constants) : constants_(constants) {}

  TarvArtifacts run(const ir::Sequence& sequence) {
    writer_.addInstruction(WaitOnGrid());
    (void)writeElements(sequence.segments, 1, 1);
    // Moves the waveforms out, so a Generator serves for one run.
    return {writer_.code(), std::move(waveforms_)};
  }

 private:
  // Writes the elements; returns the samples they take over `multiplier` repetitions of their segment.
  template <class Elements>
  uint64_t writeElements(const Elements& elements, uint64_t multiplier, size_t depth) {
    checkSegmentNesting(depth);
    uint64_t total = 0;
    for (const auto& element : elements) {
      const uint64_t samples = std::visit(
          [&](const auto& item) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, ir::Segment>) {
              return writeSegment(item, multiplier, depth);
            } else {
              return writeVariableDuration(item, multiplier);
            }
          },
          element);
      total = block_tree::checkedAdd(total, samples);
    }
    return total;
  }

  uint64_t writeSegment(const ir::Segment& segment, uint64_t multiplier, size_t depth) {
    const uint32_t repetitions = segment.repetitions;
    // Also keeps the division by `repetitions` below from dividing by zero.
    if (repetitions == 0) {
      return 0;
    }
    // A swept segment of one repetition still gets a loop, with count 1.
    const bool loop = repetitions >= 2 || segment.isSwept;
    if (loop) {
      writer_.beginRepeatLoop(repetitions);
    }
    const uint64_t content = std::visit(
        [&](const auto& held) {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, ir::SegmentSignalLines>) {
            return writeLines(held, repetitions);
          } else {
            return writeElements(held, repetitions, depth + 1);
          }
        },
        segment.content);
    // `samples` spans all repetitions, and so does `content`. With 3 repetitions, a length of 3000
    // and lines of 800 samples, content is 2400 and each pass ends with (3000 - 2400) / 3 = 200
    // samples of silence. The silence must be written before endLoop to be played in each pass.
    const uint64_t length = segment.samples.value();
    if (length > content) {
      writePlayZero(writer_, Samples((length - content) / repetitions), constants_);
    }
    if (loop) {
      writer_.endLoop();
    }
    return block_tree::checkedMul(multiplier, length);
  }

  uint64_t writeVariableDuration(const ir::VariableDuration& duration, uint64_t multiplier) {
    write(writer_, duration, constants_);
    return variableDurationSamples(duration, multiplier);
  }

  uint64_t writeLines(const ir::SegmentSignalLines& lines, uint64_t multiplier) {
    uint64_t samples = 0;
    for (const WavePlayerStep& step : merge(lines, constants_)) {
      if (auto waveform = write(writer_, step, constants_)) {
        waveforms_.push_back(std::move(*waveform));
      }
      samples = block_tree::checkedAdd(samples, step.numSamples.value());
    }
    // The steps are written once but counted for each repetition, in the same unit as the
    // segment's length.
    return block_tree::checkedMul(multiplier, samples);
  }

  const InstrumentConstants& constants_;
  TarvWriter writer_;
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> waveforms_;
};

}  // namespace

TarvArtifacts generateTarv(const ir::Sequence& sequence, const InstrumentConstants& constants) {
  checkInstrumentConstants(constants);
  return Generator(constants).run(sequence);
}

}  // namespace oxmira::timelinelib::tarv
