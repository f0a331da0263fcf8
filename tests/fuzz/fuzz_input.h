#pragma once
// What the fuzz targets' entry functions share: the input read from its front, the rule that the system's own
// exceptions are an answer, and a read of every byte a view claims.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "errors/exception.h"

namespace oxmira::fuzz {

// Takes bytes from the front of the input; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return size_ > 0 ? (--size_, *data_++) : 0; }
  uint32_t u32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{byte()} << (8 * i);
    return value;
  }
  uint64_t u64() { return u32() | (uint64_t{u32()} << 32); }
  std::vector<uint8_t> rest() { return std::vector<uint8_t>(data_, data_ + size_); }
  // The next `n` bytes, fewer at the end of the input.
  std::vector<uint8_t> take(size_t n) {
    n = std::min(n, size_);
    std::vector<uint8_t> bytes(data_, data_ + n);
    data_ += n;
    size_ -= n;
    return bytes;
  }
  std::string restText() { return std::string(reinterpret_cast<const char*>(data_), size_); }
  size_t left() const { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Runs `f`; the system's own exceptions are an answer, everything else escapes as a finding.
template <typename F>
void answerWithSystemExceptions(F&& f) {
  try {
    f();
  } catch (const Exception&) {
  }
}

// Reads every byte of a span, so that a view reaching past its record is seen by the address checker.
template <typename T>
uint64_t touch(std::span<T> span) {
  uint64_t sum = 0;
  const auto* bytes = reinterpret_cast<const volatile uint8_t*>(span.data());
  for (size_t i = 0; i < span.size_bytes(); ++i) sum += bytes[i];
  return sum;
}

}  // namespace oxmira::fuzz
