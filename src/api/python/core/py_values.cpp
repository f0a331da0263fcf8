#include "api/python/core/py_values.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "api/python/common/py_arguments.h"
#include "api/python/common/py_error.h"
#include "errors/exception.h"
#include "errors/result_codes.h"
#include "utils/path/node_path.h"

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

// What a node of a listing type takes: the Python types that the generic set turns into its values (it sends a
// str as text), and the typed set of the server object that sets it.
struct NodeTypeRow {
  const char* type;
  const char* python;
  const char* typedSet;
};

const NodeTypeRow* nodeTypeRow(const std::string& type) {
  static constexpr NodeTypeRow kRows[] = {
      {"Double", "a float or an int", "setDouble"},
      {"Integer (64 bit)", "an int or a float", "setInt"},
      {"Integer (enumerated)", "an int or the str of one of its keywords", "setInt"},
      {"Complex Double", "a complex, a float or an int", "setComplex"},
      {"String", "a str", "setString"},
      {"Byte Array", "bytes or a str", "setByte"},
      {"Vector", "a one-dimensional numpy array or bytes", "setVector"},
      {"VXVectorData", "a one-dimensional numpy array or bytes", "setVector"},
  };
  for (const NodeTypeRow& row : kRows) {
    if (type == row.type) return &row;
  }
  return nullptr;
}

// What setVector takes (a str as its UTF-8 bytes).
constexpr const char* kVectorTakes = "a one-dimensional numpy array, bytes or a str";

// What the call takes, where the node is not known.
std::string whatTheCallTakes(std::string_view call) {
  if (call == "setVector") return std::string("setVector takes ") + kVectorTakes;
  if (call.ends_with("etDouble")) return std::string(call) + " takes a float or an int";
  if (call.ends_with("etInt")) return std::string(call) + " takes an int";
  if (call == "setComplex") return "setComplex takes a complex, a float or an int";
  if (call.ends_with("etString")) return std::string(call) + " takes a str or bytes";
  if (call == "setByte") return "setByte takes bytes, a bytearray or a str";
  return "set takes an int, a float, a complex, a str, bytes or a one-dimensional numpy array";
}

std::string pythonTypeName(py::handle value) {
  return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The node at `path` as `lookup` tells it; none where it cannot.
std::optional<NodeKind> lookUpKind(const std::string& path, const NodeKindLookup& lookup) {
  try {
    if (lookup) return lookup(path);
  } catch (const std::exception&) {
    // A node the lookup does not find (or a lost server) leaves the general answer.
  }
  return std::nullopt;
}

// The typed set that sends the value.
std::string_view typedSetOf(const AnyPathValue& value) {
  static constexpr std::string_view kSets[] = {"setString", "setDouble", "setComplex", "setInt", "setVector"};
  static_assert(std::size(kSets) == std::variant_size_v<AnyPathValue>);
  return kSets[value.index()];
}

// True when the node is known to be one that the set sending `value` sets: its refusal has another reason than
// the value's type, and the server's own text tells it.
bool takesTheTypeSent(const std::optional<NodeKind>& kind, const AnyPathValue& value) {
  const NodeTypeRow* row = kind ? nodeTypeRow(kind->type) : nullptr;
  return row != nullptr && kind->writable && typedSetOf(value) == row->typedSet;
}

// What a `call` ("set", "setVector" or a typed set of a scalar such as "setInt") of `value` on the node would
// need: the types the node takes (and, for a setVector on a node of another type, the typed set that sets it),
// or what the call takes (naming the set of the node where it is one another set sets).
std::string whatTheNodeTakes(const std::optional<NodeKind>& kind, std::string_view call) {
  const bool typedScalarSet = call != "set" && call != "setVector";
  if (!kind || (typedScalarSet && kind->writable)) {
    // A typed set takes its own types, whatever the node: where the node is one another set sets, it says which.
    std::string text = whatTheCallTakes(call);
    const NodeTypeRow* row = kind ? nodeTypeRow(kind->type) : nullptr;
    if (row != nullptr && !std::string_view(call).ends_with(std::string_view(row->typedSet).substr(1))) {
      text += "; the node, of type " + kind->type + ", is set by " + row->typedSet + " (or set)";
    }
    return text;
  }
  const std::string node = "the node, of type " + kind->type + ", ";
  if (!kind->writable) return node + "is read-only";
  const NodeTypeRow* row = nodeTypeRow(kind->type);
  if (row == nullptr) return node + "takes no value a set makes";
  if (call != "setVector") return node + "takes " + row->python;
  if (std::string_view(row->typedSet) == call) return node + "takes " + kVectorTakes;
  return node + "takes " + row->python + "; setVector sets vector nodes, " + row->typedSet + " (or set) this one";
}

std::string unfitText(const std::string& path, py::handle value, const std::optional<NodeKind>& kind,
                      std::string_view call) {
  return "Path \"" + path + "\" does not support values of type " + pythonTypeName(value) + ": " +
         whatTheNodeTakes(kind, call) + ".";
}

}  // namespace values_detail

