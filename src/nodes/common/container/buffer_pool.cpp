#include "nodes/common/container/buffer_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>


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

namespace {

std::atomic<int64_t> idleReleaseMs{kIdleReleaseDefault.count()};

// The thread that frees storage the stores kept idle too long. It sleeps while nothing is kept; a store that
// keeps a buffer wakes it. Never destroyed, like the stores, so it may still look during the process's exit.
class IdleStorageReleaser {
 public:
  static IdleStorageReleaser& instance() {
    static auto* releaser = new IdleStorageReleaser;
    return *releaser;
  }

  void watch(bool (*releaseIdle)(IdleClock::time_point)) {
    std::lock_guard lock(mutex_);
    stores_.push_back(releaseIdle);
  }

  void kept() {
    // Cheap while the thread is already looking: one load.
    if (looking_.load(std::memory_order_acquire) && startedIn_.load(std::memory_order_relaxed) == ::getpid()) {
      return;
    }
    std::lock_guard lock(mutex_);
    looking_.store(true, std::memory_order_release);
    wake_.notify_one();
    if (startedIn_.load(std::memory_order_relaxed) == ::getpid()) {
      return;
    }
    // Also in a child made by fork(), where the parent's thread does not run.
    try {
      std::thread([this] { run(); }).detach();
      startedIn_.store(::getpid(), std::memory_order_relaxed);
    } catch (...) {
      // No thread: kept storage then stays until it is taken or pushed out, as without the limit.
    }
  }

  void wakeUp() {
    std::lock_guard lock(mutex_);
    wake_.notify_one();
  }

 private:
  void run() {
    // Named for the system only: the thread never logs, and may start or run while the process's statics (the
    // logging core among them) are destroyed at exit.
    (void)::pthread_setname_np(::pthread_self(), "idle storage");
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return looking_.load(std::memory_order_acquire); });
      const auto limit = std::chrono::milliseconds(idleReleaseMs.load(std::memory_order_relaxed));
      wake_.wait_for(lock, std::max(limit / 4, std::chrono::milliseconds(1)));
      // Cleared before the stores are looked at: a buffer kept meanwhile sets it again.
      looking_.store(false, std::memory_order_release);
      const auto stores = stores_;
      lock.unlock();
      bool anyKept = false;
      for (auto* releaseIdle : stores) {
        anyKept = releaseIdle(IdleClock::now()) || anyKept;
      }
      lock.lock();
      if (anyKept) {
        looking_.store(true, std::memory_order_release);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<bool (*)(IdleClock::time_point)> stores_;
  std::atomic<bool> looking_{false};
  // The process whose thread runs (none in a child made by fork()).
  std::atomic<pid_t> startedIn_{0};
};

}  // namespace

std::chrono::milliseconds idleRelease() noexcept {
  return std::chrono::milliseconds(idleReleaseMs.load(std::memory_order_relaxed));
}

void watchIdleStorage(bool (*releaseIdle)(IdleClock::time_point now)) noexcept {
  try {
    IdleStorageReleaser::instance().watch(releaseIdle);
  } catch (...) {
    // Not watched: the store keeps its buffers until they are taken or pushed out.
  }
}

void idleStorageKept() noexcept {
  try {
    IdleStorageReleaser::instance().kept();
  } catch (...) {
    // As when no thread could be started.
  }
}

}  // namespace oxmira::detail

namespace oxmira {

void setIdleRelease(std::chrono::milliseconds limit) noexcept {
  detail::idleReleaseMs.store(std::max<int64_t>(limit.count(), 1), std::memory_order_relaxed);
  // A thread waiting out the old limit looks again with the new one.
  try {
    detail::IdleStorageReleaser::instance().wakeUp();
  } catch (...) {
  }
}

}  // namespace oxmira
