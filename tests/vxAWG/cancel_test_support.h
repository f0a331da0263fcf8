#pragma once
// A cancel callback for the compiler's tests that answers true after a given number of questions.

#include <atomic>

#include "utils/callbacks.h"

namespace oxmira::testing {

// A cancel callback that answers true from its `after`-th question on (never for a negative `after`).
class CountingCancel : public CancelCallback {
 public:
  explicit CountingCancel(int after) : after_(after) {}
  bool cancel() const override { return after_ >= 0 && ++asked_ > after_; }
  int asked() const { return asked_; }

 private:
  int after_;
  mutable std::atomic<int> asked_{0};
};

}  // namespace oxmira::testing
