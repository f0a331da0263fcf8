#pragma once
// The intermediate sequence: a block-tree timeline after folding and lowering, from which the program
// generator writes Tarv text, waveforms and node settings. A tree of segments whose leaves hold, per
// signal line, the timed elements laid end to end from the start of one repetition, plus the segment's
// commands. All times are AWG samples on the device's grid.
//
// Every timed element is its duration and a shared parameter record: the document, the folded tree and
// the sequence share records, never copy them deeply. A record may be empty (the delays that folding
// adds for padding have none). Copies of segments and line sets are deep except for the records.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/timeline2/ir/signal_line.h"
#include "timeline/timeline/timeline2/ir/waveform.h"
#include "utils/typed_value.h"

namespace oxmira::timelinelib::ir {

// An element that only takes time.
struct Delay {
  struct Params {};
  Samples samples;
  std::shared_ptr<Params> params;
};

// A pulse of a signal-generator line.
struct Pulse {
  struct Params {
    Waveform waveform;
  };
  Samples samples;
  std::shared_ptr<Params> params;
};

// Holds its trigger output high for `samples`.
struct TriggerGate {
  struct Params {
    std::string label;
  };
  Samples samples;
  std::shared_ptr<Params> params;
};

// Acquires for `samples` at the requested data rate.
struct Measurement {
  struct Params {
    std::string label;
    // Samples per second.
    double rate = 0.0;
    // Not read by folding or lowering; left zero by the section-wide measurements folding creates.
    uint64_t reserved = 0;
  };
  Samples samples;
  std::shared_ptr<Params> params;
};

struct FixedDoubleTag {};
// The value of the first repetition of the enclosing loop and the amount added on each further one.
struct IncrementalDouble {
  double start = 0.0;
  double step = 0.0;
  friend bool operator==(const IncrementalDouble&, const IncrementalDouble&) = default;
};
using DoubleValue = std::variant<TypedValue<double, FixedDoubleTag>, IncrementalDouble>;

struct ResetOscPhase {
  std::vector<uint32_t> oscillators;
};
struct SetOscillatorFrequency {
  uint32_t oscillator = 0;
  DoubleValue value;
};
struct SetWaveGain {
  // The index of the signal output (sigout) whose gain is set; the program generator does not read it.
  uint32_t signalOutput = 0;
  DoubleValue value;
};
struct SetSinePhase {
  uint32_t sineGenerator = 0;
  DoubleValue value;
};

// A command of the sequencer; `samples` is the time it takes.
struct Command {
  struct Params {
    std::string label;
    std::variant<ResetOscPhase, SetOscillatorFrequency, SetWaveGain, SetSinePhase> command;
  };
  Samples samples;
  std::shared_ptr<Params> params;
};

// A wait that lasts start + k * step samples in repetition k (from 0) of the enclosing segment.
struct VariableDuration {
  struct Params {
    std::string label;
    Samples start;
    Samples step;
  };
  std::shared_ptr<Params> params;
};

using GeneratorElement = std::variant<Delay, Pulse>;
using TriggerOutputElement = std::variant<Delay, TriggerGate>;
using MeasurementElement = std::variant<Delay, Measurement>;
using CommandElement = std::variant<Delay, Command>;

// The parallel lines of a leaf segment, each keyed by its line.
struct SegmentSignalLines {
  std::map<SignalGeneratorId, std::vector<GeneratorElement>> signalGenerators;
  std::map<TriggerOutputId, std::vector<TriggerOutputElement>> triggerOutputs;
  std::map<MeasurementId, std::vector<MeasurementElement>> measurements;
  // Lowering puts only commands here, in the order it meets them.
  std::vector<CommandElement> commands;
};

struct Segment;
using SegmentChild = std::variant<Segment, VariableDuration>;

struct Segment {
  // All repetitions included.
  Samples samples;
  // 1 for leaf segments.
  uint32_t repetitions = 1;
  // The body differs from one repetition to the next (it holds a variable duration or a swept command), so
  // it is written as a loop even for one repetition.
  bool isSwept = false;
  // The children, played one after the other, or the lines of a leaf.
  std::variant<std::vector<SegmentChild>, SegmentSignalLines> content;
};

struct Sequence {
  // Lowering yields exactly one segment, the root.
  std::vector<SegmentChild> segments;
};

}  // namespace oxmira::timelinelib::ir
