/*
 * Converts Python integers into a form that can be compared with bounds of either signedness, and
 * raises the package's ValueError for numbers out of range or NaN. integerValueOf gives nullopt
 * for a non-integer and leaves no Python error set, so callers decide between no match and a
 * refusal.
 */
#include "api/python/common/py_arguments.h"

#include <cmath>

namespace py = pybind11;

namespace oxmira::python {

void refuseOutOfRange(std::string_view name, const std::string& min, const std::string& max, py::handle given) {
  const std::string shown = py::repr(given).cast<std::string>();
  raiseValueRefusal(std::string(name) + " must be from " + min + " to " + max + ", got " + shown + ".");
}

std::optional<IntegerValue> integerValueOf(py::handle object) {
  // Turned away before the index test, so even a float subclass that defines __index__ is no
  // match.
  if (!object || PyFloat_Check(object.ptr()) != 0) return std::nullopt;
  if (PyLong_Check(object.ptr()) == 0 && PyIndex_Check(object.ptr()) == 0) return std::nullopt;
  const py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
  if (!number) {
    PyErr_Clear();
    return std::nullopt;
  }
  IntegerValue value;
  int overflow = 0;
  const long long signedValue = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  // -1 is also a legitimate value; only a pending Python error marks a failure.
  if (signedValue == -1 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow == 0) {
    value.signedValue = signedValue;
    return value;
  }
  // 2^63 lands in unsignedValue with aboveSigned set; 2^64 overflows uint64 too and becomes
  // beyondBoth.
  if (overflow > 0) {
    const unsigned long long unsignedValue = PyLong_AsUnsignedLongLong(number.ptr());
    if (unsignedValue == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      value.beyondBoth = true;
    } else {
      value.aboveSigned = true;
      value.unsignedValue = unsignedValue;
    }
    return value;
  }
  // Below the int64 minimum, so integerFits rejects it for every range.
  value.beyondBoth = true;
  return value;
}

std::optional<int64_t> pyTryInt64(py::handle object, std::string_view name) {
  const std::optional<IntegerValue> number = integerValueOf(object);
  if (!number) return std::nullopt;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (!integerFits(*number, kMin, kMax)) refuseOutOfRange(name, std::to_string(kMin), std::to_string(kMax), object);
  // signedValue holds the number here, since one with aboveSigned set exceeds kMax and was
  // refused.
  return number->signedValue;
}

void refuseNaN(double value, const std::string& path) {
  if (std::isnan(value)) {
    raiseValueRefusal("Illegal value: the value for \"" + path + "\" must be a number, got nan.");
  }
}

void refuseNaN(std::complex<double> value, const std::string& path) {
  refuseNaN(value.real(), path);
  refuseNaN(value.imag(), path);
}

}  // namespace oxmira::python
