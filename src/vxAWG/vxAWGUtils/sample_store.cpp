#include "vxAWG/vxAWGUtils/sample_store.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <new>

namespace oxmira {
namespace {

// Buffers take whole pages of the range, so that a freed one leaves a stretch any later buffer can use.
constexpr std::size_t kPageBytes = 4096;
// Free stretches lie between buffers, each of at least kSmallestBytes: never more than one beyond them.
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kMostStretches = SampleStore::kKeptBytes / SampleStore::kSmallestBytes + 1;

std::size_t pagesOf(std::size_t bytes) noexcept {
  return (bytes + kPageBytes - 1) / kPageBytes * kPageBytes;
}

class Range {
 public:
  // The process's range, reserved when first asked (without it every buffer is operator new's) and never
  // given back: a buffer may be freed while the process ends. A child of fork() must not find the lock
  // taken by a thread it does not have.
  static Range& instance() {
    static Range* const range = [] {
      auto* made = new Range;
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] { instance().mutex_.unlock(); });
      return made;
    }();
    return *range;
  }

  bool holds(const void* buffer) const noexcept {
    return begin_ != nullptr && static_cast<const char*>(buffer) >= begin_ &&
           static_cast<const char*>(buffer) < begin_ + SampleStore::kKeptBytes;
  }

  // `bytes` (whole pages) from the smallest free stretch that holds them, the lowest of equal ones; null
  // when none does.
  char* take(std::size_t bytes) noexcept {
    const std::lock_guard lock(mutex_);
    Stretch* best = nullptr;
    for (Stretch* stretch = free_.data(); stretch != free_.data() + count_; ++stretch) {
      if (stretch->bytes >= bytes && (best == nullptr || stretch->bytes < best->bytes)) best = stretch;
    }
    if (best == nullptr) return nullptr;
    char* buffer = best->begin;
    best->begin += bytes;
    best->bytes -= bytes;
    if (best->bytes == 0) erase(best);
    usedBytes_ += bytes;
    touchedEnd_ = std::max(touchedEnd_, buffer + bytes);
    return buffer;
  }

  // `buffer` of `bytes` (whole pages) free again, joined with the free stretches it touches.
  void give(char* buffer, std::size_t bytes) noexcept {
    const std::lock_guard lock(mutex_);
    usedBytes_ -= bytes;
    Stretch* const end = free_.data() + count_;
    Stretch* next = std::lower_bound(
        free_.data(), end, buffer, [](const Stretch& stretch, const char* at) { return stretch.begin < at; });
    Stretch* previous = next == free_.data() ? nullptr : next - 1;
    const bool joinsPrevious = previous != nullptr && previous->begin + previous->bytes == buffer;
    const bool joinsNext = next != end && buffer + bytes == next->begin;
    if (joinsPrevious && joinsNext) {
      previous->bytes += bytes + next->bytes;
      erase(next);
    } else if (joinsPrevious) {
      previous->bytes += bytes;
    } else if (joinsNext) {
      next->begin = buffer;
      next->bytes += bytes;
    } else if (count_ < kMostStretches) {
      std::move_backward(next, end, end + 1);
      *next = Stretch{buffer, bytes};
      ++count_;
    }
    if (usedBytes_ == 0) letGoBeyondKept();
  }

  std::size_t usedBytes() noexcept {
    const std::lock_guard lock(mutex_);
    return usedBytes_;
  }

 private:
  struct Stretch {
    char* begin;
    std::size_t bytes;
  };

  // Reserved without a commitment of memory: a page counts once it is used.
  Range() {
    void* reserved = ::mmap(nullptr, SampleStore::kKeptBytes + kHugePageBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) return;
    const auto at = reinterpret_cast<std::uintptr_t>(reserved);
    const std::uintptr_t aligned = (at + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    begin_ = reinterpret_cast<char*>(aligned);
    ::madvise(begin_, SampleStore::kKeptBytes, MADV_HUGEPAGE);
    touchedEnd_ = begin_;
    free_[0] = Stretch{begin_, SampleStore::kKeptBytes};
    count_ = 1;
    // Under AddressSanitizer a free stretch is poisoned, so that a buffer used after its free is reported.
    ASAN_POISON_MEMORY_REGION(begin_, SampleStore::kKeptBytes);
  }

  // With no buffer taken (the compilations are over), the pages beyond the first kResidentBytes go back to the
  // system: a later compilation finds those it reuses most, the lowest, as they were, and the process holds
  // no more than them between compilations. The range asks for huge pages, so that a later compilation faults
  // the rest in again a few pages at a time.
  void letGoBeyondKept() noexcept {
    char* const kept = begin_ + SampleStore::kResidentBytes;
    if (touchedEnd_ <= kept) return;
    ::madvise(kept, static_cast<std::size_t>(touchedEnd_ - kept), MADV_DONTNEED);
    touchedEnd_ = kept;
  }

  void erase(Stretch* stretch) noexcept {
    std::move(stretch + 1, free_.data() + count_, stretch);
    --count_;
  }

  std::mutex mutex_;
  char* begin_ = nullptr;
  // The free stretches by address.
  std::array<Stretch, kMostStretches> free_{};
  std::size_t count_ = 0;
  std::size_t usedBytes_ = 0;
  // The end of the pages buffers have used since the pages beyond SampleStore::kResidentBytes last went back.
  char* touchedEnd_ = nullptr;
};

}  // namespace

void* SampleStore::allocate(std::size_t bytes) {
  if (bytes >= kSmallestBytes && bytes <= kKeptBytes) {
    if (char* buffer = Range::instance().take(pagesOf(bytes)); buffer != nullptr) {
      ASAN_UNPOISON_MEMORY_REGION(buffer, bytes);
      return buffer;
    }
  }
  return ::operator new(bytes);
}

void SampleStore::deallocate(void* buffer, std::size_t bytes) noexcept {
  if (buffer == nullptr) return;
  Range& range = Range::instance();
  if (!range.holds(buffer)) {
    ::operator delete(buffer);
    return;
  }
  ASAN_POISON_MEMORY_REGION(buffer, pagesOf(bytes));
  range.give(static_cast<char*>(buffer), pagesOf(bytes));
}

bool SampleStore::holds(const void* buffer) noexcept {
  return Range::instance().holds(buffer);
}

std::size_t SampleStore::usedBytes() noexcept {
  return Range::instance().usedBytes();
}

}  // namespace oxmira
