#pragma once
// A small process-wide store of large element buffers, reused by the poll road.
//
// Every poll hands its samples over in chunk storage of its own, which the caller (Python's arrays, say)
// drops soon after. Buffers of that size come from the system and go back to it each time, and touching
// fresh pages costs more than copying the samples into them. Buffers given back here are taken by the next
// poll instead: only buffers of at least kMinBytes are kept, at most kMaxBuffers of them and kMaxBytes in all;
// anything else is freed as usual. A kept buffer is handed out only for a request it does not exceed more
// than kMaxOversize times, so small data never pins a large buffer. A buffer that stays kept, untaken, for
// longer than the idle limit (kIdleReleaseDefault unless `setIdleRelease` says otherwise) goes back to the
// system: a thread of the stores, started when a buffer is first kept, looks every quarter of the limit and
// sleeps while nothing is kept. Storage a stream keeps cycling through is taken long before that.
//
// Thread-safe. The store is never destroyed, so buffers may be given back during the process's exit.
//
// Usage:
//   auto values = BufferPool<CoreDemodSample>::instance().take(count);  // empty, capacity >= count
//   ...
//   BufferPool<CoreDemodSample>::instance().give(std::move(values));

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <vector>

namespace oxmira {

namespace detail {
// Asks the system to back the pages of new storage of `bytes` at `data` with large pages where it can, so
// that the storage is faulted in a few times instead of once per small page. Only worth it for storage of
// several MiB; nothing where the system offers no such pages.
void adviseLargePages(void* data, size_t bytes) noexcept;

using IdleClock = std::chrono::steady_clock;

// The idle limit of every store (see BufferPool).
std::chrono::milliseconds idleRelease() noexcept;
// Adds a store to those the releasing thread looks at; `releaseIdle` frees what has been idle too long and
// tells whether anything is still kept.
void watchIdleStorage(bool (*releaseIdle)(IdleClock::time_point now)) noexcept;
// A buffer was kept: the releasing thread (started on the first call of the process) looks again.
void idleStorageKept() noexcept;
}  // namespace detail

inline constexpr std::chrono::milliseconds kIdleReleaseDefault{10000};

// Buffers kept and untaken for longer than `limit` are freed (checked every quarter of it, so they go within
// 1.25 times the limit). For every store of the process; meant for tests and for programs that want their
// memory back sooner or later.
void setIdleRelease(std::chrono::milliseconds limit) noexcept;

// Element types whose chunk storage passes through the store: plain bytes, copied in blocks.
template <typename T>
inline constexpr bool kPooledElement = std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T>;

template <typename T>
class BufferPool {
 public:
  static constexpr size_t kMinBytes = size_t(1) << 20;
  static constexpr size_t kMaxBuffers = 8;
  // Room for the storage a fast stream has in flight at once: the chunks of the poll being filled, those
  // of the poll before it that the caller still holds, and the larger buffers a burst grows them into
  // (64 MiB and more per stream). A store that held less than that would free some of them at every poll
  // and have the next poll fault in as many fresh pages again.
  static constexpr size_t kMaxBytes = size_t(512) << 20;
  static constexpr size_t kMaxOversize = 8;
  static constexpr size_t kLargeBytes = size_t(4) << 20;
  static constexpr size_t kLargeGrowthBytes = kLargeBytes * kMaxOversize;

  static BufferPool& instance() {
    static auto* pool = new BufferPool;  // never destroyed: chunks may be dropped after static destructors
    return *pool;
  }

  // An empty vector with capacity for at least `count` elements: the largest kept buffer that fits the
  // request, else a new one.
  std::vector<T> take(size_t count) {
    std::vector<T> buffer;
    if (count * sizeof(T) >= kMinBytes / kMaxOversize) {
      std::lock_guard lock(mutex_);
      auto best = buffers_.end();
      for (auto it = buffers_.begin(); it != buffers_.end(); ++it) {
        const size_t capacity = it->buffer.capacity();
        if (capacity >= count && capacity / kMaxOversize <= count &&
            (best == buffers_.end() || capacity > best->buffer.capacity())) {
          best = it;
        }
      }
      if (best != buffers_.end()) {
        return takeKept(best);
      }
    }
    reserveNew(buffer, count);
    return buffer;
  }