std::optional<NodeKind> nodeKindFromListing(const std::string& json) {
  std::error_code error;
  const boost::json::value listing = boost::json::parse(json, error);
  if (error || !listing.is_object() || listing.as_object().empty()) return std::nullopt;
  const boost::json::value& node = listing.as_object().begin()->value();
  if (!node.is_object()) return std::nullopt;
  const auto* type = node.as_object().if_contains("Type");
  if (type == nullptr || !type->is_string()) return std::nullopt;
  NodeKind kind{std::string(type->as_string())};
  if (const auto* properties = node.as_object().if_contains("Properties"); properties && properties->is_string()) {
    kind.writable = std::string_view(properties->as_string()).find("Write") != std::string_view::npos;
  }
  return kind;
}

std::string unfitValueText(const std::string& path, py::handle value, const NodeKindLookup& lookup,
                           std::string_view call) {
  return values_detail::unfitText(path, value, values_detail::lookUpKind(path, lookup), call);
}

void explainRefusedType(const AnyPathValue& sent, py::handle value, const NodeKindLookup& lookup,
                        const std::function<void()>& set, std::string_view call) {
  try {
    set();
  } catch (const Exception& e) {
    if (special::toApiCode(e) != VX_ERROR_NOT_SUPPORTED) throw;
    const std::string& path = std::visit([](const auto& v) -> const std::string& { return v.path; }, sent);
    const auto kind = values_detail::lookUpKind(path, lookup);
    if (values_detail::takesTheTypeSent(kind, sent)) throw;
    // A server that checks a value's type before the node's access refuses a read-only node as the wrong type:
    // the node takes no value at all, which every other set of it tells as read-only.
    if (kind && !kind->writable) {
      throwWithLocation(VXReadOnlyException(getApiErrorMessage(VX_ERROR_READONLY) + ": " + path));
    }
    raiseTypeRefusal(values_detail::unfitText(path, value, kind, call));
  }
}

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

namespace values_detail {

// The vector of an array, bytes or a str (its memory borrowed); none for an object of any other type.
std::optional<VXVectorRef> tryVxVector(py::handle object) {
  const py::object ndarray = py::module_::import("numpy").attr("ndarray");
  const bool array = py::isinstance(object, ndarray);
  if (!array && !PyBytes_Check(object.ptr()) && !PyUnicode_Check(object.ptr())) return std::nullopt;
  VXVectorRef ref;
  const auto length = PyObject_Length(object.ptr());
  if (length < 0) throw py::error_already_set();
  ref.count = static_cast<uint64_t>(length);
  if (array) {
    const auto numpyArray = py::reinterpret_borrow<py::array>(object);
    ref.elementType = elementTypeOfArray(numpyArray);
    if (numpyArray.ndim() != 1) throwGeneralError("Illegal number of dimensions in array (ndim != 1)");
    const int flags = numpyArray.flags();
    if ((flags & kArrayCContiguous) == 0 || (flags & kArrayAligned) == 0) {
      throwGeneralError("Numpy array must be contiguous in memory");
    }
    ref.data = numpyArray.data();
  } else if (PyBytes_Check(object.ptr())) {
    ref.elementType = VX_VECTOR_ELEMENT_TYPE_UINT8;
    ref.data = PyBytes_AS_STRING(object.ptr());
  } else {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object.ptr(), &size);
    if (utf8 == nullptr) throw py::error_already_set();
    ref.elementType = VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
    ref.data = utf8;
    ref.count = static_cast<uint64_t>(size);
  }
  return ref;
}

}  // namespace values_detail

VXVectorRef pythonToVxVector(py::handle object) {
  if (auto ref = values_detail::tryVxVector(object)) return *ref;
  // An object without a length raises its TypeError first.
  if (PyObject_Length(object.ptr()) < 0) throw py::error_already_set();
  throwGeneralError("Illegal type");
}

VXVectorRef vectorToSet(const std::string& path, py::handle object, const NodeKindLookup& lookup) {
  if (auto ref = values_detail::tryVxVector(object)) return *ref;
  raiseTypeRefusal(unfitValueText(path, object, lookup, "setVector"));
}

