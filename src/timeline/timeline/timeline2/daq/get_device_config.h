#pragma once
// The settings of the units that measure a timeline and the times of its measurements. A measurement line's
// unit (a scope, a demodulator or a PID controller) is armed to wait for the internal trigger the program
// raises at each measurement start and to record one window of samples at the line's rate; the AWG core gets
// its grid source and demodulator grid rate.
//
// Not to be mixed up with the program's device settings of the same names in `tarv::`
// (tarv/device_config.h).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/timeline2/ir/sequence.h"

namespace oxmira::timelinelib::daq {

struct DeviceConfig {
  struct Entry {
    // Samples per second.
    double rate = 0;
    // Samples per measurement window.
    int64_t numSamples = 0;
  };
  using Scope = Entry;
  using Demod = Entry;
  using Pid = Entry;

  std::map<uint32_t, Scope> scopes;
  std::map<uint32_t, Demod> demods;
  std::map<uint32_t, Pid> pids;
};

using NodeValue = std::variant<double, int64_t>;
// A node path relative to the device ("/demods/0/rate") and its value.
using NodeSetting = std::pair<std::string, NodeValue>;

// The node folder of a measurement unit of the type, relative to the device and without a leading "/", with "{}"
// for the unit's index: "scopes/{}", "demods/{}", "pids/{}/stream". The one table of the folders, for the units'
// settings here and for the program's check that the instrument has the units.
const char* unitFolder(ir::MeasurementType type);

// The start times in seconds of each measurement line's measurements ("demod0"), from the start of the
// sequence, in the order played.
using MeasurementTiming = std::map<std::string, std::vector<double>>;

// The most starts a line lists: the rows of one acquisition grid (the most the data acquisition module lays
// out). Beyond the first start of each line, all lines together list at most the second bound.
inline constexpr size_t kMaxListedMeasurementStarts = 16381;
inline constexpr size_t kMaxListedMeasurementStartsInAll = size_t{1} << 20;

// Per unit, the rate and window length of its first measurement (leaves depth first, lines in order).
// VXIOException for a measurement without parameters or of a window beyond 64-bit samples.
DeviceConfig getDeviceConfig(const ir::Sequence& sequence, const TimingInterface& timing);
// The units' trigger, window, rate and enable settings, triggered by the AWG core's trigger (16 + core), then
// the core's grid source and, with demodulators or PID controllers, its grid rate (their lowest rate).
std::vector<NodeSetting> getDeviceNodes(const DeviceConfig& config, uint32_t awgIndex);
// Each repetition of a segment starts after the one before, silence that pads it included; a segment of no
// repetitions takes no time, as in the program. The lists stop at the bounds above (a warning names them):
// however many repetitions a sequence holds, its timing takes time and memory in proportion to its elements
// and the starts listed.
MeasurementTiming extractMeasurementTiming(const ir::Sequence& sequence, const TimingInterface& timing);

}  // namespace oxmira::timelinelib::daq
