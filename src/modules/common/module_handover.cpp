/*
 * Implements two locks that keep the holder's thread id in an atomic: ModuleMutex uses it to
 * refuse a second lock by the holder, ModuleApiLock to count that lock as nesting.
 */
#include "modules/common/module_handover.h"

#include "errors/exception.h"

namespace oxmira {

void ModuleMutex::lock() {
  if (heldByThisThread()) {
    throwWithLocation(VXInternalException("Module mutex taken twice on one thread."));
  }
  mutex_.lock();
  owner_ = std::this_thread::get_id();
}

void ModuleMutex::unlock() {
  // Cleared while the mutex is still held; after the release, this store could wipe out the id
  // that the next holder has just written.
  owner_ = std::thread::id();
  mutex_.unlock();
}

bool ModuleMutex::try_lock() {
  if (heldByThisThread() || !mutex_.try_lock()) {
    return false;
  }
  owner_ = std::this_thread::get_id();
  return true;
}

void ModuleApiLock::lock() {
  // Needs no mutex: only this thread stores its own id, so the answer cannot change meanwhile.
  if (heldByThisThread()) {
    ++depth_;
    return;
  }
  std::unique_lock lock(mutex_);
  const auto free = [this] { return owner_.load() == std::thread::id(); };
  while (!released_.wait_for(lock, threading::kInterruptionSlice, free)) {
    if (const std::exception_ptr interrupted = threading::interruptionPointUnlocked(lock)) {
      std::rethrow_exception(interrupted);
    }
  }
  owner_ = std::this_thread::get_id();
  depth_ = 1;
}

void ModuleApiLock::unlock() noexcept {
  if (--depth_ > 0) {
    return;
  }
  {
    const std::lock_guard lock(mutex_);
    owner_ = std::thread::id();
  }
  // Every waiter looks: one that an interruption check is taking out of the wait takes no wake-up with it.
  released_.notify_all();
}

}  // namespace oxmira
