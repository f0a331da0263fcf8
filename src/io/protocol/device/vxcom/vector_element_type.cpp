#include "io/protocol/device/vxcom/vector_element_type.h"

#include <array>
#include <complex>

#include "errors/exception.h"

namespace oxmira {
namespace {

struct ElementTypeRow {
  const char* name;
  std::size_t size;
};

constexpr std::array<ElementTypeRow, 9> kElementTypes{{
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"float", 4},
    {"double", 8},
    {"asciiz", 1},
    {"complex_float", 8},
    {"complex_double", 16},
}};

bool isKnown(VXVectorElementType_enum type) noexcept {
  return type < kElementTypes.size();
}

[[noreturn]] void elementTypeError(VXVectorElementType_enum type) {
  OXMIRA_THROW(VXTypeMismatchException("Unknown vector element type " +
                                       std::to_string(static_cast<std::uint32_t>(type))));
}

// One dispatcher from the run-time code to the C++ element type; unknown codes raise the type error.
template <typename Visitor>
decltype(auto) dispatchElementType(VXVectorElementType_enum type, Visitor&& visit) {
  switch (type) {
    case VX_VECTOR_ELEMENT_TYPE_UINT8:
      return visit(static_cast<std::uint8_t*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_UINT16:
      return visit(static_cast<std::uint16_t*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_UINT32:
      return visit(static_cast<std::uint32_t*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_UINT64:
      return visit(static_cast<std::uint64_t*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_FLOAT:
      return visit(static_cast<float*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_DOUBLE:
      return visit(static_cast<double*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_ASCIIZ:
      return visit(static_cast<char*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      return visit(static_cast<std::complex<float>*>(nullptr));
    case VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return visit(static_cast<std::complex<double>*>(nullptr));
  }
  elementTypeError(type);
}

}  // namespace

std::size_t getElementSize(VXVectorElementType_enum type) noexcept {
  return isKnown(type) ? kElementTypes[type].size : 0;
}

std::uint64_t vectorElementSizeInBytes(VXVectorElementType_enum type) {
  return dispatchElementType(type, []<typename T>(T*) -> std::uint64_t { return sizeof(T); });
}

const std::type_info& elementTypeInfo(VXVectorElementType_enum type) {
  return dispatchElementType(type, []<typename T>(T*) -> const std::type_info& { return typeid(T); });
}

std::string elementTypeToString(VXVectorElementType_enum type) {
  if (!isKnown(type)) {
    failWithException(type);
  }
  return kElementTypes[type].name;
}

VXVectorElementType_enum stringToElementType(const std::string& text) {
  for (std::size_t i = 0; i < kElementTypes.size(); ++i) {
    if (text == kElementTypes[i].name) {
      return static_cast<VXVectorElementType_enum>(i);
    }
  }
  OXMIRA_THROW(Exception("Unrecognised text found while converting to VXVectorElementType_enum"));
}

void failWithException(VXVectorElementType_enum type) {
  OXMIRA_THROW(Exception("Unsupported VXVectorElementType_enum value " +
                         std::to_string(static_cast<std::uint32_t>(type)) +
                         " found while converting to text"));
}

}  // namespace oxmira
