#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace oxmira {

void EvalText::grow(std::size_t size) {
  if (size > std::numeric_limits<uint32_t>::max() / 2) throw std::length_error("text of an evaluation too long");
  const std::size_t capacity = std::max(size, 2 * this->capacity());
  char* buffer = std::allocator<char>().allocate(capacity);
  std::memcpy(buffer, data(), size_);
  release();
  heap_ = buffer;
  capacity_ = static_cast<uint32_t>(capacity);
}

std::ostream& operator<<(std::ostream& out, const EvalText& text) {
  return out << text.view();
}

}  // namespace oxmira
