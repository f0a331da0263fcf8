#pragma once
// The compiler's look at its cancel callback from inside a long stage: a stage that takes many small steps
// (tokens scanned, tree nodes converted or evaluated) counts them, and every `period`-th step asks the
// callback, so that a cancellation is seen within a fraction of a millisecond of work while a step costs a
// decrement. Once the callback answered true, or threw, every later step sees the cancellation at once.

#include <cstdint>
#include <exception>
#include <memory>

#include "utils/callbacks.h"

namespace oxmira {

class CancelPoll {
 public:
  // Steps between two asks: some 0.1 ms of scanning and about a millisecond of evaluation.
  static constexpr uint32_t kDefaultPeriod = 1024;

  // Without a callback nothing is ever cancelled.
  CancelPoll() = default;
  explicit CancelPoll(std::weak_ptr<CancelCallback> callback, uint32_t period = kDefaultPeriod)
      : callback_(std::move(callback)), period_(period > 0 ? period : 1), countdown_(period_) {}

  // Counts a step; throws VXInterruptException (or the callback's own exception) once cancelled.
  void step() {
    if (--countdown_ == 0 || interruption_ != nullptr) throwIfCancelled();
  }
  // Counts a step without throwing: true once cancelled (interruption() then holds the exception to throw).
  bool stepStopped() noexcept {
    if (--countdown_ != 0) return interruption_ != nullptr;
    return stopped();
  }
  // Asks now, whatever the count: throws as step() does.
  void throwIfCancelled();
  // Asks now without throwing: true once cancelled.
  bool stopped() noexcept;
  // The exception that ends the cancelled stage; null while not cancelled.
  const std::exception_ptr& interruption() const noexcept { return interruption_; }

 private:
  std::weak_ptr<CancelCallback> callback_;
  uint32_t period_ = kDefaultPeriod;
  uint32_t countdown_ = kDefaultPeriod;
  std::exception_ptr interruption_;
};

}  // namespace oxmira
