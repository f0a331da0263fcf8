#pragma once
// IdleStep: the pause of a module thread that has nothing to do. It lasts at most its period, in slices of a
// millisecond, and ends as soon as a caller queues a set or waits for an execute or a finish, so that the
// request is served at once instead of after the rest of the period.
//
//   void MyModule::doExecute() {
//     const IdleStep::Caller caller(idle_);
//     BasicCoreModule::doExecute();
//   }
//   ... in run(): idle_.pause(requestPendingFlag());

#include <atomic>
#include <chrono>

#include "utils/time.h"

namespace oxmira {

class IdleStep {
 public:
  explicit IdleStep(std::chrono::milliseconds period) : period_(period) {}

  // A caller's request that the module thread serves in its next step, for as long as the caller waits.
  class Caller {
   public:
    explicit Caller(IdleStep& step) : step_(step) { ++step_.callers_; }
    ~Caller() { --step_.callers_; }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;

   private:
    IdleStep& step_;
  };

  // Module thread: sleeps until the period is over, `setRequested` is raised or a caller waits.
  void pause(const std::atomic<bool>& setRequested) const {
    constexpr std::chrono::milliseconds kSlice{1};
    for (auto slept = std::chrono::milliseconds(0);
         slept < period_ && !setRequested.load() && callers_.load() == 0; slept += kSlice) {
      steadySleep(kSlice);
    }
  }

 private:
  std::chrono::milliseconds period_;
  std::atomic<int> callers_{0};
};

}  // namespace oxmira
