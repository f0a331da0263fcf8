#pragma once
// Number arguments with a range, checked where Python's value is converted: a value outside the range raises
// errors.ValueError naming the argument, its range and what was given, instead of the binding's text of an
// overload that does not fit. A value of another type (a float where an int is taken, None) is no match and
// the binding tells it as for any argument.
//
//   using Port = RangedInt<"port", uint16_t>;                           // 0 to 65535
//   using TimeoutMs = RangedInt<"timeout_ms", uint32_t, 0, 100000>;
//   cls.def("connect", [](Server& s, Port port) { s.connect(port); }, py::arg("port"));
//   server.connect(99999)  ->  errors.ValueError: port must be from 0 to 65535, got 99999.
//
// Needs the interpreter lock, as every conversion of the binding.

#include <algorithm>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "api/python/common/py_error.h"

namespace oxmira::python {

// The name of an argument as a template argument.
template <size_t N>
struct ArgumentName {
  char text[N]{};
  constexpr ArgumentName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit on purpose
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <ArgumentName Name, std::integral T, T Min = std::numeric_limits<T>::min(),
          T Max = std::numeric_limits<T>::max()>
struct RangedInt {
  static_assert(Min <= Max);
  static constexpr std::string_view name = Name.view();
  static constexpr T min = Min;
  static constexpr T max = Max;

  T value{};
  constexpr operator T() const noexcept { return value; }  // NOLINT: implicit on purpose
};

// Raises errors.ValueError "<name> must be from <min> to <max>, got <repr of given>.".
[[noreturn]] void refuseOutOfRange(std::string_view name, const std::string& min, const std::string& max,
                                   pybind11::handle given);

// The integer value of `object` when it is an int or has __index__ (a bool and numpy's integers among them);
// none for any other object (a float, None). `integerFits` tells whether it fits between two bounds.
struct IntegerValue {
  // Within int64 or, above it, within uint64 (`unsignedValue` then holds it).
  int64_t signedValue = 0;
  uint64_t unsignedValue = 0;
  bool aboveSigned = false;
  bool beyondBoth = false;
};
std::optional<IntegerValue> integerValueOf(pybind11::handle object);

template <std::integral T>
bool integerFits(const IntegerValue& value, T min, T max) {
  if (value.beyondBoth) return false;
  if (value.aboveSigned) return std::cmp_less_equal(value.unsignedValue, max);
  return std::cmp_greater_equal(value.signedValue, min) && std::cmp_less_equal(value.signedValue, max);
}

template <std::integral T>
T integerAs(const IntegerValue& value) {
  return value.aboveSigned ? static_cast<T>(value.unsignedValue) : static_cast<T>(value.signedValue);
}

// The integer argument `name` given as `object` (a flags word handed on by *args): errors.TypeError "<name> must
// be an int, got <repr>." for an object that is no integer, errors.ValueError for one out of range.
template <std::integral T>
T integerArgument(pybind11::handle object, std::string_view name, T min = std::numeric_limits<T>::min(),
                  T max = std::numeric_limits<T>::max()) {
  const std::optional<IntegerValue> number = integerValueOf(object);
  if (!number) {
    raiseTypeRefusal(std::string(name) + " must be an int, got " + pybind11::repr(object).cast<std::string>() + ".");
  }
  if (!integerFits(*number, min, max)) refuseOutOfRange(name, std::to_string(min), std::to_string(max), object);
  return integerAs<T>(*number);
}

// An int64 from a Python integer: none when `object` is no integer, errors.ValueError naming `name` when it is
// beyond int64.
std::optional<int64_t> pyTryInt64(pybind11::handle object, std::string_view name);

// Refuses NaN where a node takes a number: errors.ValueError "Illegal value: the value for <path> must be a
// number, got nan.".
void refuseNaN(double value, const std::string& path);
// The same for either part of a complex value.
void refuseNaN(std::complex<double> value, const std::string& path);

}  // namespace oxmira::python

namespace pybind11::detail {

template <oxmira::python::ArgumentName Name, std::integral T, T Min, T Max>
struct type_caster<oxmira::python::RangedInt<Name, T, Min, Max>> {
  using Ranged = oxmira::python::RangedInt<Name, T, Min, Max>;
  PYBIND11_TYPE_CASTER(Ranged, const_name("int"));

  bool load(handle source, bool /*convert*/) {
    const std::optional<oxmira::python::IntegerValue> number = oxmira::python::integerValueOf(source);
    if (!number) return false;
    if (!oxmira::python::integerFits(*number, Min, Max)) {
      oxmira::python::refuseOutOfRange(Ranged::name, std::to_string(Min), std::to_string(Max), source);
    }
    value.value = oxmira::python::integerAs<T>(*number);
    return true;
  }

  static handle cast(const Ranged& ranged, return_value_policy policy, handle parent) {
    return make_caster<T>::cast(ranged.value, policy, parent);
  }
};

}  // namespace pybind11::detail
