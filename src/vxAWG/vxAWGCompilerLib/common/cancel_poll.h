#pragma once
// The compiler's look at its cancel callback from inside a long stage: a stage that takes many small steps
// (tokens scanned, tree nodes converted or evaluated) counts them, and every `period`-th step asks the
// callback, so that a cancellation is seen within a fraction of a millisecond of work while a step costs a
// decrement. Once the callback answered true, or threw, every later step sees the cancellation at once.

#include <cstddef>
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

// The same look from a loop over samples (waveform math, sample packing): a step there costs a few
// nanoseconds, so the loop asks by its own index, every kSamplesPerAsk-th sample, some 0.2 to 1 ms of work;
// a loop shorter than that never asks. Work done in pieces that each ask too seldom (many shorter
// waveforms) is counted with `done`, which asks once that much has passed since its last ask.
class SampleCancelCheck {
 public:
  static constexpr std::size_t kSamplesPerAsk = std::size_t{1} << 16;

  // Without a callback nothing is ever cancelled.
  SampleCancelCheck() = default;
  explicit SampleCancelCheck(std::weak_ptr<CancelCallback> callback) : callback_(std::move(callback)) {}

  // Before sample `index` of a loop: asks at every nonzero multiple of kSamplesPerAsk. Throws
  // VXInterruptException (or the callback's own exception) once cancelled.
  void at(std::size_t index) const {
    if ((index & (kSamplesPerAsk - 1)) == 0 && index != 0) [[unlikely]] throwIfCancelled();
  }
  // Counts `samples` of work; asks, and throws as `at` does, once kSamplesPerAsk have passed since the last
  // time it asked.
  void done(std::size_t samples) {
    pending_ += samples;
    if (pending_ < kSamplesPerAsk) return;
    pending_ = 0;
    throwIfCancelled();
  }
  // Asks now.
  void throwIfCancelled() const;

 private:
  std::weak_ptr<CancelCallback> callback_;
  std::size_t pending_ = 0;
};

}  // namespace oxmira
