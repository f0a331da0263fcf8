#pragma once
// How protocol code waits between polls without knowing where it runs.
//
// A blocking connection polls its socket on the caller's thread and pauses between passes through an
// `ExecutionFlow`. On a plain thread the pause sleeps (`BlockingExecutionFlow`); a caller that runs the
// connection on a fiber of an event loop passes a flow that suspends the fiber, so other work of the loop
// goes on meanwhile.

#include <chrono>

namespace oxmira {

class ExecutionFlow {
 public:
  virtual ~ExecutionFlow() = default;
  // Lets other work run for `duration`; returns when it has passed.
  virtual void suspendFor(std::chrono::milliseconds duration) const = 0;
};

// Sleeps the calling thread on the steady clock.
class BlockingExecutionFlow final : public ExecutionFlow {
 public:
  void suspendFor(std::chrono::milliseconds duration) const override;
};

}  // namespace oxmira
