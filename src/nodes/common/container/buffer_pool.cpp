#include "nodes/common/container/buffer_pool.h"

#include <sys/mman.h>

#include <cstdint>

namespace oxmira::detail {

void adviseLargePages(void* data, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  // Only whole large pages inside the storage: the advice covers the pages it names, and the storage's
  // first bytes may already be touched by the allocator.
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (begin + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t last = (begin + bytes) & ~(kLargePage - 1);
  if (last > first) {
    // Advice only: storage the system cannot back with large pages works as well.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace oxmira::detail
