#pragma once
// A view of raw vector data held elsewhere: element type, data pointer and byte size. It owns nothing.

#include <cstddef>
#include <cstdint>

#include "io/protocol/device/vxcom/vector_element_type.h"

namespace oxmira {

class RawVectorDataView {
 public:
  // A null `data` gives an empty view. Text (ASCIIZ) is cut at its first zero within `count` bytes.
  RawVectorDataView(const void* data, VXVectorElementType_enum type, size_t count);

  VXVectorElementType_enum elementType() const noexcept { return type_; }
  const uint8_t* data() const noexcept { return data_; }
  size_t byteSize() const noexcept { return byteSize_; }

 private:
  VXVectorElementType_enum type_;
  const uint8_t* data_ = nullptr;
  size_t byteSize_ = 0;
};

}  // namespace oxmira
