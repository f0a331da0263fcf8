#pragma once
// The cancel callback of the AWG module's long operations (compilation, ELF transfer): it stops the operation
// with VXInterruptException as soon as a caller queues a parameter set. The operation may ask it from another
// thread (the compile thread, the connection's thread); it touches only the set-request flag and its own time
// of the previous ask, and notes at debug severity an operation that went more than half a second without
// asking.

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/callbacks.h"

namespace oxmira::detail {

class SetRequestCancelCallback final : public CancelCallback {
 public:
  // `name` names the callback in the note; `interruption` is the exception's text; `statusLog` is written at
  // status severity before the throw when not empty.
  SetRequestCancelCallback(const std::atomic<bool>& setRequested, std::string name, std::string interruption,
                           std::string statusLog);

  bool cancel() const override;

  // Monotonic nanoseconds at the resolution of the system's clock tick (a few milliseconds at most) where the
  // system offers that cheaper reading; for gaps and intervals of a tenth of a second and more.
  static int64_t now();

 private:
  const std::atomic<bool>& setRequested_;
  std::string name_;
  std::string interruption_;
  std::string statusLog_;
  mutable std::atomic<int64_t> previous_;
};

}  // namespace oxmira::detail
