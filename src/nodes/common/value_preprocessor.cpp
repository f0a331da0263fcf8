/*
 * Reserves and exposes the bytes of a converted vector, and hands out the single pass-through
 * preprocessor used as the default.
 */
#include "nodes/common/value_preprocessor.h"

namespace oxmira {

void ValuePreprocessor::VectorData::reserveElements(size_t n) {
  bytes_.reserve(n * vectorElementSizeInBytes(elementType_));
}

const void* ValuePreprocessor::VectorData::data() const {
  if (externalData_ != nullptr) {
    return externalData_;
  }
  // Capacity counts, not size: a reserved but still empty buffer gives its own pointer.
  return bytes_.capacity() == 0 ? nullptr : bytes_.data();
}

const ValuePreprocessor& ValuePreprocessor::getDefault() {
  return DefaultValuePreprocessor::get();
}

const DefaultValuePreprocessor& DefaultValuePreprocessor::get() {
  static const DefaultValuePreprocessor instance;
  return instance;
}

}  // namespace oxmira
