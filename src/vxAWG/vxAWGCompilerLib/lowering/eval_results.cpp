#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace oxmira {

namespace {

// memcpy without its rule against a null pointer for an empty range.
void copyBytes(char* to, const char* from, std::size_t size) noexcept {
  if (size > 0) std::memcpy(to, from, size);
}

}  // namespace

void EvalText::grow(std::size_t size) {
  if (size > std::numeric_limits<uint32_t>::max() / 2)
    throw std::length_error("text of an evaluation too long");
  const std::size_t capacity = std::max(size, 2 * this->capacity());
  char* buffer = std::allocator<char>().allocate(capacity);
  copyBytes(buffer, data(), size_);
  release();
  heap_ = buffer;
  capacity_ = static_cast<uint32_t>(capacity);
}

EvalText& EvalText::growAround(std::string_view text, bool inFront) {
  const std::size_t size = size_ + text.size();
  if (size > std::numeric_limits<uint32_t>::max() / 2)
    throw std::length_error("text of an evaluation too long");
  const std::size_t capacity = std::max(size, 2 * this->capacity());
  char* buffer = std::allocator<char>().allocate(capacity);
  if (inFront) {
    copyBytes(buffer, text.data(), text.size());
    copyBytes(buffer + text.size(), data(), size_);
  } else {
    copyBytes(buffer, data(), size_);
    copyBytes(buffer + size_, text.data(), text.size());
  }
  release();
  heap_ = buffer;
  capacity_ = static_cast<uint32_t>(capacity);
  size_ = static_cast<uint32_t>(size);
  return *this;
}

std::ostream& operator<<(std::ostream& out, const EvalText& text) {
  return out << text.view();
}

}  // namespace oxmira
