#pragma once
// Named, stateless converters of vector values: some nodes accept a vector only in a device-specific
// encoding, and the node's rule names the preprocessor that turns the caller's vector into what is sent.
// Preprocessors are process-wide singletons registered with a node-property database; paths without one get
// the default preprocessor, which passes the value through without copying.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/protocol/device/vxcom/vector_element_type.h"

namespace oxmira {

class ValuePreprocessor {
 public:
  // The result of a preprocessor: a view of the caller's buffer or a buffer of its own.
  class VectorData {
   public:
    // A view; nothing is copied.
    VectorData(const void* data, VXVectorElementType_enum elementType, size_t elementCount)
        : externalData_(data), elementType_(elementType), elementCount_(elementCount) {}
    // An empty owning result.
    explicit VectorData(VXVectorElementType_enum elementType) : elementType_(elementType) {}

    // Room for n elements; an unknown element type throws the type-mismatch error.
    void reserveElements(size_t n);
    // externalData when set, else the owned bytes (null while nothing is reserved).
    const void* data() const;
    VXVectorElementType_enum elementType() const { return elementType_; }
    uint64_t elementCount() const { return elementCount_; }
    // For converting preprocessors: the owned bytes and the element count they hold.
    std::vector<uint8_t>& bytes() { return bytes_; }
    void setElementCount(uint64_t count) { elementCount_ = count; }

   private:
    std::vector<uint8_t> bytes_;
    const void* externalData_ = nullptr;
    VXVectorElementType_enum elementType_;
    uint64_t elementCount_ = 0;
  };

  const std::string& name() const { return name_; }
  VectorData apply(const void* data, VXVectorElementType_enum elementType, size_t elementCount) const {
    return doApply(data, elementType, elementCount);
  }
  static const ValuePreprocessor& getDefault();

 protected:
  explicit ValuePreprocessor(std::string name) : name_(std::move(name)) {}
  // Never deleted through this base: every preprocessor is a process-wide singleton.
  ~ValuePreprocessor() = default;

 private:
  virtual VectorData doApply(const void* data, VXVectorElementType_enum elementType,
                             size_t elementCount) const = 0;

  std::string name_;
};

// Passes the caller's vector through as a view.
class DefaultValuePreprocessor final : public ValuePreprocessor {
 public:
  static const DefaultValuePreprocessor& get();

 private:
  DefaultValuePreprocessor() : ValuePreprocessor("DefaultValuePreprocessor") {}
  VectorData doApply(const void* data, VXVectorElementType_enum elementType,
                     size_t elementCount) const override {
    return VectorData(data, elementType, elementCount);
  }
};

}  // namespace oxmira
