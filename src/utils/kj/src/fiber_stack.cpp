#include "utils/kj/fiber_stack.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define OXMIRA_FIBER_NOTICE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OXMIRA_FIBER_NOTICE 1
#endif
#endif

#ifdef OXMIRA_FIBER_NOTICE
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace oxmira::kj_asio {

namespace {

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
};

// The mapping of this process that holds `address`, as /proc/self/maps lists it; empty when not found.
[[maybe_unused]] Mapping mappingHolding(uintptr_t address) {
  Mapping found;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) {
    return found;
  }
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, maps) > 0) {
    unsigned long start = 0;
    unsigned long end = 0;
    if (std::sscanf(line, "%lx-%lx", &start, &end) == 2 && start <= address && address < end) {
      found = {start, end};
      break;
    }
  }
  std::free(line);
  std::fclose(maps);
  return found;
}

}  // namespace

FiberStackNotice::FiberStackNotice([[maybe_unused]] size_t stackSize) noexcept {
#ifdef OXMIRA_FIBER_NOTICE
  // kj maps a fiber's stack on its own, above a guard page that it cannot share a mapping with: the mapping's start
  // is the stack's bottom. Its top is the pool's stack size above, unless a neighbour shares the mapping.
  // The frame itself, not a local: locals may live on the sanitizer's heap of frames.
  const auto address = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const Mapping mapping = mappingHolding(address);
  if (mapping.end == 0) {
    return;
  }
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t top = mapping.start + (stackSize + page - 1) / page * page;
  if (top > mapping.end || address >= top) {
    top = mapping.end;
  }
  fiberBottom_ = reinterpret_cast<const void*>(mapping.start);
  fiberTop_ = reinterpret_cast<const void*>(top);
  // The frames above were entered on a stack whose earlier fibers may have left guards behind: the function's own
  // frame goes unguarded rather than tripping over them.
  toFiber(fiberTop_);
#endif
}

FiberStackNotice::~FiberStackNotice() {
  if (!active()) {
    return;
  }
#ifdef OXMIRA_FIBER_NOTICE
  // Frames below the notice that an exception unwound keep the guards of their locals; kj's rethrow above the
  // fiber's function writes there (see the header).
  const auto* bottom = static_cast<const char*>(fiberBottom_);
  const auto* below = reinterpret_cast<const char*>(this);
  if (bottom < below && below <= static_cast<const char*>(fiberTop_)) {
    __asan_unpoison_memory_region(bottom, static_cast<size_t>(below - bottom));
  }
#endif
  toLoop(true);
}

void FiberStackNotice::toLoop([[maybe_unused]] bool leaving) const noexcept {
#ifdef OXMIRA_FIBER_NOTICE
  if (!active()) {
    return;
  }
  // Start and finish follow each other on the fiber: kj's own switch code, which the sanitizer does not check,
  // runs between the announcement and the loop's frames.
  __sanitizer_start_switch_fiber(leaving ? nullptr : &fiberFakeStack_, loopBottom_, loopSize_);
  __sanitizer_finish_switch_fiber(loopFakeStack_, nullptr, nullptr);
#endif
}

void FiberStackNotice::toFiber([[maybe_unused]] const void* frame) const noexcept {
#ifdef OXMIRA_FIBER_NOTICE
  if (!active()) {
    return;
  }
  const auto* bottom = static_cast<const char*>(fiberBottom_);
  const auto* top = static_cast<const char*>(fiberTop_);
  __sanitizer_start_switch_fiber(&loopFakeStack_, bottom, static_cast<size_t>(top - bottom));
  __sanitizer_finish_switch_fiber(fiberFakeStack_, &loopBottom_, &loopSize_);
  // Frames left by an exception, here or on an earlier fiber of the pooled stack, keep their guards poisoned.
  const auto* below = static_cast<const char*>(frame);
  if (bottom < below && below <= top) {
    __asan_unpoison_memory_region(bottom, static_cast<size_t>(below - bottom));
  }
#endif
}

}  // namespace oxmira::kj_asio
