#pragma once
// vxDAQServer: the Python class of one session to a data server. The native object owns its ApiSession
// through a shared pointer; module objects keep a weak pointer to it and the shared alive flag, so a module
// call that runs without the interpreter lock holds the session itself, and a module object that outlives its
// server refuses every call.
//
// Conversions of arguments and results run with the interpreter lock held; every call that can block (the
// session's node calls, polls, connects, module creation) runs with the lock released.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

#include "api/python/common/py_gil.h"
#include "api/session/api_session.h"
#include "io/protocol/session/client/user_call.h"
#include "utils/path/node_path.h"

namespace oxmira::python {

// The lock that lets one caller at a time use a session, in the order the callers came. A caller that finds
// the session free and nobody queued takes it with one atomic exchange and lets it go with one, as a script's
// loop of calls from one thread always does. A caller that finds it busy joins the queue, and the caller that
// lets the session go hands it to the first of the queue: a thread that calls again at once queues behind
// the others instead of taking the session before the woken caller runs, so a call waits at most for the
// calls queued before it. A queued caller asks its thread's interruption check once a slice
// (threading::interruptionPoint), so Ctrl-C ends a wait behind another thread's long call.
//
// A call that waits with nothing to do (a poll while nothing arrives) lends the session between the slices of
// its wait (lendIdle): the callers queued meanwhile go first, and the lender waits for its turn at the end of
// the queue, so a get beside a waiting poll waits for a slice, not for the poll's time-out.
//
// The interruption check runs Python's signal handlers, and a handler may call the session: its call takes
// the turn of its own thread, which waits for the session or holds it idle meanwhile. Where its thread's call
// is in the middle of its work (a reply on its way), the handler's call is refused at once instead of waiting
// for a call that cannot go on before the handler returns.
//
// Atomics, a mutex and conditions rather than a timed mutex: every wait and hand-over is one the thread
// checker sees (it does not follow a timed mutex's time-limited lock).
class SessionCalls {
 public:
  // Blocks until this caller has the session; throws VXInterruptException when the check says so, the error
  // of lockEndingOthers when that ended the wait, or the refusal of a signal handler's call (see above).
  void lock();
  // Waits at most `timeout`, not interruptibly; true when this caller has the session (false also when
  // lockEndingOthers ended the wait, or for a refused signal handler's call).
  bool try_lock_for(std::chrono::milliseconds timeout);
  void unlock() noexcept;
  // Takes the session ahead of every queued caller: each of them throws an error of its own that `makeError`
  // makes (under the lock's mutex) at once, then, unless the session was free, `endCurrent` runs (without the
  // mutex) to end the call in progress, and this caller waits for the session as lock() does. A caller queued
  // by lendIdle, whose call is under way, stays queued and throws its error once it has the session again.
  void lockEndingOthers(const std::function<std::exception_ptr()>& makeError,
                        const std::function<void()>& endCurrent);
  // For the holder, at a point where its call leaves the session idle: hands the session to the callers
  // queued meanwhile and waits for its turn again at the end of the queue, then asks the interruption check.
  // Returns the longest next slice: short for a while after a hand-over, so that a caller that calls again
  // soon waits little. `held` turns false when the wait ended without the session (Ctrl-C): the holder then
  // lets nothing go. Throws what ended the wait, or (holding) the error of a disconnect that ended the call.
  std::chrono::milliseconds lendIdle(bool& held);
  // For the holder, at a point where its call has work at hand: the interruption check that lendIdle asks,
  // with the session idle in this thread's hands (a signal handler's call may take it meanwhile). Throws what the
  // check threw, or the error of a handler's disconnect that ended the call.
  void checkIdle();

 private:
  // A caller in the queue, on its own stack.
  struct Waiter {
    std::condition_variable woken;
    // Set under the mutex: the session was handed to this caller, or its wait was ended with `failure`.
    bool granted = false;
    std::exception_ptr failure;
    // A caller of lockEndingOthers, with the maker of the errors it ends calls with: another one leaves it
    // queued.
    bool endsOthers = false;
    const std::function<std::exception_ptr()>* makeError = nullptr;
    // Queued by lendIdle; `endedCall` is what its call ends with once it has the session.
    bool lent = false;
    std::exception_ptr endedCall;
  };
  // A turn of this thread that a call of its signal handlers takes in its place while the handlers run: its
  // waiter's while it waits for the session, or (no waiter) the session it holds at an idle point. Lives on the
  // thread's stack, listed innermost first.
  struct SuspendedTurn {
    SuspendedTurn(SessionCalls& calls, Waiter* waiter) noexcept;
    ~SuspendedTurn();
    SuspendedTurn(const SuspendedTurn&) = delete;
    SuspendedTurn& operator=(const SuspendedTurn&) = delete;

