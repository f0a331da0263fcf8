#pragma once
// The parameter tables of the block-tree element kinds, each built for one device timing (which must
// outlive it), and the JSON forms of the values they hold beyond those of params.h.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "timeline/timeline/timeline2/core/document.h"
#include "timeline/timeline/timeline2/json/params.h"

namespace oxmira::timelinelib::block_tree {

// --- Block: "sweep" and "iterations".

enum class SweepQuantity : int32_t { Delay = 0, Frequency = 1, Gain = 2, Phase = 3 };

// A delay sweep as the document gives it; `stop` is never below `start`.
struct JsonDelaySweep {
  ir::Samples start;
  ir::Samples stop;
  friend bool operator==(const JsonDelaySweep&, const JsonDelaySweep&) = default;
};
// A frequency (hertz), gain ([-1, 1]) or phase (degrees, [0, 360]) sweep of one target.
struct JsonCommandSweep {
  SweepQuantity quantity = SweepQuantity::Frequency;
  uint32_t target = 0;
  double start = 0.0;
  double stop = 0.0;
  friend bool operator==(const JsonCommandSweep&, const JsonCommandSweep&) = default;
};
using JsonSweep = std::variant<BlockNullSweep, JsonDelaySweep, JsonCommandSweep>;

template <>
struct TimlineJsonTrait<JsonSweep> {
  static JsonSweep fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const JsonSweep& sweep, const TimingInterface& timing);
};

// Stores a sweep into a block, fitted to the device and to the block's iteration count (which it may
// lower so that the sweep never runs past its stop).
void fillBlockSweep(Block::Params& block, const JsonSweep& sweep, const TimingInterface& timing);
// The block's sweep as the document would give it, with the block's current iteration count.
JsonSweep toJsonSweep(const Block::Params& block, const TimingInterface& timing);

ElementParams<Block> makeBlockParams(const TimingInterface& timing);

// What reading the block `object` into `block` dropped of the points the document asked for, or nothing: a sweep
// keeps the points its start, its stop and the instrument's steps leave (one or two where its stop is not above
// its start). The text names the sweep, its start and stop as written, the points asked for and those kept:
// The frequency sweep of osc0 asks for 5 points from 110000 Hz to 90000 Hz, but a sweep runs upwards from its
// start and this stop is not above it: 1 point is kept, at 110000 Hz (4 points dropped).
// The delay sweep asks for 10 points from 0 ns to 1 ns; fitted to the instrument's steps, 2 points are kept,
// from 64 ns in steps of 16 ns (8 points dropped).
std::optional<std::string> describeDroppedPoints(const boost::json::object& object, const Block::Params& block,
                                                 const TimingInterface& timing);
// A sample count in nanoseconds, as warnings give it ("112 ns").
std::string nanosecondsText(ir::Samples samples, const TimingInterface& timing);

// --- Section: "minDuration", "sectionMeasurements", "sectionOutputTriggers".

template <>
struct TimlineJsonTrait<Measurements> {
  static Measurements fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const Measurements& measurements, const TimingInterface& timing);
};
template <>
struct TimlineJsonTrait<OutputTriggers> {
  static OutputTriggers fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const OutputTriggers& triggers, const TimingInterface& timing);
};

// The offered data rate nearest to `rate` for the kind of data the line records: scope lines the scope
// records, demodulator and PID lines the sample streams. VXIOException "Unknown measurement type: {}."
// for any other kind.
double roundMeasurementDataRate(double rate, ir::MeasurementId id, const TimingInterface& timing);

ElementParams<Section> makeSectionParams(const TimingInterface& timing);

// --- Lines: "port" of signal-generator and trigger-output lines, "unit" of measurement lines.

ElementParams<SignalGeneratorLine<std::list>> makeSignalGeneratorLineParams(const TimingInterface& timing);
ElementParams<TriggerOutputLine<std::list>> makeTriggerOutputLineParams(const TimingInterface& timing);
ElementParams<MeasurementLine<std::list>> makeMeasurementLineParams(const TimingInterface& timing);

// --- Elements.

// A measurement and the line it lies on, which its rate is fitted for.
struct MeasurementWithSignalLine {
  ir::MeasurementId lineId;
  SectionElement<ir::Measurement>& element;
};

// "duration".
ElementParams<ir::Delay> makeDelayParams(const TimingInterface& timing);
// "duration".
ElementParams<SectionElement<ir::TriggerGate>> makeTriggerGateParams(const TimingInterface& timing);
// "lineId", "rate", "duration".
ElementParams<MeasurementWithSignalLine> makeMeasurementParams(const TimingInterface& timing);

// A pulse's sample list ("i" or "q").
struct CustomWaveformTag {};
using CustomWaveform = TypedValue<std::vector<double>, CustomWaveformTag>;
// Degrees in the document, radians in the element.
struct PhaseTag {};
using PhaseValue = TypedValue<double, PhaseTag>;
// Hertz in the document, cycles per sample in the element.
struct FrequencyTag {};
using FrequencyValue = TypedValue<double, FrequencyTag>;

template <>
struct TimlineJsonTrait<ir::Waveform> {
  // A copy of the named kind with every parameter 0; VXIOException "Unknown waveform shape: {}.".
  static ir::Waveform fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const ir::Waveform& waveform, const TimingInterface& timing);
};
template <>
struct TimlineJsonTrait<CustomWaveform> {
  // The samples clamped to [-1, 1], the list cut or padded with zeros to a length the device can play.
  static CustomWaveform fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const CustomWaveform& samples, const TimingInterface& timing);
};
template <>
struct TimlineJsonTrait<std::vector<double>> {
  static boost::json::value toJson(const std::vector<double>& samples, const TimingInterface& timing);
};
template <>
struct TimlineJsonTrait<PhaseValue> {
  static PhaseValue fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const PhaseValue& radians, const TimingInterface& timing);
};
template <>
struct TimlineJsonTrait<FrequencyValue> {
  static FrequencyValue fromJson(const boost::json::value& json, const TimingInterface& timing);
  static boost::json::value toJson(const FrequencyValue& cyclesPerSample, const TimingInterface& timing);
};

// "waveform", the shape's parameters, "i", "q", "duration".
ElementParams<SectionElement<ir::Pulse>> makePulseParams(const TimingInterface& timing);

// {"lineId": the line's text}.
boost::json::object makeSignalUpdate(const ir::SignalLineId& id);

}  // namespace oxmira::timelinelib::block_tree
