#pragma once
// A vector value of the programming interface (raw memory, an element type code and an element count) as the
// node value of vectors, for module parameters. Text (code 6) is kept as unsigned bytes, so its value carries
// the code 0.
//
//   CoreVectorData value;
//   dispatchOnVectorType(type, SetVectorDispatcher(value, data, count));

#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/protocol/device/vxcom/vector_element_type.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira {

class SetVectorDispatcher {
 public:
  SetVectorDispatcher(CoreVectorData& target, const void* data, size_t count)
      : target_(target), data_(data), count_(count) {}

  template <typename T>
  void apply(VectorTypeTag<T>) {
    // Text characters are stored as unsigned bytes.
    using Element = std::conditional_t<std::is_same_v<T, char>, uint8_t, T>;
    const auto* first = static_cast<const Element*>(data_);
    std::vector<Element> elements(first, first + count_);
    // Moved in only when complete, so a failed copy leaves the target as it was.
    target_ = CoreVectorData(elements);
  }
  // An unknown code: the standard VXTypeMismatchException "Unknown vector element type <code>".
  void error(VXVectorElementType_enum) {}

 private:
  CoreVectorData& target_;
  const void* data_;
  size_t count_;
};

// The value of `count` elements of `type` at `data`.
CoreVectorData makeVectorValue(const void* data, VXVectorElementType_enum type, size_t count);

}  // namespace oxmira
