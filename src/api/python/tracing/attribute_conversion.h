#pragma once
// Python values as attribute values of spans, events and resources: a str gives text, exactly a
// bool a boolean, an int a signed 64-bit integer (one beyond that range raises the binding's cast
// error), a float a double. Anything else converts to nothing and is skipped.

#include <optional>

#include <pybind11/pytypes.h>

#include "tracing/attributes.h"

namespace oxmira::tracing::python {

std::optional<AttributeValue> pyObjectToAttribute(pybind11::handle value);
// The entries of a dictionary with a str key and a value that converts, in iteration order.
SpanAttributes pyDictToAttributeMap(const pybind11::dict& attributes);

}  // namespace oxmira::tracing::python