    SessionCalls& calls;
    Waiter* waiter;
    // A handler's call has the session through this turn now.
    bool taken = false;
    // A handler's disconnect ended the call that holds the session idle.
    std::exception_ptr endedCall;
    SuspendedTurn* outer;
  };
  enum State : int {
    kFree,
    kTaken,
    // Taken, with callers queued: the caller that lets it go hands it on under the mutex.
    kTakenQueued,
  };
  enum class Reentry { none, taken, refused };

  bool tryTake() noexcept;
  // Under the mutex: takes the session when it is free, or joins the end of the queue; true when taken at once.
  bool takeOrQueue(Waiter& me);
  // Under `lock`: waits until `waiter` is granted or its wait ended, interruptibly (asking the check once a
  // slice, without the mutex) or until `timeout`; returns what the check threw. `ownWaiter`: the waiter is the
  // calling thread's own, whose turn its signal handlers' calls take meanwhile.
  std::exception_ptr awaitSettled(std::unique_lock<std::mutex>& lock, Waiter& waiter, bool interruptible,
                                  std::chrono::milliseconds timeout, bool ownWaiter);
  // Under `lock`: waits for a queued caller's turn, interruptibly or until `timeout`; true when granted. A
  // failed wait throws its failure when interruptible, else returns false.
  bool waitForTurn(std::unique_lock<std::mutex>& lock, Waiter& me, bool interruptible,
                   std::chrono::milliseconds timeout);
  // Under `lock`: a signal handler's wait for the turn of its thread's `waiter`; true when granted. A failed
  // wait throws when interruptible, else returns false.
  bool waitForOwnTurn(std::unique_lock<std::mutex>& lock, Waiter& waiter, bool interruptible,
                      std::chrono::milliseconds timeout);
  // Under `lock`: a call of a thread that already waits for the session or holds it (a signal handler's):
  // takes the thread's turn, waiting for it as the thread would; refused while the thread's call is at work.
  // `none` for every other call. Throws what ended the wait when interruptible.
  Reentry reenter(std::unique_lock<std::mutex>& lock, bool interruptible, std::chrono::milliseconds timeout);
  // The innermost suspended turn of this thread for this session; null when none.
  SuspendedTurn* ownTurn() const noexcept;
  bool heldHere() const noexcept;
  void markHeld() noexcept;
  // Under the mutex: takes a waiter whose wait ends without the session out of the queue.
  void leaveQueue(Waiter& me) noexcept;
  // Under the mutex: the session goes to the first of the queue, or becomes free.
  void handOn() noexcept;
  // Under the mutex, by the holder: lets the session go (handOn).
  void release() noexcept;

  static thread_local SuspendedTurn* suspendedTurns_;

  std::atomic<int> state_{kFree};
  // The mark of the holder's thread while it holds the session (null between holders): tells a signal
  // handler's call that its own thread holds it.
  std::atomic<const void*> holder_{nullptr};
  // By the holder only: the calls of its signal handlers that have its turn now, and its last hand-over.
  int borrows_ = 0;
  std::chrono::steady_clock::time_point lastLent_;
  std::mutex mutex_;
  // Under the mutex; not empty only while the state is takenQueued.
  std::deque<Waiter*> queue_;
};

// The node path of the last get of a server object. A script that reads one node again and again names it by
// the same text each time; a text equal to the kept path (a normalised one: lower case, checked) is that
// path, with no copy and no check. Any other text is made a path as always, and kept.
class LastNodePath {
 public:
  // Throws VXIllegalPathException for an illegal text.
  const NodePath& of(std::string_view text);