  // An empty vector with capacity for at least `count` elements, for storage that outgrew its buffer: the
  // largest kept buffer that fits, however large (storage that grows is known to be large, and the more
  // room it gets the fewer times it is copied), else a new one with capacity for `preferred` elements, and
  // for at least kLargeGrowthBytes once the storage holds kLargeBytes. Large streams thus use buffers of one
  // size, which any later poll of theirs takes again (take() hands out up to kMaxOversize times the first
  // values' size): fresh pages, which cost far more than the copies, are then asked for in the first few
  // polls only, not again whenever a poll brings more than any before it.
  std::vector<T> takeToGrow(size_t count, size_t preferred) {
    std::vector<T> buffer;
    {
      std::lock_guard lock(mutex_);
      const auto largest = std::max_element(buffers_.begin(), buffers_.end(), byCapacity);
      if (largest != buffers_.end() && largest->buffer.capacity() >= count) {
        return takeKept(largest);
      }
    }
    if (count * sizeof(T) >= kLargeBytes) {
      preferred = std::max(preferred, kLargeGrowthBytes / sizeof(T));
    }
    reserveNew(buffer, std::max(count, preferred));
    return buffer;
  }

  // Keeps the storage of `buffer` (its elements are dropped) when it is large enough and there is room, made
  // by freeing smaller kept buffers if need be (so buffers of a past, smaller data rate do not crowd out the
  // present one's); `buffer` is left empty either way.
  void give(std::vector<T>&& buffer) noexcept {
    std::vector<T> taken;
    taken.swap(buffer);
    const size_t bytes = taken.capacity() * sizeof(T);
    if (bytes < kMinBytes || bytes > kMaxBytes) {
      return;
    }
    taken.clear();
    std::vector<Kept> evicted;  // freed after the lock is released, as `taken` is when refused
    {
      std::lock_guard lock(mutex_);
      while (buffers_.size() >= kMaxBuffers || keptBytes_ + bytes > kMaxBytes) {
        const auto smallest = std::min_element(buffers_.begin(), buffers_.end(), byCapacity);
        if (smallest == buffers_.end() || smallest->buffer.capacity() >= taken.capacity()) {
          return;
        }
        keptBytes_ -= smallest->buffer.capacity() * sizeof(T);
        if (evicted.capacity() == 0) {
          try {
            evicted.reserve(kMaxBuffers);
          } catch (...) {
            return;
          }
        }
        evicted.push_back(std::move(*smallest));
        buffers_.erase(smallest);
      }
      keptBytes_ += bytes;
      buffers_.push_back({std::move(taken), detail::IdleClock::now()});
    }
    detail::idleStorageKept();
  }

  // Frees the buffers kept since before `now` less the idle limit; true when any buffer is still kept.
  bool releaseIdle(detail::IdleClock::time_point now) {
    std::vector<Kept> freed;  // freed after the lock is released
    std::lock_guard lock(mutex_);
    const auto limit = now - detail::idleRelease();
    const auto idle = std::stable_partition(buffers_.begin(), buffers_.end(),
                                            [limit](const Kept& kept) { return kept.since > limit; });
    if (idle != buffers_.end()) {
      try {
        freed.reserve(static_cast<size_t>(buffers_.end() - idle));
      } catch (...) {
        return true;  // looked at again next time
      }
      for (auto it = idle; it != buffers_.end(); ++it) {
        keptBytes_ -= it->buffer.capacity() * sizeof(T);
        freed.push_back(std::move(*it));
      }
      buffers_.erase(idle, buffers_.end());
    }
    return !buffers_.empty();
  }

  size_t keptBytes() const {
    std::lock_guard lock(mutex_);
    return keptBytes_;
  }
  size_t keptBuffers() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }
  // Frees every kept buffer.
  void clear() {
    std::vector<Kept> freed;
    std::lock_guard lock(mutex_);
    freed.swap(buffers_);
    buffers_.reserve(kMaxBuffers);
    keptBytes_ = 0;
  }

 private:
  // A kept buffer and when it was given back.
  struct Kept {
    std::vector<T> buffer;
    detail::IdleClock::time_point since;
  };

  BufferPool() {
    buffers_.reserve(kMaxBuffers);
    detail::watchIdleStorage([](detail::IdleClock::time_point now) { return instance().releaseIdle(now); });
  }

  static bool byCapacity(const Kept& a, const Kept& b) noexcept { return a.buffer.capacity() < b.buffer.capacity(); }

  // Hands out a kept buffer (the lock is held).
  std::vector<T> takeKept(typename std::vector<Kept>::iterator kept) {
    keptBytes_ -= kept->buffer.capacity() * sizeof(T);
    std::vector<T> buffer;
    buffer.swap(kept->buffer);
    buffers_.erase(kept);
    return buffer;
  }

  static void reserveNew(std::vector<T>& buffer, size_t count) {
    buffer.reserve(count);
    if (buffer.capacity() * sizeof(T) >= kMinBytes) {
      detail::adviseLargePages(buffer.data(), buffer.capacity() * sizeof(T));
    }
  }

  mutable std::mutex mutex_;
  std::vector<Kept> buffers_;
  size_t keptBytes_ = 0;
};

}  // namespace oxmira
