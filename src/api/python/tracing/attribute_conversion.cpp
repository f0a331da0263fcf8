#include "api/python/tracing/attribute_conversion.h"

#include <cstdint>
#include <string>

#include <pybind11/pybind11.h>

namespace oxmira::tracing::python {

namespace py = pybind11;

std::optional<AttributeValue> pyObjectToAttribute(py::handle value) {
  PyObject* object = value.ptr();
  if (PyUnicode_Check(object)) {
    return AttributeValue(value.cast<std::string>());
  }
  // bool is a subclass of int: it is tested first, by exact type.
  if (Py_TYPE(object) == &PyBool_Type) {
    return AttributeValue(object == Py_True);
  }
  if (PyLong_Check(object)) {
    return AttributeValue(value.cast<std::int64_t>());
  }
  if (PyFloat_Check(object)) {
    return AttributeValue(value.cast<double>());
  }
  return std::nullopt;
}

SpanAttributes pyDictToAttributeMap(const py::dict& attributes) {
  SpanAttributes converted;
  for (const auto& [key, value] : attributes) {
    if (!PyUnicode_Check(key.ptr())) {
      continue;
    }
    if (auto attribute = pyObjectToAttribute(value)) {
      converted.emplace_back(key.cast<std::string>(), std::move(*attribute));
    }
  }
  return converted;
}

}  // namespace oxmira::tracing::python
