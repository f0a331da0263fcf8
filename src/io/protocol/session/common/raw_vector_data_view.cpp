#include "io/protocol/session/common/raw_vector_data_view.h"

#include <cstring>
#include <limits>

#include "errors/client_exceptions.h"

namespace oxmira {

RawVectorDataView::RawVectorDataView(const void* data, VXVectorElementType_enum type, std::size_t count)
    : elementType_(static_cast<std::uint8_t>(type)),
      data_(static_cast<const std::uint8_t*>(data)),
      byteSize_(0) {
  if (data_ == nullptr) {
    return;
  }
  if (type == VX_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    count = strnlen(static_cast<const char*>(data), count);
  }
  const std::size_t elementSize = getElementSize(type);
  if (elementSize != 0 && count > std::numeric_limits<std::size_t>::max() / elementSize) {
    throwWithLocation(ApiLengthException());
  }
  byteSize_ = count * elementSize;
}

}  // namespace oxmira
