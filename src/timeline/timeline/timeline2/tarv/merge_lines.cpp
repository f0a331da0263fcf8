/*
 * Flattens the parallel lines of a segment by walking each one on its own and handing what it
 * finds to one WavePlayerStepsBuilder. walkLine turns the durations of a line into start
 * positions, which gives all lines a common time axis from 0. Pulses, trigger gates, measurement
 * starts and commands are added in that order, and the builder's release then yields the steps.
 * Measurements need a pass of their own first, because units starting together must share one
 * trigger.
 */
#include "timeline/timeline/timeline2/tarv/merge_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/waveforms/awg_waveform_conversion.h"

namespace oxmira::timelinelib::tarv {

namespace {

struct TimedMeasurement {
  Samples position;
  TriggerSink mask;
};

constexpr uint32_t kScopeLines = 1;
constexpr uint32_t kDemodLines = 8;
constexpr uint32_t kPidLines = 4;

TriggerSink sinkBit(const char* kind, uint32_t index, uint32_t lines, uint32_t firstBit) {
  if (index >= lines) {
    throwWithLocation(
        VXIOException(fmt::format("Unexpected {} index: {}, only {} are supported.", kind, index, lines)));
  }
  // Demodulator 3 gives 1 << (1 + 3) = 16. The index check above keeps each kind inside its own
  // range of bits.
  return static_cast<TriggerSink>(int32_t{1} << (firstBit + index));
}

// Calls `place(position, element)` for each element of a line laid out from 0, delays only taking time.
template <class Line, class Place>
void walkLine(const Line& line, Place&& place) {
  // A line of delay 100, pulse 50, delay 20, pulse 30 places its pulses at 100 and 170.
  Samples position(0);
  for (const auto& element : line) {
    std::visit(
        [&](const auto& item) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(item)>, ir::Delay>) {
            place(position, item);
          }
          position = addSamples(position, item.samples);
        },
        element);
  }
}

}  // namespace

TriggerSink triggerSinkOf(const ir::MeasurementId& line) {
  const auto& [type, index] = line;
  switch (type) {
    case ir::MeasurementType::Scope:
      return sinkBit("scope", index.value(), kScopeLines, 0);
    case ir::MeasurementType::Demod:
      return sinkBit("demod", index.value(), kDemodLines, 1);
    case ir::MeasurementType::Pid:
      return sinkBit("pid", index.value(), kPidLines, 9);
  }
  throwWithLocation(VXIOException("Unknown measurement type."));
}

void addTriggerOutputs(WavePlayerStepsBuilder& builder,
                       const decltype(ir::SegmentSignalLines::triggerOutputs)& triggerOutputs) {
  for (const auto& [id, line] : triggerOutputs) {
    const uint32_t channel = std::get<1>(id).value();
    if (!channelToBitI.contains(channel)) {
      throwWithLocation(VXIOException(
          fmt::format("Unexpected trigout index: {}, only {} are supported.", channel, channelToBitI.size())));
    }
    // The builder takes the start and the end of a gate, not its length: a gate of 64 samples at
    // 32 is passed as 32 and 96.
    walkLine(line, [&](Samples position, const ir::TriggerGate& gate) {
      builder.addTriggerOutput(position, addSamples(position, gate.samples), channel);
    });
  }
}

void addMeasurements(WavePlayerStepsBuilder& builder,
                     const decltype(ir::SegmentSignalLines::measurements)& measurements,
                     const InstrumentConstants& constants) {
  if (measurements.empty()) {
    return;
  }
  std::vector<TimedMeasurement> starts;
  for (const auto& [id, line] : measurements) {
    const TriggerSink mask = triggerSinkOf(id);
    walkLine(line, [&](Samples position, const ir::Measurement&) { starts.push_back({position, mask}); });
  }
  // Starts were gathered line by line, so equal positions may lie apart. The grouping below only
  // joins neighbours and would issue several triggers for one position without this sort.
  std::stable_sort(starts.begin(), starts.end(),
                   [](const auto& a, const auto& b) { return a.position < b.position; });
  // Only the inner loop advances k. It takes at least the element that set `position`, so the
  // outer loop ends. Scope 0 and demodulator 1 both starting at 480 give one command with mask 1 |
  // 4 = 5.
  for (size_t k = 0; k < starts.size();) {
    const Samples position = starts[k].position;
    TriggerSink mask{};
    for (; k < starts.size() && starts[k].position == position; ++k) {
      mask = mask | starts[k].mask;
    }
    builder.addCommand(position, Command{Samples(constants.minNumSamples), mask, nullptr});
  }
}

std::vector<WavePlayerStep> merge(const ir::SegmentSignalLines& lines, const InstrumentConstants& constants) {
  WavePlayerStepsBuilder builder(constants);
  if (!lines.signalGenerators.empty()) {
    walkLine(lines.signalGenerators.begin()->second,
             [&](Samples position, const ir::Pulse& pulse) { builder.addPulse(position, PulseSlice(pulse)); });
  }
  addTriggerOutputs(builder, lines.triggerOutputs);
  addMeasurements(builder, lines.measurements, constants);
  walkLine(lines.commands, [&](Samples position, const ir::Command& command) {
    // The empty mask marks a command that triggers no measurement. The commands of addMeasurements
    // are the reverse, with a mask and null parameters, and the step writer tests the two
    // separately.
    builder.addCommand(position, Command{command.samples, TriggerSink{}, command.params});
  });
  return builder.release();
}

}  // namespace oxmira::timelinelib::tarv
