#include "api/python/core/py_values.h"

#include <cstring>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "errors/exception.h"

namespace py = pybind11;

namespace oxmira::python {
namespace values_detail {

// NumPy's array flags: row-major contiguous and aligned.
constexpr int kArrayCContiguous = 0x0001;
constexpr int kArrayAligned = 0x0100;

// True when `object` says it has one or more dimensions.
bool hasDimensions(py::handle object) {
  if (!py::hasattr(object, "ndim")) return false;
  return object.attr("ndim").cast<int64_t>() != 0;
}

// The element code of an array's dtype; compared by kind and size, since type numbers differ by platform.
VXVectorElementType_enum elementTypeOfArray(const py::array& array) {
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  const auto size = dtype.itemsize();
  const bool nativeOrder = dtype.attr("isnative").cast<bool>();
  if (nativeOrder && (kind == 'i' || kind == 'u')) {
    switch (size) {
      case 1: return VX_VECTOR_ELEMENT_TYPE_UINT8;
      case 2: return VX_VECTOR_ELEMENT_TYPE_UINT16;
      case 4: return VX_VECTOR_ELEMENT_TYPE_UINT32;
      case 8: return VX_VECTOR_ELEMENT_TYPE_UINT64;
      default: break;
    }
  } else if (nativeOrder && kind == 'f') {
    if (size == 4) return VX_VECTOR_ELEMENT_TYPE_FLOAT;
    if (size == 8) return VX_VECTOR_ELEMENT_TYPE_DOUBLE;
  } else if (nativeOrder && kind == 'c') {
    if (size == 8) return VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT;
    if (size == 16) return VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  }
  throwGeneralError("Illegal numpy array type");
}

}  // namespace values_detail

void throwGeneralError(const std::string& message) {
  throwWithLocation(Exception(message));
}

template <>
std::optional<double> pyTryCast<double>(py::handle object) {
  if (values_detail::hasDimensions(object)) return std::nullopt;
  py::detail::make_caster<double> caster;
  if (!caster.load(object, true)) return std::nullopt;
  return py::detail::cast_op<double>(caster);
}

template <>
std::optional<std::complex<double>> pyTryCast<std::complex<double>>(py::handle object) {
  if (values_detail::hasDimensions(object)) return std::nullopt;
  const Py_complex value = PyComplex_AsCComplex(object.ptr());
  if (value.real == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::complex<double>(value.real, value.imag);
}

template <>
std::optional<std::wstring> pyTryCast<std::wstring>(py::handle object) {
  if (values_detail::hasDimensions(object) || !PyUnicode_Check(object.ptr())) return std::nullopt;
  py::detail::make_caster<std::wstring> caster;
  if (!caster.load(object, true)) return std::nullopt;
  return py::detail::cast_op<std::wstring>(caster);
}

template <>
std::optional<std::string> pyTryCast<std::string>(py::handle object) {
  if (values_detail::hasDimensions(object)) return std::nullopt;
  py::detail::make_caster<std::string> caster;
  if (!caster.load(object, true)) return std::nullopt;
  return py::detail::cast_op<std::string>(caster);
}

VXVectorRef pythonToVxVector(py::handle object) {
  VXVectorRef ref;
  const auto length = PyObject_Length(object.ptr());
  if (length < 0) throw py::error_already_set();
  ref.count = static_cast<uint64_t>(length);
  const py::object ndarray = py::module_::import("numpy").attr("ndarray");
  if (py::isinstance(object, ndarray)) {
    const auto array = py::reinterpret_borrow<py::array>(object);
    ref.elementType = values_detail::elementTypeOfArray(array);
    if (array.ndim() != 1) throwGeneralError("Illegal number of dimensions in array (ndim != 1)");
    const int flags = array.flags();
    if ((flags & values_detail::kArrayCContiguous) == 0 || (flags & values_detail::kArrayAligned) == 0) {
      throwGeneralError("Numpy array must be contiguous in memory");
    }
    ref.data = array.data();
  } else if (PyBytes_Check(object.ptr())) {
    ref.elementType = VX_VECTOR_ELEMENT_TYPE_UINT8;
    ref.data = PyBytes_AS_STRING(object.ptr());
  } else if (PyUnicode_Check(object.ptr())) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    ref.elementType = VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
    ref.data = utf8;
    ref.count = static_cast<uint64_t>(size);
  } else {
    throwGeneralError("Illegal type");
  }
  return ref;
}

AnyPathValue pyObjectToPathValue(const std::string& path, py::handle object) {
  const py::object integral = py::module_::import("numbers").attr("Integral");
  if (py::isinstance(object, integral)) {
    return PathValue<int64_t>{path, py::cast<int64_t>(object)};
  }
  if (auto value = pyTryCast<double>(object)) return PathValue<double>{path, *value};
  if (auto value = pyTryCast<std::complex<double>>(object)) return PathValue<std::complex<double>>{path, *value};
  if (auto value = pyTryCast<std::wstring>(object)) return PathValue<std::wstring>{path, std::move(*value)};
  VXVectorRef ref = pythonToVxVector(object);
  const auto bytes = static_cast<size_t>(ref.count) * getElementSize(ref.elementType);
  auto copy = std::make_shared<std::vector<unsigned char>>(bytes);
  if (bytes != 0) std::memcpy(copy->data(), ref.data, bytes);
  ref.data = copy->data();
  ref.owner = std::move(copy);
  return PathValue<VXVectorRef>{path, std::move(ref)};
}

std::vector<AnyPathValue> pyArrayToPathValues(py::handle items) {
  const auto length = PyObject_Length(items.ptr());
  if (length < 0) throw py::error_already_set();
  std::vector<AnyPathValue> values;
  values.reserve(static_cast<size_t>(length));
  const py::str empty("");
  for (Py_ssize_t index = 0; index < length; ++index) {
    const py::object item = items[py::int_(index)];
    const py::tuple pair = py::tuple(py::iterable(item));
    if (pair.size() != 2) throwGeneralError("Path and value must form a pair in the list.");
    const auto path = empty.attr("join")(pair[0]).cast<std::string>();
    values.push_back(pyObjectToPathValue(path, pair[1]));
  }
  return values;
}

void applyToPaths(py::handle object, const std::function<bool(py::handle)>& step) {
  if (step(object)) return;
  const auto length = PyObject_Length(object.ptr());
  if (length < 0) throw py::error_already_set();
  for (Py_ssize_t index = 0; index < length; ++index) {
    const py::object element = object[py::int_(index)];
    if (!step(element)) {
      throwGeneralError("Cannot convert Python object " + py::repr(element).cast<std::string>() +
                        " to a node path.");
    }
  }
}

std::string wideToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t wide : text) {
    const auto c = static_cast<uint32_t>(wide);
    if (c == 0) break;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x110000) {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string extractUtf8String(py::handle value) {
  py::detail::make_caster<std::string> caster;
  if (!caster.load(value, true)) {
    throw py::type_error("Unable to cast " + py::repr(value).cast<std::string>() + " to a string.");
  }
  return py::detail::cast_op<std::string>(caster);
}

}  // namespace oxmira::python
