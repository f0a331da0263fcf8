#include "io/protocol/device/vxcom/vector_element_type.h"

#include <array>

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

// The element size, through the same switch that every per-type handler uses.
struct ElementSizeDispatcher {
  template <typename T>
  std::uint64_t apply(VectorTypeTag<T>) const {
    return sizeof(T);
  }
  void error(VXVectorElementType_enum) const {}
};

struct ElementTypeInfoDispatcher {
  template <typename T>
  const std::type_info& apply(VectorTypeTag<T>) const {
    return typeid(T);
  }
  void error(VXVectorElementType_enum) const {}
};

}  // namespace

std::size_t getElementSize(VXVectorElementType_enum type) noexcept {
  return isKnown(type) ? kElementTypes[type].size : 0;
}

std::uint64_t vectorElementSizeInBytes(VXVectorElementType_enum type) {
  return dispatchOnVectorType(type, ElementSizeDispatcher{});
}

const std::type_info& elementTypeInfo(VXVectorElementType_enum type) {
  return dispatchOnVectorType(type, ElementTypeInfoDispatcher{});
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

void throwUnknownElementType(VXVectorElementType_enum type) {
  OXMIRA_THROW(VXTypeMismatchException("Unknown vector element type " +
                                       std::to_string(static_cast<std::uint32_t>(type))));
}

void failWithException(VXVectorElementType_enum type) {
  OXMIRA_THROW(Exception("Unsupported VXVectorElementType_enum value " +
                         std::to_string(static_cast<std::uint32_t>(type)) +
                         " found while converting to text"));
}

}  // namespace oxmira
