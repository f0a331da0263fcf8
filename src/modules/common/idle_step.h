#pragma once
// IdleStep: the pause of a module thread that has nothing to do. It lasts at most its period, in slices of a
// millisecond, and ends as soon as a caller queues a set or waits for an execute or a finish, so that the
// request is served at once instead of after the rest of the period. A caller that calls `wake()` when it
// has queued a set ends the pause at that moment; otherwise the slice's end notices it. BasicCoreModule
// holds one for every module (its pauseIdle()):
//
//   void BasicCoreModule::doExecute() {
//     const IdleStep::Caller caller(idle_);
//     ...
//   }
//   ... after queueing a set: idle_.wake();
//   ... in a module's run(): pauseIdle();

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace oxmira {

class IdleStep {
 public:
  explicit IdleStep(std::chrono::milliseconds period) : period_(period) {}

  // A caller's request that the module thread serves in its next step, for as long as the caller waits.
  class Caller {
   public:
    explicit Caller(IdleStep& step) : step_(step) {
      ++step_.callers_;
      step_.wake();
    }
    ~Caller() { --step_.callers_; }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

   private:
    IdleStep& step_;
  };

  // Module thread: sleeps until the period is over, `setRequested` is raised or a caller waits.
  void pause(const std::atomic<bool>& setRequested) const {
    constexpr std::chrono::milliseconds kSlice{1};
    std::unique_lock lock(mutex_);
    for (auto slept = std::chrono::milliseconds(0);
         slept < period_ && !setRequested.load() && callers_.load() == 0; slept += kSlice) {
      woken_.wait_for(lock, kSlice);
    }
  }

  // Any thread, after raising the set-request flag or adding a caller: ends a pause now. The flag is looked
  // at under the lock that the pause releases only while it waits, so a wake between its look and its wait is
  // not lost.
  void wake() const {
    { const std::lock_guard lock(mutex_); }
    woken_.notify_all();
  }

 private:
  std::chrono::milliseconds period_;
  std::atomic<int> callers_{0};
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

}  // namespace oxmira
