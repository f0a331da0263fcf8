#pragma once
// Sample element types of streamed signals: demodulator, aux-input, DIO, counter and impedance samples.
//
// Each mirrors its payload record field by field. The default sample (NaN doubles, zero words) is what a new
// node holds as its last value and, carrying the missing timestamp, the filler for a lost sample.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "nodes/common/fwd.h"

struct VXEvent;
struct VXDemodSample;
struct VXAuxInSample;
struct VXDIOSample;
struct VXCntSample;
struct VXImpedanceSample;

namespace oxmira {

inline constexpr double kNaNSample = std::numeric_limits<double>::quiet_NaN();

struct CoreDemodSample {
  CoreDemodSample() = default;
  explicit CoreDemodSample(const VXDemodSample& record);
  CoreDemodSample(const VXEvent& event, size_t i);

  TickType timestamp = 0;
  double x = kNaNSample;
  double y = kNaNSample;
  double frequency = kNaNSample;
  double phase = kNaNSample;
  uint32_t dio = 0;
  uint32_t trigger = 0;
  double auxin0 = kNaNSample;
  double auxin1 = kNaNSample;
};

struct CoreAuxInSample {
  CoreAuxInSample() = default;
  explicit CoreAuxInSample(const VXAuxInSample& record);
  CoreAuxInSample(const VXEvent& event, size_t i);

  TickType timestamp = 0;
  double auxin0 = kNaNSample;
  double auxin1 = kNaNSample;
};

struct CoreDioSample {
  CoreDioSample() = default;
  explicit CoreDioSample(const VXDIOSample& record);
  CoreDioSample(const VXEvent& event, size_t i);

  TickType timestamp = 0;
  uint32_t dio = 0;
};

struct CoreCounterSample {
  CoreCounterSample() = default;
  explicit CoreCounterSample(const VXCntSample& record);
  CoreCounterSample(const VXEvent& event, size_t i);

  TickType timestamp = 0;
  int32_t counter = 0;
  uint32_t trigger = 0;
};

struct CoreImpedanceSample {
  CoreImpedanceSample() = default;
  explicit CoreImpedanceSample(const VXImpedanceSample& record);
  CoreImpedanceSample(const VXEvent& event, size_t i);

  // Magnitude and angle of the impedance.
  double absz() const { return std::sqrt(realz * realz + imagz * imagz); }
  double phasez() const { return std::atan2(imagz, realz); }

  TickType timestamp = 0;
  double realz = kNaNSample;
  double imagz = kNaNSample;
  double frequency = kNaNSample;
  double phase = kNaNSample;
  uint32_t flags = 0;
  uint32_t trigger = 0;
  double param0 = kNaNSample;
  double param1 = kNaNSample;
  double drive = kNaNSample;
  double bias = kNaNSample;
};

// Numeric signals by index; indexes outside a type's table go to the trigger bits (100 to 118) or throw
// "Illegal signal index"; a DIO sample gives `dio` for any index.
double selectSignal(const CoreDemodSample& sample, size_t index);
double selectSignal(const CoreAuxInSample& sample, size_t index);
double selectSignal(const CoreDioSample& sample, size_t index);
double selectSignal(const CoreCounterSample& sample, size_t index);
double selectSignal(const CoreImpedanceSample& sample, size_t index);

// Grid rules: the doubles interpolate linearly (or the nearest neighbour is copied whole); integer words keep
// the earlier sample's values; the result carries timestamp t.
CoreDemodSample interpolateGrid(const CoreDemodSample& a, const CoreDemodSample& b, TickType t,
                                bool interpolate);
CoreAuxInSample interpolateGrid(const CoreAuxInSample& a, const CoreAuxInSample& b, TickType t,
                                bool interpolate);
CoreImpedanceSample interpolateGrid(const CoreImpedanceSample& a, const CoreImpedanceSample& b, TickType t,
                                    bool interpolate);
// Running mean of the doubles; timestamp and integer words stay those of the first sample.
void averageSample(CoreDemodSample& acc, const CoreDemodSample& sample, size_t n);
void averageSample(CoreAuxInSample& acc, const CoreAuxInSample& sample, size_t n);
void averageSample(CoreImpedanceSample& acc, const CoreImpedanceSample& sample, size_t n);

// A default sample that never received data: timestamp 0 and its first double NaN.
bool isInvalidEntry(const CoreDemodSample& sample);
bool isInvalidEntry(const CoreAuxInSample& sample);

}  // namespace oxmira
