#pragma once
// The pieces with which callers' threads hand requests to a module thread: the request slot
// `AsymmetricLock`, `ModuleApiLock`, which lets one caller at a time into a module, and `ModuleMutex`, the
// module's checked lock for short sections of its own thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "threading/interruption.h"

namespace oxmira {

namespace detail {
// The argument of requests that carry none.
struct NoType {};
}  // namespace detail

// A mutex that refuses a second lock from the thread that holds it: VXInternalException "Module mutex taken
// twice on one thread." instead of a hang. It guards short sections of a module (the start of a measurement,
// the reset of its save state, sections its step marks); no section calls the saving or the session.
class ModuleMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();
  // True when the calling thread holds the lock.
  bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

// The API lock of a module: one caller at a time for a whole public call, waits included. Recursive, since a
// module's operation calls public operations of its own module on the same thread. A caller that waits for
// another caller's call asks its thread's interruption check between slices (threading/interruption.h), so that
// Ctrl-C from Python ends a wait behind another thread's long call (an execute that waits for a stalled module
// thread) as it ends the module's own waits.
class ModuleApiLock {
 public:
  // Throws VXInterruptException when the check ends the wait.
  void lock();
  void unlock() noexcept;
  bool heldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::atomic<std::thread::id> owner_{};
  // The holder's nesting depth; by the holder only.
  unsigned depth_ = 0;
};

// What becomes of a request that was not served in time.
enum class OnTimeout {
  // It stays pending and is served later with the argument stored last: for value arguments.
  KeepPending,
  // It is withdrawn under the slot's mutex, so it is never served after its caller returned: for arguments
  // that refer to the caller's data (a reader's tree).
  Withdraw,
};

// One request slot for one kind of request. A caller stores the request and waits (bounded) until the module
// thread has served it; the module thread looks at the slot once per step. An error raised while serving goes
// back to the waiting caller, who is woken at once.
//
// A request being served is waited for to its end, past the time-out too (its outcome belongs to its caller);
// the slot's mutex is not held meanwhile, so that a caller with an interruption check (threading/interruption.h,
// the Python layer's Ctrl-C) is asked between slices of any wait and can leave it: the request is then left as
// at a time-out, except that a request whose argument refers to the caller's data (`OnTimeout::Withdraw`) is
// let finish first.
template <typename T>
class AsymmetricLock {
 public:
  AsymmetricLock(std::string name, std::function<void()> afterWait, OnTimeout onTimeout = OnTimeout::KeepPending)
      : name_(std::move(name)), afterWait_(std::move(afterWait)), onTimeout_(onTimeout) {}

  const std::string& name() const { return name_; }
  bool pending() const { return pending_.load(); }

  // Caller side: posts the request and waits up to `timeout`; true when it was served. Rethrows the error
  // of serving it; `afterWait` runs after every wait, also after a time-out, not after an interruption
  // (VXInterruptException).
  bool request(const T& argument, std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mutex_);
    // A request of another caller that is being served keeps the slot until it ends.
    waitInSlices(lock, [this] { return !serving_; });
    argument_ = argument;
    error_ = nullptr;
    pending_ = true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    try {
      waitInSlices(lock, [&] {
        return !pending_.load() || (!serving_ && std::chrono::steady_clock::now() >= deadline);
      }, deadline);
    } catch (...) {
      if (onTimeout_ == OnTimeout::Withdraw) {
        condition_.wait(lock, [this] { return !serving_; });
        withdraw();
      }
      throw;
    }
    const bool served = !pending_.load();
    if (!served && onTimeout_ == OnTimeout::Withdraw) {
      withdraw();
    }
    if (afterWait_) {
      afterWait_();
    }
    if (error_) {
      std::rethrow_exception(std::exchange(error_, nullptr));
    }
    return served;
  }

  // Module side, as its thread ends: a pending request is answered with `error` (none: served), so its caller
  // returns at once instead of waiting for its time-out.
  void abandon(const std::exception_ptr& error) {
    {
      std::lock_guard lock(mutex_);
      if (!pending_.load()) {
        return;
      }
      error_ = error;
      pending_ = false;
    }
    condition_.notify_all();
  }

  // Module side: serves a pending request with `action(argument)`. An exception of the std::exception
  // family goes to the waiting caller; any other leaves here (the slot's mutex released).
  template <typename Action>
  void serve(Action&& action) {
    if (!pending_.load()) {
      return;
    }
    std::unique_lock lock(mutex_);
    // A request withdrawn between the look and the lock is gone.
    if (!pending_.load()) {
      return;
    }
    serving_ = true;
    lock.unlock();
    std::exception_ptr error;
    std::exception_ptr foreign;
    try {
      // Only the serving thread touches the argument while `serving_` is set.
      action(argument_);
    } catch (const std::exception&) {
      error = std::current_exception();
    } catch (...) {
      foreign = std::current_exception();
    }
    lock.lock();
    serving_ = false;
    pending_ = false;
    // The only reference goes to the caller, who rethrows it: the error then ends on the caller's thread, never
    // here after the caller read it (the pointer's count is kept where the thread checker cannot see it).
    error_ = std::move(error);
    lock.unlock();
    condition_.notify_all();
    if (foreign) {
      std::rethrow_exception(foreign);
    }
  }

 private:
  // Waits under `lock` until `done`; asks the calling thread's interruption check between slices, without the
  // mutex (the check may run Python's signal handlers). `deadline`: the slices end there before it passes.
  template <typename Done>
  void waitInSlices(std::unique_lock<std::mutex>& lock, Done done,
                    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      const auto sliceEnd = now + threading::kInterruptionSlice;
      if (condition_.wait_until(lock, now < deadline ? std::min(deadline, sliceEnd) : sliceEnd, done)) {
        return;
      }
      if (const std::exception_ptr interrupted = threading::interruptionPointUnlocked(lock)) {
        std::rethrow_exception(interrupted);
      }
    }
  }

  void withdraw() {
    if (pending_.load() && !serving_) {
      pending_ = false;
      argument_ = T{};
    }
  }

  std::string name_;
  std::function<void()> afterWait_;
  OnTimeout onTimeout_;
  T argument_{};
  std::exception_ptr error_;
  std::atomic<bool> pending_{false};
  // Set while the module thread runs a request's action, outside the mutex.
  bool serving_ = false;
  std::condition_variable condition_;
  std::mutex mutex_;
};

}  // namespace oxmira