 private:
  std::optional<NodePath> path_;
};

// The session of one server object, with the lock that lets one Python thread at a time call it: the
// interpreter lock is released around session calls, and the session takes one caller at a time.
struct PySession {
  ApiSession api;
  SessionCalls calls;
  // Used only by the caller that holds `calls`.
  LastNodePath lastGetPath;
};

// The flag a server object shares with the module objects it creates; false once the server is gone.
class PyDaqServerAlive {
 public:
  bool isAlive() const noexcept { return alive_.load(std::memory_order_acquire); }
  void kill() noexcept { alive_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> alive_{true};
};

class PyDaqServer {
 public:
  // The deprecated form: warns, then connects with API level 6, refusing a server of another version.
  PyDaqServer(const std::string& host, uint16_t port);
  PyDaqServer(const std::string& host, uint16_t port, uint64_t apiLevel, bool allowVersionMismatch);
  // Kills the alive flag, then ends the session (stops its modules and disconnects).
  ~PyDaqServer();
  PyDaqServer(const PyDaqServer&) = delete;
  PyDaqServer& operator=(const PyDaqServer&) = delete;

  ApiSession& session() const { return session_->api; }
  const std::shared_ptr<PySession>& sharedSession() const { return session_; }
  const std::shared_ptr<PyDaqServerAlive>& alive() const { return alive_; }

  bool debugEnabled() const { return debugInfoEnabled_; }
  void setDebugEnabled(bool enabled) { debugInfoEnabled_ = enabled; }
  // Starts the log with the application name "vxPython" unless a start of this object succeeded.
  void initLogsOnce();

 private:
  void init(const std::string& host, uint16_t port, uint64_t apiLevel, bool allowVersionMismatch);

  std::shared_ptr<PySession> session_;
  std::shared_ptr<PyDaqServerAlive> alive_;
  bool logsInitialised_ = false;
  bool debugInfoEnabled_ = false;
};

// Waits for the session's other caller to finish, interruptibly (see withoutGil).
std::unique_lock<SessionCalls> lockSessionCalls(PySession& session);

// Ends the calls of other threads in progress and waiting (each raises the connection's error), then closes
// the connection as the session's only caller. Without the interpreter lock.
void disconnectNow(PySession& session);

// Runs `call` with the interpreter lock released (withoutGil), as the only caller of the session meanwhile. The
// call's bound counts from when it was made: the connection takes what it waited for the session as spent of it.
template <typename Call>
decltype(auto) withSession(PySession& session, Call&& call) {
  return withoutGil([&]() -> decltype(auto) {
    const auto made = std::chrono::steady_clock::now();
    const auto lock = lockSessionCalls(session);
    const CallWaitedBefore waited(std::chrono::steady_clock::now() - made);
    return std::forward<Call>(call)();
  });
}

// The session held for a call that lends it while it waits with nothing to do (SessionCalls::lendIdle): the
// lender of its thread's sliced waits (threading::idlePoint) while it lives.
class LendingTurn final : public threading::IdleLender {
 public:
  // Waits for the session as lockSessionCalls does.
  explicit LendingTurn(SessionCalls& calls);
  ~LendingTurn() override;
  LendingTurn(const LendingTurn&) = delete;
  LendingTurn& operator=(const LendingTurn&) = delete;

  std::chrono::milliseconds lend() override;
  void lendWhenKeptLong() override;

 private:
  SessionCalls& calls_;
  bool held_ = true;
  // When this turn last took the session: at its start, and each time it had it back from a lend.
  std::chrono::steady_clock::time_point keptSince_;
  std::optional<threading::ScopedIdleLender> lending_;
};

// withSession for a poll: the session is lent to the calls of other threads while the poll waits.
template <typename Call>
decltype(auto) withLendingSession(PySession& session, Call&& call) {
  return withoutGil([&]() -> decltype(auto) {
    const LendingTurn turn(session.calls);
    return std::forward<Call>(call)();
  });
}

// Listing flags from keyword arguments: "all" (true) clears the word first; every other key sets (true) or
// clears (false) its bit. A key that is unknown or whose bit is not in `accepted` raises TypeError "got an
// unexpected flag '<key>'".
uint32_t handleListNodesFlags(uint32_t flags, const pybind11::dict& kwargs, uint32_t accepted);

// The flags of a listing call: at most one positional value (else TypeError "<method>() takes 1 optional
// positional <argumentWord> but more were given"), then the keyword flags.
uint32_t listingFlags(const pybind11::args& args, const pybind11::kwargs& kwargs, uint32_t defaultFlags,
                      uint32_t accepted, const char* method, const char* argumentWord);

// Issues a DeprecationWarning at stack level 1; a warning turned into an error raises it.
void warnDeprecated(const char* message);

// Writes the text and a line end to Python's standard output, as print does.
void printText(const std::string& text);

// Registers vxDAQServer with its constructors, methods and properties.
pybind11::class_<PyDaqServer> registerDaqServer(pybind11::module_& module);

}  // namespace oxmira::python
