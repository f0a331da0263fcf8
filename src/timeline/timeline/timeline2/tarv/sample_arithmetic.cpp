/*
 * Adds and multiplies 64-bit sample counts with compiler builtins that report when the exact
 * result does not fit, so that both functions throw through one shared helper instead of returning
 * a wrapped value.
 */
#include "timeline/timeline/timeline2/tarv/sample_arithmetic.h"

#include "errors/exception.h"

namespace oxmira::timelinelib::tarv {

namespace {

[[noreturn]] void throwOverflow() {
  throwWithLocation(VXIOException("The sample count of the sequence exceeds 18446744073709551615."));
}

}  // namespace

uint64_t checkedSum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    throwOverflow();
  }
  return sum;
}

uint64_t checkedProduct(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) {
    throwOverflow();
  }
  return product;
}

}  // namespace oxmira::timelinelib::tarv
