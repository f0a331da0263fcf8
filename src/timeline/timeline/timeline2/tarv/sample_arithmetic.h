#pragma once
// Sample counts of program generation in checked 64-bit arithmetic: a sequence built by code may hold any
// count, and a wrapped sum would cut silences and steps at the wrong place. An overflow is refused with
// VXIOException, never wrapped.

#include <cstdint>

#include "timeline/timeline-device/timing.h"

namespace oxmira::timelinelib::tarv {

uint64_t checkedSum(uint64_t a, uint64_t b);
uint64_t checkedProduct(uint64_t a, uint64_t b);

inline ir::Samples checkedSum(ir::Samples a, ir::Samples b) {
  return ir::Samples(checkedSum(a.value(), b.value()));
}

}  // namespace oxmira::timelinelib::tarv
