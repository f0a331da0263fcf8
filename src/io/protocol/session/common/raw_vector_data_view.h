#pragma once
// A view of vector data that a caller holds and wants to set: element type, first byte and byte length.
// Both session clients send vectors from it; it owns nothing, so the caller's memory must stay valid and
// unchanged while the view is used.

#include <cstddef>
#include <cstdint>

#include "io/protocol/device/vxcom/vector_element_type.h"

namespace oxmira {

class RawVectorDataView {
 public:
  // A null `data` gives an empty view. For zero-terminated text (type 6) the count is lowered to the text's
  // length before its first NUL, looking at no more than `count` bytes. An element type without a size
  // gives an empty view; a count whose byte length overflows is refused with ApiLengthException.
  RawVectorDataView(const void* data, VXVectorElementType_enum type, std::size_t count);

  // The low byte of the element type given.
  std::uint8_t elementType() const noexcept { return elementType_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t byteSize() const noexcept { return byteSize_; }

 private:
  std::uint8_t elementType_;
  const std::uint8_t* data_;
  std::size_t byteSize_;
};

}  // namespace oxmira