AnyPathValue pyObjectToPathValue(const std::string& path, py::handle object, const NodeKindLookup& lookup) {
  const py::object integral = py::module_::import("numbers").attr("Integral");
  if (py::isinstance(object, integral)) {
    if (const std::optional<int64_t> value = pyTryInt64(object, "value")) return PathValue<int64_t>{path, *value};
    return PathValue<int64_t>{path, py::cast<int64_t>(object)};
  }
  if (auto value = pyTryCast<double>(object)) return PathValue<double>{path, *value};
  if (auto value = pyTryCast<std::complex<double>>(object)) return PathValue<std::complex<double>>{path, *value};
  if (auto value = pyTryCast<std::wstring>(object)) return PathValue<std::wstring>{path, std::move(*value)};
  auto vector = values_detail::tryVxVector(object);
  if (!vector) raiseTypeRefusal(unfitValueText(path, object, lookup));
  VXVectorRef ref = std::move(*vector);
  const auto bytes = static_cast<size_t>(ref.count) * getElementSize(ref.elementType);
  auto copy = std::make_shared<std::vector<unsigned char>>(bytes);
  if (bytes != 0) std::memcpy(copy->data(), ref.data, bytes);
  ref.data = copy->data();
  ref.owner = std::move(copy);
  return PathValue<VXVectorRef>{path, std::move(ref)};
}

namespace values_detail {

// The refusal of `items` that are no sequence of pairs (a dict, a str alone, a generator), naming the forms a set
// takes.
[[noreturn]] void refuseSetItems(py::handle items) {
  std::string text = "set takes a path and a value, set(path, value), or a list of (path, value) pairs, "
                     "set([(path, value), ...]); it was given a " + pythonTypeName(items);
  if (PyDict_Check(items.ptr())) text += ": set(list(d.items())) sets the entries of a dict d";
  raiseTypeRefusal(text + ".");
}

// Calls `visit(path, value)` for each (path, value) pair of `items`, in order; returns the number of pairs.
template <typename Visit>
Py_ssize_t forEachPathValuePair(py::handle items, Visit&& visit) {
  if (PySequence_Check(items.ptr()) == 0 || PyUnicode_Check(items.ptr()) || PyBytes_Check(items.ptr()) ||
      PyByteArray_Check(items.ptr())) {
    refuseSetItems(items);
  }
  const auto length = PyObject_Length(items.ptr());
  if (length < 0) throw py::error_already_set();
  const py::str empty("");
  // A lone pair given as a tuple or a list, set((path, value)), is that pair.
  if (length == 2) {
    const py::object first = items[py::int_(0)];
    if (PyUnicode_Check(first.ptr()) != 0) {
      visit(first.cast<std::string>(), items[py::int_(1)]);
      return 1;
    }
  }
  for (Py_ssize_t index = 0; index < length; ++index) {
    const py::object item = items[py::int_(index)];
    const py::tuple pair = py::tuple(py::iterable(item));
    if (pair.size() != 2) throwGeneralError("Path and value must form a pair in the list.");
    visit(empty.attr("join")(pair[0]).cast<std::string>(), pair[1]);
  }
  return length;
}

// The path as a refusal of the session writes it: the NodePath the set made of the caller's text; none for a
// text that makes no path (the set refused it before any value).
std::optional<std::string> refusedPathForm(const std::string& path) {
  try {
    return NodePath(path).string();
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// True when the text names the path as a whole: quoted (binary messages) or between blanks (Cap'n Proto
// kernels), not as the start of a longer path.
bool namesPath(std::string_view text, std::string_view path) {
  const auto partOfPath = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '/' || c == '_'; };
  for (auto at = text.find(path); at != std::string_view::npos; at = text.find(path, at + 1)) {
    const size_t end = at + path.size();
    if ((at == 0 || !partOfPath(text[at - 1])) && (end == text.size() || !partOfPath(text[end]))) return true;
  }
  return false;
}

}  // namespace values_detail

std::vector<AnyPathValue> pyArrayToPathValues(py::handle items, const NodeKindLookup& lookup) {
  std::vector<AnyPathValue> values;
  values_detail::forEachPathValuePair(items, [&](const std::string& path, py::handle value) {
    values.push_back(pyObjectToPathValue(path, value, lookup));
  });
  return values;
}

void explainRefusedTypes(py::handle items, const std::vector<AnyPathValue>& sent, const NodeKindLookup& lookup,
                         const std::function<void()>& set) {
  try {
    set();
  } catch (const Exception& e) {
    if (special::toApiCode(e) != VX_ERROR_NOT_SUPPORTED) throw;
    // The refusal names the node it refuses: the pair of that node is the one to explain.
    std::string refused = e.what();
    std::transform(refused.begin(), refused.end(), refused.begin(), [](unsigned char c) { return std::tolower(c); });
    std::optional<std::string> text;
    size_t index = 0;
    values_detail::forEachPathValuePair(items, [&](const std::string& path, py::handle value) {
      const size_t pair = index++;
      if (text || pair >= sent.size()) return;
      const auto form = values_detail::refusedPathForm(path);
      if (!form || !values_detail::namesPath(refused, *form)) return;
      const auto kind = values_detail::lookUpKind(path, lookup);
      if (values_detail::takesTheTypeSent(kind, sent[pair])) throw;
      text = values_detail::unfitText(path, value, kind, "set");
    });
    if (!text) throw;
    raiseTypeRefusal(*text);
  }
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
