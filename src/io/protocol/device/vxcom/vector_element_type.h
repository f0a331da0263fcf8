#pragma once
// Element types of vector data: the 32-bit code that a vector transfer header carries in its `type`
// field and that vector event records carry as their element type.

#include <cstddef>
#include <cstdint>
#include <string>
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

}  // namespace oxmira
