/*
 * Converts payload records into sample structs and supplies the free functions that read, resample
 * and average them. `DoubleFields` lists the double members of a sample type, and the two
 * templates `interpolateSample` and `averageInto` walk that list, so the timestamp and the integer
 * words are never blended. The `interpolateGrid` and `averageSample` overloads are thin entries
 * into these templates for the demodulator, aux-input and impedance types. `selectSignal` maps an
 * index to one number of a sample, with a separate index table for each type.
 */
#include "nodes/common/core_samples.h"

#include <array>

#include "api/common/vx_event.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/vx_node.h"

namespace oxmira {

namespace {

// The double fields that grid interpolation and averaging treat as numbers, per sample type.
template <typename T>
struct DoubleFields;
// The primary template is only declared, so resampling a type without a specialization does not
// compile. A double member added to a sample must be listed here too, otherwise interpolation
// leaves it at the earlier sample's value.
template <>
struct DoubleFields<CoreDemodSample> {
  static constexpr std::array fields{&CoreDemodSample::x,         &CoreDemodSample::y,
                                     &CoreDemodSample::frequency, &CoreDemodSample::phase,
                                     &CoreDemodSample::auxin0,    &CoreDemodSample::auxin1};
};
template <>
struct DoubleFields<CoreAuxInSample> {
  static constexpr std::array fields{&CoreAuxInSample::auxin0, &CoreAuxInSample::auxin1};
};
// `flags` and `trigger` are left out because they are integer words, for which a weighted mean has
// no meaning.
template <>
struct DoubleFields<CoreImpedanceSample> {
  static constexpr std::array fields{&CoreImpedanceSample::realz,     &CoreImpedanceSample::imagz,
                                     &CoreImpedanceSample::frequency, &CoreImpedanceSample::phase,
                                     &CoreImpedanceSample::param0,    &CoreImpedanceSample::param1,
                                     &CoreImpedanceSample::drive,     &CoreImpedanceSample::bias};
};

template <typename T>
T interpolateSample(const T& a, const T& b, TickType t, bool interpolate) {
  // Both distances are cast to signed, so a time before `a` gives a negative distance instead of a
  // huge one.
  const auto dt = static_cast<int64_t>(b.timestamp - a.timestamp);
  const auto d = static_cast<int64_t>(t - a.timestamp);
  T result = a;
  if (interpolate) {
    // Two samples with the same timestamp would divide by zero; the result then keeps the values
    // of `a`.
    if (dt != 0) {
      // The fraction is not limited to 0 to 1, so a `t` outside the two samples extrapolates along
      // the same line. A NaN in either sample makes that field NaN.
      const double f = static_cast<double>(d) / static_cast<double>(dt);
      for (auto field : DoubleFields<T>::fields) {
        result.*field = a.*field + (b.*field - a.*field) * f;
      }
    }
  } else if (d > (dt >> 1)) {
    // The later sample is taken only beyond half the distance, and then with its integer words as
    // well. With dt = 10, d = 5 keeps `a` and d = 6 takes `b`.
    result = b;
  }
  // Set last, because both the copy of `a` and the copy of `b` bring their own timestamp.
  result.timestamp = t;
  return result;
}

// `n` is the number of samples already in `acc`, so the caller must start at 0 and raise it by one
// per call; a wrong `n` gives wrong weights.
template <typename T>
void averageInto(T& acc, const T& sample, size_t n) {
  // The first sample replaces the accumulator whole, which also discards the NaN values of a
  // default sample that would otherwise spread into every later mean.
  if (n == 0) {
    acc = sample;
    return;
  }
  const double w = 1.0 / static_cast<double>(n + 1);
  for (auto field : DoubleFields<T>::fields) {
    // With n = 2, a mean of 4 and a new value of 10, this gives 2/3 * 4 + 1/3 * 10 = 6.
    acc.*field = (static_cast<double>(n) * w) * acc.*field + w * sample.*field;
  }
}

}  // namespace

CoreDemodSample::CoreDemodSample(const VXDemodSample& r)
    : timestamp(r.timestamp),
      x(r.x),
      y(r.y),
      frequency(r.frequency),
      phase(r.phase),
      dio(r.dio),
      trigger(r.trigger),
      auxin0(r.auxin0),
      auxin1(r.auxin1) {}
CoreDemodSample::CoreDemodSample(const VXEvent& event, size_t i)
    : CoreDemodSample(recordAt<VXDemodSample>(event, i)) {}

CoreAuxInSample::CoreAuxInSample(const VXAuxInSample& r)
    : timestamp(r.timestamp), auxin0(r.auxin0), auxin1(r.auxin1) {}
CoreAuxInSample::CoreAuxInSample(const VXEvent& event, size_t i)
    : CoreAuxInSample(recordAt<VXAuxInSample>(event, i)) {}

CoreDioSample::CoreDioSample(const VXDIOSample& r) : timestamp(r.timestamp), dio(r.dio) {}
CoreDioSample::CoreDioSample(const VXEvent& event, size_t i)
    : CoreDioSample(recordAt<VXDIOSample>(event, i)) {}

CoreCounterSample::CoreCounterSample(const VXCntSample& r)
    : timestamp(r.timestamp), counter(r.counter), trigger(r.trigger) {}
CoreCounterSample::CoreCounterSample(const VXEvent& event, size_t i)
    : CoreCounterSample(recordAt<VXCntSample>(event, i)) {}

CoreImpedanceSample::CoreImpedanceSample(const VXImpedanceSample& r)
    : timestamp(r.timestamp),
      realz(r.realz),
      imagz(r.imagz),
      frequency(r.frequency),
      phase(r.phase),
      flags(r.flags),
      trigger(r.trigger),
      param0(r.param0),
      param1(r.param1),
      drive(r.drive),
      bias(r.bias) {}
CoreImpedanceSample::CoreImpedanceSample(const VXEvent& event, size_t i)
    : CoreImpedanceSample(recordAt<VXImpedanceSample>(event, i)) {}

// Indexes 2 and 3 are computed from x and y on each call: x = 3 and y = 4 give 5 for index 2, and
// index 3 is the angle in radians.
double selectSignal(const CoreDemodSample& s, size_t index) {
  switch (index) {
    case 0:
      return s.x;
    case 1:
      return s.y;
    case 2:
      return std::sqrt(s.x * s.x + s.y * s.y);
    case 3:
      return std::atan2(s.y, s.x);
    case 4:
      return s.frequency;
    case 5:
      return s.phase;
    case 6:
      return s.auxin0;
    case 7:
      return s.auxin1;
    case 8:
      return s.dio;
    case 9:
      return s.trigger;
    default:
      return selectTriggerSignal(s.trigger, index);
  }
}

// The table differs from the demodulator's from index 6 on: index 8 is `flags` here, and `drive`
// and `bias` follow the trigger word at 10 and 11.
double selectSignal(const CoreImpedanceSample& s, size_t index) {
  switch (index) {
    case 0:
      return s.realz;
    case 1:
      return s.imagz;
    case 2:
      return s.absz();
    case 3:
      return s.phasez();
    case 4:
      return s.frequency;
    case 5:
      return s.phase;
    case 6:
      return s.param0;
    case 7:
      return s.param1;
    case 8:
      return s.flags;
    case 9:
      return s.trigger;
    case 10:
      return s.drive;
    case 11:
      return s.bias;
    default:
      return selectTriggerSignal(s.trigger, index);
  }
}

double selectSignal(const CoreAuxInSample& s, size_t index) {
  switch (index) {
    case 0:
      return s.auxin0;
    case 1:
      return s.auxin1;
    default:
      // Aux-input samples have no trigger word to fall back on, so an index above 1 is an error.
      throwExceptionIllegalIndex(index);
  }
}

double selectSignal(const CoreCounterSample& s, size_t index) {
  switch (index) {
    case 0:
      return s.counter;
    case 1:
      return s.trigger;
    default:
      return selectTriggerSignal(s.trigger, index);
  }
}

double selectSignal(const CoreDioSample& s, size_t) {
  return s.dio;
}

CoreDemodSample interpolateGrid(const CoreDemodSample& a, const CoreDemodSample& b, TickType t,
                                bool interpolate) {
  return interpolateSample(a, b, t, interpolate);
}
CoreAuxInSample interpolateGrid(const CoreAuxInSample& a, const CoreAuxInSample& b, TickType t,
                                bool interpolate) {
  return interpolateSample(a, b, t, interpolate);
}
CoreImpedanceSample interpolateGrid(const CoreImpedanceSample& a, const CoreImpedanceSample& b, TickType t,
                                    bool interpolate) {
  return interpolateSample(a, b, t, interpolate);
}

void averageSample(CoreDemodSample& acc, const CoreDemodSample& sample, size_t n) {
  averageInto(acc, sample, n);
}
void averageSample(CoreAuxInSample& acc, const CoreAuxInSample& sample, size_t n) {
  averageInto(acc, sample, n);
}
void averageSample(CoreImpedanceSample& acc, const CoreImpedanceSample& sample, size_t n) {
  averageInto(acc, sample, n);
}

bool isInvalidEntry(const CoreDemodSample& sample) {
  // Both conditions are needed. A filler for a lost sample has NaN values but a real timestamp and
  // is not reported here, and neither is a sample at time 0 that has a number in `x`.
  return sample.timestamp == 0 && std::isnan(sample.x);
}
bool isInvalidEntry(const CoreAuxInSample& sample) {
  return sample.timestamp == 0 && std::isnan(sample.auxin0);
}

}  // namespace oxmira
