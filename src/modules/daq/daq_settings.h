#pragma once
// The settings the data acquisition module shares with its input and output handlers, the trigger types and
// record flags its parameters carry (grid modes and directions are the grids' own `GridMode` and
// `GridDirection`), and the timing functions that turn seconds into device timestamp ticks.
//
// The module writes the records on its own thread; the handlers read them there too, so they carry no lock.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "device/types/device_family.h"
#include "device/types/device_type.h"
#include "modules/common/core_trigger.h"
#include "nodes/common/container/grid.h"

namespace oxmira {

enum class TriggerType : uint64_t {
  Continuous = 0,
  AnalogEdge = 1,
  Digital = 2,
  AnalogPulse = 3,
  AnalogTracking = 4,
  Change = 5,
  Hardware = 6,
  PulseTracking = 7,
  EventCount = 8,
  // vector data of the newest instrument family carries its own triggers
  Burst = 9,
};

// "continuous", "analog_edge_trigger", ... for 0 to 9; the decimal number for any other value.
std::string triggerTypeToString(uint64_t type);

namespace detail {

// The record flags of the `flags` parameter.
enum class SoftwareTrigger : int32_t {
  // fill holes (not supported)
  Fill = 1,
  // align (not supported)
  Align = 2,
  // throw on sample loss
  Throw = 4,
  // detect sample loss (always on)
  Detect = 8,
};
std::ostream& operator<<(std::ostream& out, SoftwareTrigger flag);

struct ModuleSettings {
  // Hz
  double refreshRate = 5.0;
  DeviceFamily deviceFamily = DeviceFamily::Nx4;
  DeviceType deviceType;
  bool preview = false;
  bool awgControl = false;
  bool enable = false;
  bool endless = false;
  int32_t flags = static_cast<int32_t>(SoftwareTrigger::Detect);
  std::string device;
  TriggerSetting trigger{0};
  bool forceTrigger = false;
  bool fftAbsolute = false;
  int32_t fftWindow = 1;
  bool fftPowerCompensation = false;
  bool gridWaterfall = false;
  bool gridOverwrite = false;
  bool spectrumEnable = false;
  // Hz
  double frequencySpan = 13000.0;
  // a request, reset after use
  bool spectrumAutoBandwidth = false;
  bool spectrumOverlapped = true;
};

struct ModuleData {
  // seconds of data one input buffer holds
  double bufferSize = 0.2;
  uint64_t bufferCount = 3;
  // the smallest sample interval of the subscribed signals in ticks, once known
  std::optional<uint64_t> minTimestampDelta;
  // seconds per timestamp tick; 0 until a device is set
  double timeBase = 0.0;
};

// The smallest multiple of `sampleInterval` not below `interval`; `interval` itself for a sample interval 0.
uint64_t roundUpIntervalToMultipleOfSampleInterval(uint64_t interval, uint64_t sampleInterval);
// Ticks of a time, truncated; 0 without a time base.
uint64_t secondsToTimestampTicks(double seconds, double timeBase);
// The interval of `n` grid columns over `seconds`, rounded half away from zero; 0 without a time base or
// columns.
uint64_t intervalInTimestampTicks(double seconds, double timeBase, uint32_t n);
uint64_t intervalInSamples(double seconds, double timeBase, uint64_t n);
// Seconds of `columns` samples `sampleIntervalTicks` apart.
double calculateDuration(uint64_t columns, uint64_t sampleIntervalTicks, double timeBase);
// The demodulator number of a lower-case path "/devN/demods/M/sample"; empty for any other path.
std::optional<uint64_t> demodIndexFromPath(const std::string& path);
// True for a lower-case demodulator setting the module follows itself: "/devN/demods/M/rate", ".../order"
// or ".../timeconstant".
bool isInternalDemodNode(const std::string& path);

}  // namespace detail

}  // namespace oxmira
