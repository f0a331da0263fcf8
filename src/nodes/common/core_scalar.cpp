/*
 * Builds the scalar element types from payload records and implements how they are compared, read
 * as numbers, resampled on a time grid and averaged. Grid interpolation works on signed distances
 * from the earlier neighbour: `takesLater` decides the nearest-neighbour case, and the linear case
 * scales the difference of the two values. Integers and doubles share this scheme but differ in
 * precision and rounding.
 */
#include "nodes/common/core_scalar.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "api/common/vx_event.h"
#include "nodes/common/vx_node.h"
#include "utils/numbers.h"

namespace oxmira {

namespace {
int64_t signedDelta(TickType a, TickType b) {
  // The cast makes the delta signed: from 100 to 90 it is -10.
  return static_cast<int64_t>(b - a);
}

// Nearest neighbour: b when t lies beyond half the distance (arithmetic shift, signed), a on a tie.
bool takesLater(int64_t d, int64_t dt) {
  // With dt = 5 the shift gives 2, so d = 2 keeps a and d = 3 takes b.
  return d > (dt >> 1);
}
}  // namespace

CoreInteger::CoreInteger(const VXIntegerDataTS& record) : timestamp(record.timestamp), value(record.value) {}

CoreInteger::CoreInteger(const VXEvent& event, size_t i) : CoreInteger(recordAt<VXIntegerDataTS>(event, i)) {}

CoreDouble::CoreDouble(const VXDoubleDataTS& record) : timestamp(record.timestamp), value(record.value) {}

CoreDouble::CoreDouble(const VXEvent& event, size_t i) : CoreDouble(recordAt<VXDoubleDataTS>(event, i)) {}

bool CoreDouble::operator==(const CoreDouble& other) const {
  return timestamp == other.timestamp && value == other.value;
}

bool CoreDouble::operator==(double v) const {
  return value == v;
}

CoreComplex::CoreComplex(const VXEvent& event, size_t i) {
  const auto& record = recordAt<VXComplexData>(event, i);
  timestamp = record.timestamp;
  value = {record.real, record.imag};
}

// This record brings no timestamp, so the element keeps 0.
CoreString::CoreString(const VXByteArray& record) : value(byteArrayText(record)) {}

CoreString::CoreString(const VXByteArrayTS& record)
    : timestamp(record.timestamp), value(byteArrayText(record)) {}

double selectSignal(const CoreInteger& element, size_t) {
  return static_cast<double>(element.value);
}

double selectSignal(const CoreDouble& element, size_t) {
  return element.value;
}

double selectSignal(const CoreComplex& element, size_t index) {
  switch (index) {
    case 0:
      return element.value.real();
    case 1:
      return element.value.imag();
    case 2:
      return std::sqrt(element.value.real() * element.value.real() +
                       element.value.imag() * element.value.imag());
    case 3:
      return std::atan2(element.value.imag(), element.value.real());
    default:
      throwExceptionIllegalIndex(index);
  }
}

double selectSignal(const CoreString&, size_t) {
  return kNaN;
}

CoreInteger interpolateGrid(const CoreInteger& a, const CoreInteger& b, TickType t, bool interpolate) {
  const int64_t dt = signedDelta(a.timestamp, b.timestamp);
  const int64_t d = signedDelta(a.timestamp, t);
  if (!interpolate) {
    return CoreInteger(t, takesLater(d, dt) ? b.value : a.value);
  }
  // Equal timestamps would give a division by zero, and a NaN or infinite result has no defined
  // conversion to an integer below.
  if (dt == 0) {
    return CoreInteger(t, a.value);
  }
  const float f = static_cast<float>(d) / static_cast<float>(dt);
  // Only the difference passes through float; `a.value` is added as an integer, so a large base
  // value loses no digits.
  const float x = static_cast<float>(b.value - a.value) * f;
  // The cast truncates toward zero, so half is added away from zero first. From 10 to 20 at a
  // quarter of the way, 2.5 becomes 3 and the result is 13; from 20 to 10, -2.5 becomes -3 and the
  // result is 17.
  const auto step = static_cast<int64_t>(x >= 0 ? x + 0.5f : x - 0.5f);
  return CoreInteger(t, a.value + step);
}

CoreDouble interpolateGrid(const CoreDouble& a, const CoreDouble& b, TickType t, bool interpolate) {
  const int64_t dt = signedDelta(a.timestamp, b.timestamp);
  const int64_t d = signedDelta(a.timestamp, t);
  if (!interpolate) {
    return CoreDouble(t, takesLater(d, dt) ? b.value : a.value);
  }
  if (dt == 0) {
    return CoreDouble(t, a.value);
  }
  return CoreDouble(t, a.value + (b.value - a.value) * (static_cast<double>(d) / static_cast<double>(dt)));
}

void averageSample(CoreDouble& acc, const CoreDouble& sample, size_t n) {
  // The first sample sets value and timestamp; later calls change the value alone.
  if (n == 0) {
    acc = sample;
    return;
  }
  const double w = 1.0 / static_cast<double>(n + 1);
  // With n = 3, a mean of 2 and a new value of 6, this gives 0.75 * 2 + 0.25 * 6 = 3.
  acc.value = (static_cast<double>(n) * w) * acc.value + w * sample.value;
}

}  // namespace oxmira
