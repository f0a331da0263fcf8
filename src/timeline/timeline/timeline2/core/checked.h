#pragma once
// Sample-count arithmetic of the block tree on outside values (durations, iteration counts, alignments):
// a result beyond 64 bits is refused with VXIOException instead of wrapping.

#include <cstddef>
#include <cstdint>
#include <numeric>

namespace oxmira::timelinelib::block_tree {

[[noreturn]] void throwSampleCountOverflow();

inline uint64_t checkedAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) throwSampleCountOverflow();
  return sum;
}

inline uint64_t checkedMul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) throwSampleCountOverflow();
  return product;
}

// For counts that are reported rather than used as lengths: a result beyond 64 bits stays at the largest value.
inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

inline uint64_t saturatingMul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// a / gcd(a, b) * b; 0 when either is 0.
inline uint64_t checkedLcm(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return checkedMul(a / std::gcd(a, b), b);
}

// The nearest multiple of `step` (positive); halves go up.
inline uint64_t roundToMultiple(uint64_t value, uint64_t step) {
  const uint64_t rest = value % step;
  return rest < step - rest ? value - rest : checkedAdd(value - rest, step);
}

// Counts the nesting of a recursion over a tree for its lifetime; VXIOException beyond the nesting the
// timeline JSON may have, so that the recursion stays within a thread's stack whatever tree it meets.
class NestingGuard {
 public:
  explicit NestingGuard(size_t& nesting);
  ~NestingGuard() { --nesting_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

 private:
  size_t& nesting_;
};

}  // namespace oxmira::timelinelib::block_tree
