/*
 * Builds intermediate sequences from plain sample counts and line indices. Element builders wrap
 * the counts and, delays aside, give each element a parameter object of its own. Lines gathers the
 * elements per line id and converts to what leaf() takes; leaf segments then nest through around()
 * and end in sequence(). Lengths are stored as given and never summed or compared, so the caller
 * keeps a segment's count in step with its contents.
 */
#pragma once
// Intermediate sequences built by code, for the tests of program generation and acquisition settings: elements
// of given lengths, lines keyed by their ids, and segments around them.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "timeline/timeline/timeline2/ir/sequence.h"

namespace oxmira::timelinelib::ir::testing {

// Carries a null second member where the other elements hold parameters.
inline Delay delay(uint64_t samples) {
  return Delay{Samples(samples), nullptr};
}

inline Pulse pulse(uint64_t samples, Waveform waveform = Ones{}) {
  return Pulse{Samples(samples), std::make_shared<Pulse::Params>(Pulse::Params{std::move(waveform)})};
}

inline TriggerGate gate(uint64_t samples) {
  return TriggerGate{Samples(samples), std::make_shared<TriggerGate::Params>()};
}

// The rate does not affect the length: measurement(64, 1e6) stays 64 samples long.
inline Measurement measurement(uint64_t samples, double rate) {
  return Measurement{Samples(samples), std::make_shared<Measurement::Params>(Measurement::Params{"", rate, 0})};
}

inline DoubleValue fixed(double value) {
  return TypedValue<double, FixedDoubleTag>(value);
}

// The second argument is the increment, not the value to stop at.
inline DoubleValue stepped(double start, double step) {
  return IncrementalDouble{start, step};
}

inline Command command(uint64_t samples, decltype(Command::Params::command) kind) {
  return Command{Samples(samples), std::make_shared<Command::Params>(Command::Params{"", std::move(kind)})};
}

// Both counts are unsigned, so a negative step would wrap to a huge one.
inline VariableDuration variableDuration(uint64_t start, uint64_t step) {
  return VariableDuration{std::make_shared<VariableDuration::Params>(VariableDuration::Params{"", Samples(start),
                                                                                             Samples(step)})};
}

inline SignalGeneratorId sigout(uint32_t index) {
  return {SignalGeneratorType::SigOut, LineIndex(index)};
}
inline TriggerOutputId trigout(uint32_t index) {
  return {TriggerOutputType::TrigOut, LineIndex(index)};
}
inline MeasurementId scope(uint32_t index) {
  return {MeasurementType::Scope, LineIndex(index)};
}
inline MeasurementId demod(uint32_t index) {
  return {MeasurementType::Demod, LineIndex(index)};
}
inline MeasurementId pid(uint32_t index) {
  return {MeasurementType::Pid, LineIndex(index)};
}

// The lines of a leaf, line by line: Lines().generator(sigout(0), {pulse(64)}).measure(demod(0), {...}).
class Lines {
 public:
  // Assigns rather than appends: a second call with the same id replaces that line's elements.
  Lines& generator(SignalGeneratorId id, std::vector<GeneratorElement> elements) {
    lines_.signalGenerators[id] = std::move(elements);
    return *this;
  }
  Lines& trigger(TriggerOutputId id, std::vector<TriggerOutputElement> elements) {
    lines_.triggerOutputs[id] = std::move(elements);
    return *this;
  }
  Lines& measure(MeasurementId id, std::vector<MeasurementElement> elements) {
    lines_.measurements[id] = std::move(elements);
    return *this;
  }
  // Commands form one list without an id, so a second call replaces all of them.
  Lines& commands(std::vector<CommandElement> elements) {
    lines_.commands = std::move(elements);
    return *this;
  }
  // Implicit, so a chain can be passed straight to leaf(); it returns a copy, leaving the builder
  // free to be extended afterwards.
  operator SegmentSignalLines() const { return lines_; }

 private:
  SegmentSignalLines lines_;
};

// A leaf segment of the given lines.
inline Segment leaf(SegmentSignalLines lines, uint64_t samples, uint32_t repetitions = 1, bool swept = false) {
  // The count is not multiplied by the repetitions here. Segments made by the reader include them:
  // 4 repetitions of 128 samples give 512.
  return Segment{Samples(samples), repetitions, swept, std::move(lines)};
}

// A segment around the given children.
inline Segment around(std::vector<SegmentChild> children, uint64_t samples, uint32_t repetitions,
                      bool swept = false) {
  return Segment{Samples(samples), repetitions, swept, std::move(children)};
}

inline Sequence sequence(std::vector<SegmentChild> segments) {
  return Sequence{std::move(segments)};
}

}  // namespace oxmira::timelinelib::ir::testing
