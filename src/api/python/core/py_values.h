#pragma once
// Python values into node values: the scalar casts that report failure as an empty result, the vector
// reference over a bytes object, a str or a one-dimensional contiguous numpy array, the typed path/value
// variant, and the walk over one path or a sequence of paths. Every function needs the interpreter lock;
// what they return refers to no Python object (except the borrowed data of `pythonToVxVector`), so it can be
// used after the lock is released.

#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <pybind11/pybind11.h>

#include "io/protocol/device/vxcom/vector_element_type.h"

namespace oxmira::python {

// The raw data of one vector value. `owner` keeps `data` alive when the reference holds a copy; it is empty
// when the data is borrowed from a Python object.
struct VXVectorRef {
  const void* data = nullptr;
  VXVectorElementType_enum elementType = VX_VECTOR_ELEMENT_TYPE_UINT8;
  // Elements, not bytes.
  uint64_t count = 0;
  std::shared_ptr<const std::vector<unsigned char>> owner;
};

template <typename T>
struct PathValue {
  std::string path;
  T value;
};

using AnyPathValue = std::variant<PathValue<std::wstring>, PathValue<double>, PathValue<std::complex<double>>,
                                  PathValue<int64_t>, PathValue<VXVectorRef>>;

// Scalar casts: empty when `object` is not convertible, and for arrays of one or more dimensions.
template <typename T>
std::optional<T> pyTryCast(pybind11::handle object);
template <>
std::optional<double> pyTryCast<double>(pybind11::handle object);
template <>
std::optional<std::complex<double>> pyTryCast<std::complex<double>>(pybind11::handle object);
template <>
std::optional<std::wstring> pyTryCast<std::wstring>(pybind11::handle object);
// str (as UTF-8), bytes and bytearray.
template <>
std::optional<std::string> pyTryCast<std::string>(pybind11::handle object);

// Borrows the memory of a bytes object, a str (its UTF-8 form) or a one-dimensional contiguous array.
// Raises CoreError "Illegal type", "Illegal numpy array type", "Illegal number of dimensions in array
// (ndim != 1)" or "Numpy array must be contiguous in memory".
VXVectorRef pythonToVxVector(pybind11::handle object);

// What a node is, for the refusal of a value it does not take: its listing type ("Double", "Integer
// (enumerated)", ...) and whether it can be written.
struct NodeKind {
  std::string type;
  bool writable = true;
};
// Looks up the node a set addresses; empty where it cannot (an unknown node). Asked only when a value does not
// fit, never on a set that succeeds.
using NodeKindLookup = std::function<std::optional<NodeKind>(const std::string& path)>;

// The kind of the first node of a JSON node listing (its "Type" and "Properties"); empty for a listing without
// one or a text that is no such listing.
std::optional<NodeKind> nodeKindFromListing(const std::string& json);

// The refusal of a set of `value` on the node at `path` by the server object's method `call`, in the caller's
// words: the node, the Python type given and the Python types the node takes, as `lookup` tells them (what the
// call takes where it tells nothing); a typed set (setVector) on a node it does not set also names the one that
// does:
// Path "/dev1234/oscs/0/freq" does not support values of type NoneType: the node, of type Double, takes a
// float or an int.
// Path "/dev1234/oscs/0/freq" does not support values of type list: the node, of type Double, takes a float
// or an int; setVector sets vector nodes, setDouble (or set) this one.
std::string unfitValueText(const std::string& path, pybind11::handle value, const NodeKindLookup& lookup,
                           std::string_view call = "set");

// The vector of a setVector of `object` on the node at `path`, borrowed as pythonToVxVector borrows it; an
// object that is no array, bytes or str raises errors.TypeError with the text of unfitValueText.
VXVectorRef vectorToSet(const std::string& path, pybind11::handle object, const NodeKindLookup& lookup);

// One value for one path, the type found from the value; a vector is copied. A value of no type a set takes
// (None, a list, a dict) raises errors.TypeError with the text of unfitValueText, before anything is sent.
AnyPathValue pyObjectToPathValue(const std::string& path, pybind11::handle object, const NodeKindLookup& lookup = {});

// A sequence of (path, value) pairs; a path may be a sequence of texts that are joined. Items that are no
// sequence (a dict, a generator) or are a str or bytes raise errors.TypeError naming the forms a set takes.
std::vector<AnyPathValue> pyArrayToPathValues(pybind11::handle items, const NodeKindLookup& lookup = {});

// Runs `set`, which sends `sent` (made of the Python `value`) by `call`; the node's refusal of the value's type
// (result code 0x801C) is raised as errors.TypeError, with the same code, naming the node, the Python type given
// and the types the node takes (unfitValueText). A refusal by a node that the typed set sent sets is not about
// the type: it is raised as the server told it.
void explainRefusedType(const AnyPathValue& sent, pybind11::handle value, const NodeKindLookup& lookup,
                        const std::function<void()>& set, std::string_view call = "set");
// The same for the set of a sequence of (path, value) pairs, `sent` made of `items`: the pair whose node the
// refusal names is explained.
void explainRefusedTypes(pybind11::handle items, const std::vector<AnyPathValue>& sent, const NodeKindLookup& lookup,
                         const std::function<void()>& set);

// Calls `step` with `object`, or, when it refuses, with each element; an element it refuses raises
// CoreError "Cannot convert Python object <repr> to a node path.".
void applyToPaths(pybind11::handle object, const std::function<bool(pybind11::handle)>& step);

// The wide text up to its first NUL, as UTF-8 (code points that UTF-8 cannot hold are skipped).
std::string wideToUtf8(const std::wstring& text);

// A str, bytes or bytearray as 8-bit text; anything else raises TypeError "Unable to cast <repr> to a
// string.".
std::string extractUtf8String(pybind11::handle value);

// Raises CoreError (code 0x8000) with the message.
[[noreturn]] void throwGeneralError(const std::string& message);

}  // namespace oxmira::python
