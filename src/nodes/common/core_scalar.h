#pragma once
// Scalar element types of node data: timestamped integers, doubles, complex values and texts.
//
// Plain value types without virtual operations. A timestamp of 0 marks an element that arrived without one
// (value type codes 1, 2 and 7). They are compared and resampled by free functions, which the container
// template finds by argument-dependent lookup.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>

#include "nodes/common/fwd.h"

struct VXEvent;
struct VXIntegerDataTS;
struct VXDoubleDataTS;
struct VXComplexData;
struct VXByteArray;
struct VXByteArrayTS;

namespace oxmira {

struct CoreInteger {
  explicit CoreInteger(int64_t v) : value(v) {}
  CoreInteger(TickType t, int64_t v) : timestamp(t), value(v) {}
  explicit CoreInteger(const VXIntegerDataTS& record);
  // Record i of the event's payload, read as VXIntegerDataTS.
  CoreInteger(const VXEvent& event, size_t i);

  bool operator==(int64_t v) const { return value == v; }

  TickType timestamp = 0;
  int64_t value;
};

struct CoreDouble {
  explicit CoreDouble(double v) : value(v) {}
  CoreDouble(TickType t, double v) : timestamp(t), value(v) {}
  explicit CoreDouble(const VXDoubleDataTS& record);
  // Record i of the event's payload, read as VXDoubleDataTS.
  CoreDouble(const VXEvent& event, size_t i);

  // Equal timestamps and exactly equal values (NaN equals nothing).
  bool operator==(const CoreDouble& other) const;
  // Value only.
  bool operator==(double v) const;

  TickType timestamp = 0;
  double value;
};

struct CoreComplex {
  explicit CoreComplex(double re) : value(re, 0.0) {}
  explicit CoreComplex(const std::complex<double>& v) : value(v) {}
  CoreComplex(TickType t, const std::complex<double>& v) : timestamp(t), value(v) {}
  // Record i of the event's payload, read as VXComplexData.
  CoreComplex(const VXEvent& event, size_t i);

  // Value only, both parts exactly equal.
  bool operator==(const std::complex<double>& v) const { return value == v; }

  TickType timestamp = 0;
  std::complex<double> value;
};

struct CoreString {
  explicit CoreString(std::string text) : value(std::move(text)) {}
  CoreString(TickType t, std::string text) : timestamp(t), value(std::move(text)) {}
  explicit CoreString(const VXByteArray& record);
  explicit CoreString(const VXByteArrayTS& record);

  TickType timestamp = 0;
  std::string value;
};

// Numeric signals: the integer's value for any index; complex: real, imaginary, absolute value, argument
// (above 3 throws "Illegal signal index"); a string: NaN.
double selectSignal(const CoreInteger& element, size_t index);
double selectSignal(const CoreDouble& element, size_t index);
double selectSignal(const CoreComplex& element, size_t index);
double selectSignal(const CoreString& element, size_t index);

// Value at grid time t between neighbours a (earlier) and b (later): linear when `interpolate`, otherwise the
// nearest neighbour (a tie takes a). The result carries timestamp t. Integers interpolate in single precision
// and round half away from zero.
CoreInteger interpolateGrid(const CoreInteger& a, const CoreInteger& b, TickType t, bool interpolate);
CoreDouble interpolateGrid(const CoreDouble& a, const CoreDouble& b, TickType t, bool interpolate);
// Folds one more sample into a running mean of n samples; the accumulator keeps the first timestamp.
void averageSample(CoreDouble& acc, const CoreDouble& sample, size_t n);

}  // namespace oxmira
