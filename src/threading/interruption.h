#pragma once
// Ending a long wait early at its caller's request.
//
// A caller that waits in a blocking call (the Python layer, so that Ctrl-C is not held up by a poll of hours)
// installs a check on its thread for the call's duration. Waits that can last long wait in slices of at most
// `kInterruptionSlice` and call `interruptionPoint()` between them and between the pieces of work they do; it
// asks the check at most once a slice and ends the wait with VXInterruptException when the check says so.
// Without a check installed every wait runs as it always did.
//
//   class Ask final : public InterruptionCheck { bool interrupted() override { ... } } ask;
//   ScopedInterruptionCheck scope(ask);
//   session.poll(...);   // throws VXInterruptException within about a slice of `ask` answering true

#include <chrono>
#include <exception>

namespace oxmira::threading {

// The longest an interruptible wait goes without asking its check.
inline constexpr std::chrono::milliseconds kInterruptionSlice{50};

class InterruptionCheck {
 public:
  virtual ~InterruptionCheck() = default;
  // True when the wait should end. Called on the thread that installed the check.
  virtual bool interrupted() = 0;
};

// Installs a check for the calling thread while it lives; scopes nest, the newest one asks.
class ScopedInterruptionCheck {
 public:
  explicit ScopedInterruptionCheck(InterruptionCheck& check) noexcept;
  ~ScopedInterruptionCheck();
  ScopedInterruptionCheck(const ScopedInterruptionCheck&) = delete;
  ScopedInterruptionCheck& operator=(const ScopedInterruptionCheck&) = delete;

 private:
  friend void interruptionPoint();
  InterruptionCheck& check_;
  ScopedInterruptionCheck* outer_;
  std::chrono::steady_clock::time_point lastAsked_;
};

// True when a check is installed on the calling thread.
bool interruptible() noexcept;

// Asks the calling thread's check when a slice has passed since it last asked; throws VXInterruptException
// when it answers true. Does nothing without a check.
void interruptionPoint();

// A thread that holds something others queue for while its wait leaves it idle (the session a poll holds while
// nothing arrives) installs a lender for the wait. Between its slices such a wait calls idlePoint() where it would
// call interruptionPoint(): the lender lets the callers queued meanwhile use what it holds, and asks the
// interruption check. Where the wait has work at hand instead (what it waits for has come), it calls busyPoint():
// what it holds is lent only once it has been kept a whole slice, so that the work is done before the others'
// round (lent at every piece, a poll took one event per round of the others' calls and fell behind its stream),
// and yet the others never wait longer than a slice for a wait that keeps finding work.
class IdleLender {
 public:
  virtual ~IdleLender() = default;
  // Returns once this thread holds what it lent again, with the longest next slice: kInterruptionSlice, or less
  // while others call. Throws what ended the wait: VXInterruptException, or an error that ends the call.
  virtual std::chrono::milliseconds lend() = 0;
  // Lends as lend() does when what it holds has been kept a whole slice since it was taken or last lent; else
  // asks the interruption check, as lend() does. Throws as lend() does.
  virtual void lendWhenKeptLong() = 0;
};

// Installs a lender for the calling thread while it lives; scopes nest, the newest one lends.
class ScopedIdleLender {
 public:
  explicit ScopedIdleLender(IdleLender& lender) noexcept;
  ~ScopedIdleLender();
  ScopedIdleLender(const ScopedIdleLender&) = delete;
  ScopedIdleLender& operator=(const ScopedIdleLender&) = delete;

 private:
  IdleLender* outer_;
};

// True when a sliced wait of the calling thread has a reason to slice: a check or a lender is installed.
bool slicedWaits() noexcept;

// The point between two slices of a wait: lends what the thread holds (when a lender is installed), else asks the
// check as interruptionPoint() does; returns the longest next slice.
std::chrono::milliseconds idlePoint();

// The point between two pieces of a sliced wait's work that need no waiting: lends what the thread holds when it
// has kept it a whole slice (lendWhenKeptLong), else (and without a lender) asks the check.
void busyPoint();

// interruptionPoint() with `lock` let go meanwhile (the check may run Python's signal handlers, which must not
// run under a waiter's mutex); returns its VXInterruptException instead of throwing it, with `lock` held again.
template <class Lock>
std::exception_ptr interruptionPointUnlocked(Lock& lock) {
  lock.unlock();
  std::exception_ptr interrupted;
  try {
    interruptionPoint();
  } catch (...) {
    interrupted = std::current_exception();
  }
  lock.lock();
  return interrupted;
}

}  // namespace oxmira::threading
