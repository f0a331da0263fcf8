#pragma once
// Element types of vector data: the 32-bit code that a vector transfer header carries in its `type`
// field and that vector event records carry as their element type.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <typeinfo>

// Element type code of vector data (shared with the low-level API).
enum VXVectorElementType_enum : std::uint32_t {
  // unsigned 8-bit integer, 1 byte
  VX_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  // unsigned 16-bit integer, 2 bytes
  VX_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  // unsigned 32-bit integer, 4 bytes
  VX_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  // unsigned 64-bit integer, 8 bytes
  VX_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  // single-precision float, 4 bytes
  VX_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  // double-precision float, 8 bytes
  VX_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  // character of a zero-terminated text, 1 byte
  VX_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  // complex of two single-precision floats, 8 bytes
  VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  // complex of two double-precision floats, 16 bytes
  VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8,
};

namespace oxmira {

// Size of one element in bytes; 0 for an unknown code (never throws, so callers reject a transfer on 0).
std::size_t getElementSize(VXVectorElementType_enum type) noexcept;

// Size of one element in bytes; throws VXTypeMismatchException "Unknown vector element type N".
std::uint64_t vectorElementSizeInBytes(VXVectorElementType_enum type);

// Run-time type identity of the element (std::complex<float> for complex_float, char for asciiz, ...);
// throws like vectorElementSizeInBytes for an unknown code.
const std::type_info& elementTypeInfo(VXVectorElementType_enum type);

// Name of the element type ("uint8" ... "complex_double"); an unknown code fails with failWithException.
std::string elementTypeToString(VXVectorElementType_enum type);

// Exact, case-sensitive name lookup; any other text throws Exception.
VXVectorElementType_enum stringToElementType(const std::string& text);

// Raised by the conversion to text for an unknown code.
[[noreturn]] void failWithException(VXVectorElementType_enum type);

// Throws VXTypeMismatchException "Unknown vector element type N" (N the code as a decimal number).
[[noreturn]] void throwUnknownElementType(VXVectorElementType_enum type);

// Names the C++ element type of one case of `dispatchOnVectorType`.
template <typename T>
struct VectorTypeTag {
  using type = T;
};

// The one switch from an element type code to the C++ element type, for code that handles vector bytes
// per element type. A dispatcher supplies
//   R apply(VectorTypeTag<T>)                  one handler per element type (a template or overloads) for T
//                                              uint8_t, uint16_t, uint32_t, uint64_t, float, double, char,
//                                              std::complex<float>, std::complex<double> (codes 0 to 8);
//   R error(VXVectorElementType_enum type)     the answer for any other code: a value of R, or a throw.
// R is the result of the uint8_t handler; the others must convert to it. An `error` that returns nothing
// and does not throw is followed by the standard "Unknown vector element type" throw. The dispatcher is
// taken by reference, so it may carry results out besides R.
template <typename D>
using VectorDispatchResult = decltype(std::declval<D&>().apply(VectorTypeTag<std::uint8_t>{}));

// The dispatcher's error for an unknown code.
template <typename D>
VectorDispatchResult<D> elementTypeError(D&& dispatcher, VXVectorElementType_enum type) {
  if constexpr (std::is_void_v<decltype(dispatcher.error(type))>) {
    dispatcher.error(type);
    throwUnknownElementType(type);
  } else {
    return dispatcher.error(type);
  }
}

template <typename D>
VectorDispatchResult<D> dispatchOnVectorType(VXVectorElementType_enum type, D&& dispatcher) {
  switch (type) {
    case VX_VECTOR_ELEMENT_TYPE_UINT8:
      return dispatcher.apply(VectorTypeTag<std::uint8_t>{});
    case VX_VECTOR_ELEMENT_TYPE_UINT16:
      return dispatcher.apply(VectorTypeTag<std::uint16_t>{});
    case VX_VECTOR_ELEMENT_TYPE_UINT32:
      return dispatcher.apply(VectorTypeTag<std::uint32_t>{});
    case VX_VECTOR_ELEMENT_TYPE_UINT64:
      return dispatcher.apply(VectorTypeTag<std::uint64_t>{});
    case VX_VECTOR_ELEMENT_TYPE_FLOAT:
      return dispatcher.apply(VectorTypeTag<float>{});
    case VX_VECTOR_ELEMENT_TYPE_DOUBLE:
      return dispatcher.apply(VectorTypeTag<double>{});
    case VX_VECTOR_ELEMENT_TYPE_ASCIIZ:
      return dispatcher.apply(VectorTypeTag<char>{});
    case VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return dispatcher.apply(VectorTypeTag<std::complex<float>>{});
    case VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return dispatcher.apply(VectorTypeTag<std::complex<double>>{});
  }
  return elementTypeError(dispatcher, type);
}

}  // namespace oxmira
