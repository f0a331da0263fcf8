#pragma once
// Native calls without the interpreter lock. Every place of the extension that lets go of the lock does it
// through `withoutGil`, so two rules hold for all of them:
//
// - Taking the lock back survives the interpreter's end. A daemon thread whose call ends while the
//   interpreter finalizes may never run Python again: CPython ends such a thread with pthread_exit from
//   inside the lock's acquisition, and that unwind aborts the process when it meets a destructor that may not
//   throw. Such a thread is parked for good instead, before the unwind leaves the acquisition; the process
//   exits as usual.
// - On the main thread the call is interruptible: waits that last (polls, waiting for another thread's
//   session call) look for pending signals about every `threading::kInterruptionSlice`, and a signal whose
//   handler raises (Ctrl-C: KeyboardInterrupt) ends the call with that Python exception.
//
// The lock is let go only when this thread holds it and the interpreter is not finalizing; otherwise the call
// runs with things as they are.
//
//   auto ids = withoutGil([&] { return discovery.findAll(); });

#include <optional>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "threading/interruption.h"

namespace oxmira::python {

namespace detail {

// The lock let go for one call; the interruption check of the main thread while the call runs.
class ReleasedGil final : public threading::InterruptionCheck {
 public:
  ReleasedGil();
  // Takes the lock back unless `finish` did; never throws.
  ~ReleasedGil() override;
  ReleasedGil(const ReleasedGil&) = delete;
  ReleasedGil& operator=(const ReleasedGil&) = delete;

  // Takes the lock back (once); then raises the Python exception of a signal that ended the call.
  void finish();
  // Takes the lock back for a moment and runs the signal handlers.
  bool interrupted() override;

 private:
  void retake() noexcept;

  // The thread's state while the lock is let go; null while this thread holds it.
  PyThreadState* state_ = nullptr;
  std::optional<threading::ScopedInterruptionCheck> interruptible_;
  bool signalled_ = false;
};

}  // namespace detail

// Runs `call` without the interpreter lock (see above); the lock is held again when it returns or throws.
template <typename Call>
std::invoke_result_t<Call> withoutGil(Call&& call) {
  detail::ReleasedGil released;
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
      std::forward<Call>(call)();
    } else {
      auto result = std::forward<Call>(call)();
      released.finish();
      return result;
    }
  } catch (...) {
    // A signal's exception replaces the failure it caused.
    released.finish();
    throw;
  }
  if constexpr (std::is_void_v<std::invoke_result_t<Call>>) {
    released.finish();
  } else {
    // The try block returned and the handler rethrew: unoptimised builds cannot see it.
    __builtin_unreachable();
  }
}

}  // namespace oxmira::python
