#include "api/python/core/py_daq_server.h"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <pybind11/complex.h>
#include <pybind11/stl.h>

#include "api/session/api_session.h"
#include "api/python/common/py_argument_errors.h"
#include "api/python/common/py_arguments.h"
#include "api/python/common/py_error.h"
#include "api/python/core/py_logs.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "api/python/core/py_values.h"
#include "api/python/data/py_data.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "logging/logger.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/vx_node.h"
#include "session/client_session.h"
#include "tracing/trace_provider.h"
#include "utils/typed_value.h"
#include "utils/path/path_expressions.h"

namespace py = pybind11;

namespace oxmira::python {
namespace server_detail {

constexpr const char* kTracerName = "oxmira.core";
constexpr const char* kApiLevelWarning =
    "Warning: Initializing a vxDAQServer without specifying the api level is not recommended. Use "
    "vxDAQServer(host, port, api_level) instead. The section on API levels of the programming manual explains "
    "the levels and their differences.";
// Nodes whose set resets the device, below the device level.
constexpr std::array<std::string_view, 2> kDeviceResetPaths{"/SYSTEM/SHUTDOWN", "/RAW/SYSTEM/RESTART"};
constexpr double kMaxRecordingSeconds = 36000.0;
constexpr uint32_t kMaxPollTimeoutMs = 100000;
constexpr uint32_t kSettingsOnly = 0x8;
// The flags a poll knows: PollFlags.FILL, ALIGN, THROW and DETECT.
constexpr uint32_t kPollFlags = 0x1 | 0x2 | 0x4 | 0x8;

using Port = RangedInt<"port", uint16_t>;
using ApiLevel = RangedInt<"api_level", uint64_t>;
using GroupId = RangedInt<"group_id", uint64_t>;
using PollTimeoutMs = RangedInt<"timeout_ms", uint32_t, 0, kMaxPollTimeoutMs>;
using EventTimeoutMs = RangedInt<"timeout_ms", uint32_t>;
using FlagsArg = RangedInt<"flags", uint32_t>;
using SeverityArg = RangedInt<"severity", int, 0, 6>;
using LogStyleArg = RangedInt<"style", uint32_t, 0, 4>;

// Refuses an API level that no data server takes before anything is sent, as the session refuses a level the
// server does not take (a level beyond 32 bits must not reach the session cut to one it takes).
void checkApiLevel(const std::string& host, uint16_t port, uint64_t level) {
  if (isSupportedApiLevel(level)) return;
  throw VXAPIException(unsupportedApiLevelText(host, port, level));
}

// Refuses flags a poll does not know, naming those it knows.
void checkPollFlags(uint32_t flags) {
  if ((flags & ~kPollFlags) == 0) return;
  raiseValueRefusal(fmt::format(
      "Illegal flags: flags must be 0 or a combination of PollFlags.FILL (0x1), PollFlags.ALIGN (0x2), "
      "PollFlags.THROW (0x4) and PollFlags.DETECT (0x8), got {} (0x{:x}).",
      flags, flags));
}

// What the polls return and how sample loss is handled; the flag values are those of oxmira.core.PollFlags.
constexpr const char* kPollDoc =
    "Records the data of the group's subscribed nodes for recording_time_s seconds (0 to 36000) and returns it; "
    "waits at most timeout_ms (0 to 100000) for the server's answers.\n\n"
    "flags: 0 (the default) or PollFlags combined with |:\n"
    "  PollFlags.DETECT (0x8): detect sample loss and flag it in each chunk's \"time\" dictionary "
    "(\"dataloss\", \"blockloss\");\n"
    "  PollFlags.FILL (0x1): detect sample loss and fill the holes it left;\n"
    "  PollFlags.THROW (0x4): together with DETECT, raise errors.SampleLossError when samples were lost;\n"
    "  PollFlags.ALIGN (0x2): start the demodulators' samples at one timestamp: the nodes of demodulator "
    "samples are trimmed at their front to a common first timestamp.\n"
    "Sample loss is detected and flagged only when a flag asks for it. Other bits, a duration or time-out out of "
    "its range, are refused with errors.ValueError.\n\n"
    "Returns a dict: with flat=True keyed by node path ({\"/dev1234/demods/0/sample\": data}), otherwise nested "
    "by path segment ({\"dev1234\": {\"demods\": {\"0\": {\"sample\": data}}}}). A node's data is one dict "
    "of numpy arrays (\"timestamp\", \"x\", \"y\", ...), or, for a node whose data comes in chunks, a list of "
    "such dicts, oldest first. Timestamps are device clock ticks: /<device>/system/properties/timebase gives the "
    "seconds per tick (ticks per second = 1 / timebase); /vx/clockbase gives the ticks per second of the "
    "server's own timestamps.\n\n"
    "When the server goes away, the poll returns what came before the loss, each node's last chunk beginning with "
    "a \"header\" whose \"flags\" has bits 0 (finished) and 3 (valid) set: the stream's end; the next poll raises "
    "ConnectionError. A poll that disconnect() (from another thread) ends raises ConnectionError; what it had "
    "received, marked the same way, comes with the next poll of its group.";
constexpr const char* kPollEventDoc =
    "Waits up to timeout_ms for the next event of the subscribed nodes; returns {path: data} with that one node, "
    "the events of its sample stream that wait right behind it included, or {} when none came. data has the form "
    "poll gives a node (timestamps in device clock ticks, see poll). "
    "pollEvent takes no flags and detects no sample loss: poll with PollFlags.DETECT (0x8), PollFlags.FILL "
    "(0x1) or PollFlags.THROW (0x4) does. The last event before a lost connection shows the stream's end as "
    "poll shows it, where the loss is known when the event is handed out; the next call raises ConnectionError.";

struct ListFlagName {
  const char* key;
  uint32_t bit;
};
constexpr std::array<ListFlagName, 13> kListFlagNames{{
    {"recursive", 0x1},
    {"absolute", 0x2},
    {"leavesonly", 0x4},
    {"leafsonly", 0x4},
    {"settingsonly", 0x8},
    {"streamingonly", 0x10},
    {"subscribedonly", 0x20},
    {"basechannelonly", 0x40},
    {"basechannel", 0x40},
    {"getonly", 0x80},
    {"excludestreaming", 0x100000},
    {"excludevectors", 0x1000000},
    {"all", 0},
}};

// The span is made only while spans are recorded: otherwise a call's span costs one look at a flag, not a
// formatted name nor a span object (a get's whole Python layer is a few microseconds).
std::optional<tracing::ScopedSpan> serverSpan(std::string_view method) {
  if (!tracing::TraceProvider::getInstance().isEnabled()) {
    return std::nullopt;
  }
  return std::optional<tracing::ScopedSpan>(std::in_place, kTracerName,
                                            fmt::format("vxDAQServer.{}()", method));
}

// A buffer view of an object held for a call that reads its memory without the interpreter lock: while a view
// is held its exporter keeps the memory where it is (an array refuses to be resized, a bytearray to grow), the
// contract Python's own socket sends rely on when they send from a buffer without the lock. An object without
// the buffer protocol (a str, whose UTF-8 form never changes) is held by the caller's reference alone. Made
// and released with the interpreter lock.
class HeldBuffer {
 public:
  explicit HeldBuffer(py::handle object) {
    if (!PyObject_CheckBuffer(object.ptr())) return;
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    held_ = true;
  }
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  HeldBuffer(const HeldBuffer&) = delete;
  HeldBuffer& operator=(const HeldBuffer&) = delete;

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// One set per alternative: `Transactional` adds to the open transaction, otherwise a plain set.
template <bool Transactional>
struct SessionSetVisitor {
  ApiSession& session;

  void operator()(const PathValue<std::wstring>& v) const {
    const std::string text = wideToUtf8(v.value);
    if constexpr (Transactional) session.setStringT(v.path, text); else session.setString(v.path, text);
  }
  void operator()(const PathValue<double>& v) const {
    if constexpr (Transactional) session.setDoubleT(v.path, v.value); else session.setDouble(v.path, v.value);
  }
  void operator()(const PathValue<std::complex<double>>& v) const {
    if constexpr (Transactional) session.setComplexT(v.path, v.value); else session.setComplex(v.path, v.value);
  }
  void operator()(const PathValue<int64_t>& v) const {
    if constexpr (Transactional) session.setIntT(v.path, v.value); else session.setInt(v.path, v.value);
  }
  void operator()(const PathValue<VXVectorRef>& v) const {
    if constexpr (Transactional) {
      session.setVectorT(v.path, v.value.data, v.value.elementType, v.value.count);
    } else {
      session.setVector(v.path, v.value.data, v.value.elementType, v.value.count);
    }
  }
};
using SetVisitor = SessionSetVisitor<false>;
using TransactionalSetVisitor = SessionSetVisitor<true>;

const std::string& pathOf(const AnyPathValue& value) {
  return std::visit([](const auto& v) -> const std::string& { return v.path; }, value);
}

// True when the path names a node whose set resets its device. A path without a node below the device level
// is refused before anything is sent.
bool isDeviceResetPath(const std::string& path) {
  std::string normalized = path;
  normalizePath(normalized);
  if (normalized.size() < 2) throwGeneralError("Illegal path '" + path + "'.");
  const std::string device = extractDeviceName(normalized);
  const std::string remainder = normalized.substr(1 + device.size());
  for (const auto reset : kDeviceResetPaths) {
    if (remainder == reset) return true;
  }
  return false;
}

// Sets the values as one transaction, or a lone device-reset value as a plain set. A failing set discards the
// transaction before the error propagates, so the next transaction never carries its values.
void doSet(PyDaqServer& server, const std::vector<AnyPathValue>& values) {
  ApiSession& session = server.session();
  auto span = serverSpan("set");
  bool reset = false;
  for (const auto& value : values) {
    if (isDeviceResetPath(pathOf(value))) {
      reset = true;
      break;
    }
  }
  if (reset && values.size() > 1) {
    throw py::value_error("Nodes that trigger a device reset may not be set within a transaction. ");
  }
  if (reset) {
    withSession(*server.sharedSession(), [&] { std::visit(SetVisitor{session}, values.front()); });
    return;
  }
  withSession(*server.sharedSession(), [&] {
    session.beginTransaction();
    try {
      for (const auto& value : values) std::visit(TransactionalSetVisitor{session}, value);
    } catch (...) {
      // Ending the transaction is the one way the session offers to close it; errors of that end are
      // secondary to the set's own.
      try {
        session.endTransaction();
      } catch (...) {
      }
      throw;
    }
    session.endTransaction();
  });
}

std::vector<std::string> pathsOf(py::handle path) {
  std::vector<std::string> paths;
  applyToPaths(path, [&](py::handle element) {
    auto text = pyTryCast<std::string>(element);
    if (!text) return false;
    paths.push_back(std::move(*text));
    return true;
  });
  return paths;
}

py::list textList(const std::vector<std::string>& texts) {
  py::list list;
  for (const auto& text : texts) list.append(PyData(text).object());
  return list;
}

logging::Severity severityOf(int severity) {
  return static_cast<logging::Severity>(severity);
}

}  // namespace server_detail

// ---- the server object ----

PyDaqServer::PyDaqServer(const std::string& host, uint16_t port)
    : session_(std::make_shared<PySession>()), alive_(std::make_shared<PyDaqServerAlive>()) {
  auto span = server_detail::serverSpan("__init__");
  warnDeprecated(server_detail::kApiLevelWarning);
  init(host, port, VX_API_LEVEL6, false);
}

PyDaqServer::PyDaqServer(const std::string& host, uint16_t port, uint64_t apiLevel, bool allowVersionMismatch)
    : session_(std::make_shared<PySession>()), alive_(std::make_shared<PyDaqServerAlive>()) {
  auto span = server_detail::serverSpan("__init__");
  init(host, port, apiLevel, allowVersionMismatch);
}

void PyDaqServer::init(const std::string& host, uint16_t port, uint64_t apiLevel, bool allowVersionMismatch) {
  const SessionConfig config(ReportStreamingError::report,
                             allowVersionMismatch ? OnKestroVersionMismatch::accept : OnKestroVersionMismatch::raise,
                             KvtVectorParsing::off);
  withSession(*session_, [&] { session_->api.init(host, port, config, static_cast<VXAPIVersion_enum>(apiLevel), ""); });
}

PyDaqServer::~PyDaqServer() {
  alive_->kill();
  alive_.reset();
  // Ending the session joins module threads and closes sockets; other Python threads run meanwhile, except
  // while the interpreter shuts down, when the lock stays with this thread.
  withoutGil([&] { session_.reset(); });
}

void PyDaqServer::initLogsOnce() {
  if (!logsInitialised_) logsInitialised_ = initLogs("vxPython");
}

// ---- shared helpers ----

namespace server_detail {

// The mark of the calling thread: the address of a variable of its own.
const void* callingThreadMark() noexcept {
  thread_local const char mark = 0;
  return &mark;
}

// The longest slice of a lending wait for a while after it lent the session (kLentWindow): a caller that calls
// again soon waits that long at most, not a whole slice.
constexpr std::chrono::milliseconds kSliceWhileLent{2};
constexpr std::chrono::milliseconds kLentWindow{100};

constexpr const char* kCallInsideCall =
    "A signal handler's call to the data server was refused: it came while this thread's own call to the server "
    "was under way, which cannot go on before the handler returns. Note in the handler what is to be done, and "
    "do it once the interrupted call has ended.";

}  // namespace server_detail

thread_local SessionCalls::SuspendedTurn* SessionCalls::suspendedTurns_ = nullptr;

SessionCalls::SuspendedTurn::SuspendedTurn(SessionCalls& calls, Waiter* waiter) noexcept
    : calls(calls), waiter(waiter), outer(suspendedTurns_) {
  suspendedTurns_ = this;
}

SessionCalls::SuspendedTurn::~SuspendedTurn() {
  suspendedTurns_ = outer;
}

SessionCalls::SuspendedTurn* SessionCalls::ownTurn() const noexcept {
  for (SuspendedTurn* turn = suspendedTurns_; turn != nullptr; turn = turn->outer) {
    if (&turn->calls == this) return turn;
  }
  return nullptr;
}

bool SessionCalls::heldHere() const noexcept {
  return holder_.load(std::memory_order_relaxed) == server_detail::callingThreadMark();
}

void SessionCalls::markHeld() noexcept {
  holder_.store(server_detail::callingThreadMark(), std::memory_order_relaxed);
}

// Every change of the state that involves the queue is made under the mutex. Outside it a caller only takes
// a free session (free to taken) and lets go of one nobody waits for (taken to free). A caller that joins the
// queue first marks the session taken-queued, so the caller that lets it go finds that way closed and hands
// the session on under the mutex; the session is never free while anybody is queued, so nobody overtakes the
// queue.
bool SessionCalls::tryTake() noexcept {
  int expected = kFree;
  if (!state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
    return false;
  }
  markHeld();
  return true;
}

bool SessionCalls::takeOrQueue(Waiter& me) {
  int seen = state_.load(std::memory_order_relaxed);
  while (true) {
    if (seen == kFree) {
      if (state_.compare_exchange_weak(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
        markHeld();
        return true;
      }
    } else if (seen == kTaken) {
      if (state_.compare_exchange_weak(seen, kTakenQueued, std::memory_order_relaxed)) break;
    } else {
      break;
    }
  }
  queue_.push_back(&me);
  return false;
}

void SessionCalls::leaveQueue(Waiter& me) noexcept {
  queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
  // The caller in its call lets go the quick way again.
  if (queue_.empty()) state_.store(kTaken, std::memory_order_relaxed);
}

void SessionCalls::handOn() noexcept {
  if (queue_.empty()) {
    state_.store(kFree, std::memory_order_release);
    return;
  }
  Waiter& next = *queue_.front();
  queue_.pop_front();
  if (queue_.empty()) state_.store(kTaken, std::memory_order_relaxed);
  next.granted = true;
  // Under the mutex: the waiter cannot leave (and take its condition with it) before it is woken.
  next.woken.notify_one();
}

void SessionCalls::release() noexcept {
  holder_.store(nullptr, std::memory_order_relaxed);
  handOn();
}

std::exception_ptr SessionCalls::awaitSettled(std::unique_lock<std::mutex>& lock, Waiter& waiter, bool interruptible,
                                              std::chrono::milliseconds timeout, bool ownWaiter) {
  const auto settled = [&waiter] { return waiter.granted || waiter.failure; };
  if (!interruptible) {
    waiter.woken.wait_for(lock, timeout, settled);
    return nullptr;
  }
  while (!waiter.woken.wait_for(lock, threading::kInterruptionSlice, settled)) {
    // The waiter stays queued while the check runs without the mutex; a call of a signal handler takes its
    // turn meanwhile.
    std::optional<SuspendedTurn> turn;
    if (ownWaiter) turn.emplace(*this, &waiter);
    if (std::exception_ptr interrupted = threading::interruptionPointUnlocked(lock)) return interrupted;
  }
  return nullptr;
}

bool SessionCalls::waitForTurn(std::unique_lock<std::mutex>& lock, Waiter& me, bool interruptible,
                               std::chrono::milliseconds timeout) {
  if (const std::exception_ptr interrupted = awaitSettled(lock, me, interruptible, timeout, true)) {
    if (me.granted) {
      release();
    } else if (!me.failure) {
      leaveQueue(me);
    }
    std::rethrow_exception(interrupted);
  }
  if (me.failure) {
    // Whoever ended the wait took the caller out of the queue.
    if (interruptible) std::rethrow_exception(me.failure);
    return false;
  }
  if (!me.granted) {
    leaveQueue(me);
    return false;
  }
  markHeld();
  return true;
}

bool SessionCalls::waitForOwnTurn(std::unique_lock<std::mutex>& lock, Waiter& waiter, bool interruptible,
                                  std::chrono::milliseconds timeout) {
  // An interrupted handler's call leaves the turn to the thread's waiter, which stays queued.
  if (const std::exception_ptr interrupted = awaitSettled(lock, waiter, interruptible, timeout, false)) {
    std::rethrow_exception(interrupted);
  }
  if (waiter.failure) {
    if (interruptible) std::rethrow_exception(waiter.failure);
    return false;
  }
  return waiter.granted;
}

SessionCalls::Reentry SessionCalls::reenter(std::unique_lock<std::mutex>& lock, bool interruptible,
                                            std::chrono::milliseconds timeout) {
  SuspendedTurn* turn = ownTurn();
  if (turn == nullptr && !heldHere()) return Reentry::none;
  // The thread's call is at work (no turn suspended at this point), or a handler's call is.
  if (turn == nullptr || turn->taken) {
    if (interruptible) throwGeneralError(server_detail::kCallInsideCall);
    return Reentry::refused;
  }
  if (turn->waiter != nullptr && !waitForOwnTurn(lock, *turn->waiter, interruptible, timeout)) {
    return Reentry::refused;
  }
  turn->taken = true;
  ++borrows_;
  markHeld();
  return Reentry::taken;
}

void SessionCalls::lock() {
  if (tryTake()) return;
  std::unique_lock lock(mutex_);
  if (reenter(lock, true, {}) == Reentry::taken) return;
  Waiter me;
  if (takeOrQueue(me)) return;
  waitForTurn(lock, me, true, {});
}

bool SessionCalls::try_lock_for(std::chrono::milliseconds timeout) {
  if (tryTake()) return true;
  std::unique_lock lock(mutex_);
  if (const Reentry reentry = reenter(lock, false, timeout); reentry != Reentry::none) {
    return reentry == Reentry::taken;
  }
  Waiter me;
  if (takeOrQueue(me)) return true;
  return waitForTurn(lock, me, false, timeout);
}

void SessionCalls::unlock() noexcept {
  if (borrows_ != 0) {
    // A signal handler's call gives the turn back to its thread.
    --borrows_;
    for (SuspendedTurn* turn = suspendedTurns_; turn != nullptr; turn = turn->outer) {
      if (&turn->calls == this && turn->taken) {
        turn->taken = false;
        break;
      }
    }
    return;
  }
  holder_.store(nullptr, std::memory_order_relaxed);
  int expected = kTaken;
  if (state_.compare_exchange_strong(expected, kFree, std::memory_order_release, std::memory_order_relaxed)) return;
  const std::lock_guard lock(mutex_);
  handOn();
}

void SessionCalls::lockEndingOthers(const std::function<std::exception_ptr()>& makeError,
                                    const std::function<void()>& endCurrent) {
  std::unique_lock lock(mutex_);
  SuspendedTurn* turn = ownTurn();
  if (turn != nullptr ? turn->taken : heldHere()) throwGeneralError(server_detail::kCallInsideCall);
  std::deque<Waiter*> kept;
  for (Waiter* waiter : queue_) {
    if (waiter->endsOthers) {
      kept.push_back(waiter);
    } else if (waiter->lent) {
      // Its call is under way: it ends once it has the session again, as the call in progress does.
      if (!waiter->endedCall) waiter->endedCall = makeError();
      kept.push_back(waiter);
    } else {
      // An exception object of its own: the waiters rethrow theirs on their own threads at once.
      waiter->failure = makeError();
      waiter->woken.notify_one();
    }
  }
  queue_ = std::move(kept);
  // A signal handler's disconnect, while its thread's call holds the session idle, lent it, or waits to end
  // the others itself: it takes the thread's turn, and the thread's call ends after it.
  if (turn != nullptr && turn->waiter == nullptr) {
    if (queue_.empty()) state_.store(kTaken, std::memory_order_relaxed);
    turn->endedCall = makeError();
    turn->taken = true;
    ++borrows_;
    return;
  }
  if (turn != nullptr && std::find(queue_.begin(), queue_.end(), turn->waiter) != queue_.end()) {
    lock.unlock();
    endCurrent();
    lock.lock();
    waitForOwnTurn(lock, *turn->waiter, true, {});
    turn->taken = true;
    ++borrows_;
    markHeld();
    return;
  }
  Waiter me;
  me.endsOthers = true;
  me.makeError = &makeError;
  if (takeOrQueue(me)) return;
  lock.unlock();
  endCurrent();
  lock.lock();
  waitForTurn(lock, me, true, {});
}

std::chrono::milliseconds SessionCalls::lendIdle(bool& held) {
  const auto now = std::chrono::steady_clock::now();
  if (borrows_ == 0 && state_.load(std::memory_order_relaxed) == kTakenQueued) {
    std::unique_lock lock(mutex_);
    for (const Waiter* waiter : queue_) {
      // A disconnect waits for the session: this call ends now, as the calls it ends.
      if (waiter->endsOthers) std::rethrow_exception((*waiter->makeError)());
    }
    if (!queue_.empty()) {
      Waiter me;
      me.lent = true;
      queue_.push_back(&me);
      release();
      held = false;
      waitForTurn(lock, me, true, {});
      held = true;
      lastLent_ = std::chrono::steady_clock::now();
      if (me.endedCall) std::rethrow_exception(me.endedCall);
    }
  }
  checkIdle();
  return now - lastLent_ < server_detail::kLentWindow ? server_detail::kSliceWhileLent
                                                      : threading::kInterruptionSlice;
}

void SessionCalls::checkIdle() {
  // The check with the session idle in this thread's hands: a call of a signal handler takes it meanwhile.
  const SuspendedTurn idle(*this, nullptr);
  threading::interruptionPoint();
  if (idle.endedCall) std::rethrow_exception(idle.endedCall);
}

LendingTurn::LendingTurn(SessionCalls& calls) : calls_(calls) {
  calls_.lock();
  keptSince_ = std::chrono::steady_clock::now();
  lending_.emplace(*this);
}

LendingTurn::~LendingTurn() {
  lending_.reset();
  if (held_) calls_.unlock();
}

std::chrono::milliseconds LendingTurn::lend() {
  const std::chrono::milliseconds slice = calls_.lendIdle(held_);
  keptSince_ = std::chrono::steady_clock::now();
  return slice;
}

void LendingTurn::lendWhenKeptLong() {
  if (std::chrono::steady_clock::now() - keptSince_ >= threading::kInterruptionSlice) {
    lend();
  } else {
    calls_.checkIdle();
  }
}

std::unique_lock<SessionCalls> lockSessionCalls(PySession& session) { return std::unique_lock(session.calls); }

constexpr const char* kEndedByDisconnect = "The call was ended: disconnect() closed the connection to the data server.";

// A disconnect does not queue behind the other threads' calls: those waiting for the session end with the
// error a call of a closed connection raises, the one in progress is interrupted underneath (its connection
// fails it), and the disconnect then runs as the session's only caller. The session is interrupted first, so
// that every call the disconnect ends (a poll that had lent the session among them) finds it ended by its own
// client, not lost by the server.
void disconnectNow(PySession& session) {
  session.api.interrupt();
  session.calls.lockEndingOthers([] { return std::make_exception_ptr(ApiConnectionException(kEndedByDisconnect)); },
                                 [&session] { session.api.interrupt(); });
  const std::unique_lock lock(session.calls, std::adopt_lock);
  session.api.disconnect();
}

const NodePath& LastNodePath::of(std::string_view text) {
  if (!path_ || path_->string() != text) path_.emplace(std::string(text));
  return *path_;
}

uint32_t handleListNodesFlags(uint32_t flags, const py::dict& kwargs, uint32_t accepted) {
  std::vector<std::pair<std::string, bool>> entries;
  for (const auto& [key, value] : kwargs) entries.emplace_back(py::cast<std::string>(key), py::cast<bool>(value));
  for (const auto& [key, value] : entries) {
    if (key == "all" && value) flags = 0;
  }
  for (const auto& [key, value] : entries) {
    if (key == "all") continue;
    const server_detail::ListFlagName* found = nullptr;
    for (const auto& name : server_detail::kListFlagNames) {
      if (key == name.key && name.bit != 0) found = &name;
    }
    if (found == nullptr || (found->bit & accepted) == 0) {
      throw py::type_error("got an unexpected flag '" + key + "'");
    }
    flags = value ? (flags | found->bit) : (flags & ~found->bit);
  }
  return flags;
}

uint32_t listingFlags(const py::args& args, const py::kwargs& kwargs, uint32_t defaultFlags, uint32_t accepted,
                      const char* method, const char* argumentWord) {
  if (args.size() > 1) {
    throw py::type_error(fmt::format("{}() takes 1 optional positional {} but more were given", method, argumentWord));
  }
  const uint32_t flags = args.empty() ? defaultFlags : integerArgument<uint32_t>(args[0], "flags");
  return handleListNodesFlags(flags, kwargs, accepted);
}

void warnDeprecated(const char* message) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning, message, 1) != 0) throw py::error_already_set();
}

void printText(const std::string& text) {
  py::print(PyData(text).object());
}

// ---- registration ----

namespace server_detail {

void defConnection(py::class_<PyDaqServer>& cls) {
  cls.def(
         "connect", [](PyDaqServer& s) { withSession(*s.sharedSession(), [&] { s.session().connect(); }); },
         "Connects to the data server again, with the host, port and API level given at construction.")
      .def(
          "disconnect", [](PyDaqServer& s) { withoutGil([&] { disconnectNow(*s.sharedSession()); }); },
          "Closes the connection to the data server; calls of other threads in progress or waiting for the "
          "session end at once with a ConnectionError.")
      .def_property_readonly(
          "host", [](PyDaqServer& s) { return s.session().host(); }, "The host name of the data server (str).")
      .def_property_readonly(
          "port", [](PyDaqServer& s) { return s.session().port(); }, "The port of the data server (int).")
      .def_property_readonly(
          "api_level", [](PyDaqServer& s) { return static_cast<uint32_t>(s.session().connectionApiLevel()); },
          "The API level of the connection (int).")
      .def(
          "getConnectionAPILevel",
          [](PyDaqServer& s) { return static_cast<uint32_t>(s.session().connectionApiLevel()); },
          "Returns the API level of the connection (int).")
      .def(
          "revision", [](PyDaqServer&) { return ApiSession::revision(); },
          "Returns the revision of this API (int).")
      .def(
          "version", [](PyDaqServer&) { return ApiSession::version(); }, "Returns the version of this API (str).")
      .def("__repr__",
           [](PyDaqServer& s) {
             // A server object whose connection is gone still shows where it was connected.
             std::string level = "?";
             try {
               level = std::to_string(static_cast<uint32_t>(s.session().connectionApiLevel()));
             } catch (const std::exception&) {
             }
             return fmt::format("<vxDAQServer {}:{} api_level {}>", s.session().host(), s.session().port(), level);
           },
           "The host, port and API level of the connection: <vxDAQServer 127.0.0.1:8004 api_level 6>.")
      .def_property("_debug", &PyDaqServer::debugEnabled, &PyDaqServer::setDebugEnabled,
                    "Adds debug information to the node data that polls and gets return (bool).");
}

void defLogs(py::class_<PyDaqServer>& cls) {
  cls.def(
         "setDebugLevel",
         [](PyDaqServer& s, SeverityArg severity, const std::string& sink) {
           s.initLogsOnce();
           if (sink.empty()) {
             logging::setLogLevel(severityOf(severity), logging::LogSink::all);
             return;
           }
           const auto found = FromStringConverter<logging::LogSink>::fromString(sink);
           if (!found) throwGeneralError(fmt::format("Illegal sink: '{}'", sink));
           logging::setLogLevel(severityOf(severity), *found);
         },
         py::arg("severity"), py::arg("sink") = "",
         "Sets the log level of one sink (\"Console\", \"File\", ...) or, without a sink, of all sinks; "
         "severity: trace 0, debug 1, info 2, status 3, warning 4, error 5, fatal 6.")
      .def(
          "setDebugLevelConsole",
          [](PyDaqServer& s, SeverityArg severity) {
            s.initLogsOnce();
            logging::setLogLevelConsole(severityOf(severity));
          },
          py::arg("severity"), "Sets the log level of the console sink.")
      .def(
          "setDebugLevelFile",
          [](PyDaqServer& s, SeverityArg severity) {
            s.initLogsOnce();
            logging::setLogLevelFile(severityOf(severity));
          },
          py::arg("severity"), "Sets the log level of the file sink.")
      .def(
          "setSyslogServer",
          [](PyDaqServer& s, const std::string& host, Port port) {
            s.initLogsOnce();
            withoutGil([&] { logging::setSyslogServer(host, port); });
          },
          py::arg("host"), py::arg("port"), "Sends the logs to a syslog server at host and port.")
      .def(
          "setDebugLogpath", [](PyDaqServer&, const std::string& path) { logging::setLogPathApplication(path); },
          py::arg("path"), "Sets the folder of the log files.")
      .def(
          "getDebugLogpath", [](PyDaqServer&) { return logging::getLogPathApplication(); },
          "Returns the folder of the log files (str).")
      .def(
          "writeDebugLog",
          [](PyDaqServer&, SeverityArg severity, const std::string& message) {
            ApiSession::writeDebugLog(severityOf(severity), message);
          },
          py::arg("severity"), py::arg("message"), "Writes message to the logs with the given severity.")
      .def(
          "logOn",
          [](PyDaqServer& s, FlagsArg flags, const std::string& filename, LogStyleArg style) {
            withSession(*s.sharedSession(), [&] {
              s.session().enableLogging(static_cast<LogFlags>(flags.value), filename,
                                        static_cast<LogStyle>(style.value));
            });
          },
          py::arg("flags"), py::arg("filename"), py::arg("style") = LogStyleArg{2},
          "Records the API commands that flags select (LOG_* values) in the command log filename; style 0 "
          "Telnet, 1 Matlab, 2 Python, 3 DotNet, 4 Toolkit.")
      .def(
          "logOff",
          [](PyDaqServer& s) { withSession(*s.sharedSession(), [&] { s.session().disableLogging(); }); },
          "Stops the command log.");
}

void defDevices(py::class_<PyDaqServer>& cls) {
  cls.def(
         "update", [](PyDaqServer& s) { withSession(*s.sharedSession(), [&] { s.session().update(); }); },
         "Asks the data server to look for devices again.")
      .def(
          "connectDevice",
          [](PyDaqServer& s, const std::string& dev, const std::string& interface, const std::string& params) {
            auto span = serverSpan("connectDevice");
            withSession(*s.sharedSession(), [&] { s.session().connectDevice(dev, interface, params); });
          },
          py::arg("dev"), py::arg("interface"), py::arg("params") = "",
          "Connects the data server to the device dev over interface (such as \"1GbE\" or \"USB\").")
      .def(
          "disconnectDevice",
          [](PyDaqServer& s, const std::string& dev) { withSession(*s.sharedSession(), [&] { s.session().disconnectDevice(dev); }); },
          py::arg("dev"), "Disconnects the data server from the device dev.")
      .def(
          "echoDevice", [](PyDaqServer& s, const std::string& dev) { withSession(*s.sharedSession(), [&] { s.session().echoDevice(dev); }); },
          py::arg("dev"), "Sends an echo command to the device dev and waits for its answer.")
      .def("sync",
           [](PyDaqServer& s) {
             auto span = serverSpan("sync");
             withSession(*s.sharedSession(), [&] { s.session().sync(); });
           },
           "Waits until every setting sent before has reached the devices and their data reaches this session.")
      .def("flush",
           [](PyDaqServer& s) {
             auto span = serverSpan("flush");
             withSession(*s.sharedSession(), [&] { s.session().sync(); });
           },
           "The same as sync.")
      .def(
          "programRT",
          [](PyDaqServer& s, const std::string& dev, const std::string& filename) {
            withSession(*s.sharedSession(), [&] { s.session().programRt(dev, filename); });
          },
          py::arg("dev"), py::arg("filename"), "Programs the real-time processor of the device dev with filename.");
}

// The get of one typed getter: span, the session call without the interpreter lock (the path made or taken
// from the last get under the session's lock), the result converted with the lock.
template <typename Get, typename Convert>
auto typedGet(PyDaqServer& server, const char* spanName, std::string_view path) {
  auto span = serverSpan(spanName);
  PySession& session = *server.sharedSession();
  auto value = withSession(session, [&] { return Get{}(session.api, session.lastGetPath.of(path)); });
  return Convert{}(std::move(value));
}

// The entry that Python calls for a typed getter. A script's loop of gets spent a good share of each get in
// the binding library's generic call (its overload machinery, argument vectors, a look-up of the class per
// call, and a bound method object made per call, as its functions are no method descriptors): this entry, a
// method descriptor, takes the common call itself, one positional str on a made server object. Any other call
// (a keyword, another type, another count, a str without UTF-8 form, an object whose native part was never
// made) goes to the binding's own function of the getter, so that its conversions and messages stay as they
// are. Failures are translated as the binding translates them.
template <typename Get, typename Convert>
struct FastGetter {
  static inline const char* spanName = nullptr;
  static inline const py::detail::type_info* serverType = nullptr;
  // The binding's function of the getter, alive as long as the process.
  static inline PyObject* general = nullptr;

  static PyDaqServer* nativeServer(PyObject* self) {
    auto* instance = reinterpret_cast<py::detail::instance*>(self);
    const py::detail::value_and_holder held = instance->get_value_and_holder(serverType, false);
    if (!held || !held.holder_constructed()) return nullptr;
    return static_cast<PyDaqServer*>(held.value_ptr());
  }

  static PyObject* callGeneral(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    const Py_ssize_t total = count + (keywords != nullptr ? PyTuple_GET_SIZE(keywords) : 0);
    std::vector<PyObject*> withSelf(static_cast<size_t>(total) + 1);
    withSelf[0] = self;
    if (total > 0) std::memcpy(withSelf.data() + 1, args, static_cast<size_t>(total) * sizeof(PyObject*));
    return PyObject_Vectorcall(general, withSelf.data(), static_cast<size_t>(count) + 1, keywords);
  }

  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t count, PyObject* keywords) {
    if (count != 1 || keywords != nullptr || !PyUnicode_Check(args[0])) {
      return callGeneral(self, args, count, keywords);
    }
    PyDaqServer* server = nativeServer(self);
    Py_ssize_t size = 0;
    const char* text = server != nullptr ? PyUnicode_AsUTF8AndSize(args[0], &size) : nullptr;
    if (text == nullptr) {
      PyErr_Clear();
      return callGeneral(self, args, count, keywords);
    }
    try {
      auto result =
          typedGet<Get, Convert>(*server, spanName, std::string_view(text, static_cast<size_t>(size)));
      if constexpr (std::is_base_of_v<py::handle, decltype(result)>) {
        return result.release().ptr();
      } else {
        return py::cast(std::move(result)).release().ptr();
      }
    } catch (py::error_already_set& e) {
      e.restore();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      if (!py::detail::apply_exception_translators(
              py::detail::get_local_internals().registered_exception_translators) &&
          !py::detail::apply_exception_translators(
              py::detail::get_internals().registered_exception_translators)) {
        PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
      }
    }
    return nullptr;
  }
};

// A typed getter: the binding's function, then the fast entry in its place (FastGetter), with the same name
// and documentation.
template <typename Get, typename Convert>
void defGetter(py::class_<PyDaqServer>& cls, const char* name, const char* spanName, Get, Convert,
               const char* doc) {
  using Fast = FastGetter<Get, Convert>;
  cls.def(
      name,
      [spanName](PyDaqServer& s, const std::string& path) {
        return typedGet<Get, Convert>(s, spanName, path);
      },
      py::arg("path"), doc);
  py::object general = cls.attr("__dict__")[name];
  // The walk over the class's attributes does not see it once the fast entry holds its place.
  nameArgumentsInTypeErrorsOf(general);
  Fast::spanName = spanName;
  Fast::serverType = py::detail::get_type_info(typeid(PyDaqServer));
  Fast::general = general.release().ptr();
  // The definition and its text are kept as long as the class: the descriptor points to them.
  const py::object generalDoc = py::getattr(py::handle(Fast::general), "__doc__");
  auto* method =
      new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Fast::call)),
                      METH_FASTCALL | METH_KEYWORDS,
                      generalDoc.is_none() ? nullptr : strdup(py::cast<std::string>(generalDoc).c_str())};
  py::object descriptor = py::reinterpret_steal<py::object>(
      PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), method));
  if (!descriptor) throw py::error_already_set();
  py::setattr(cls, name, descriptor);
}

void defTypedGets(py::class_<PyDaqServer>& cls) {
  const auto same = [](auto value) { return value; };
  const auto text = [](const std::string& value) { return PyData(value).object(); };
  const auto data = [](const auto& value) { return PyData(value).object(); };
  defGetter(
      cls, "getDouble", "getDouble", [](ApiSession& a, const NodePath& p) { return a.getDouble(p); }, same,
      "Gets the value of a double node (float).");
  defGetter(
      cls, "getComplex", "getComplex", [](ApiSession& a, const NodePath& p) { return a.getComplex(p); }, same,
      "Gets the value of a complex node (complex).");
  defGetter(
      cls, "getInt", "getInt", [](ApiSession& a, const NodePath& p) { return a.getInt(p); }, same,
      "Gets the value of an integer node (int).");
  defGetter(
      cls, "getByte", "getByte",
      [](ApiSession& a, const NodePath& p) {
        const auto bytes = a.getByte(p);
        return std::string(bytes.begin(), bytes.end());
      },
      text, "Gets the value of a byte node, as a str.");
  defGetter(
      cls, "getString", "getString", [](ApiSession& a, const NodePath& p) { return a.getString(p); }, text,
      "Gets the value of a string node (str).");
  defGetter(
      cls, "getStringUnicode", "getString", [](ApiSession& a, const NodePath& p) { return a.getString(p); },
      text, "Gets the value of a string node (str); the same as getString.");
  defGetter(
      cls, "getSample", "getSample", [](ApiSession& a, const NodePath& p) { return a.getSample(p); }, data,
      "Gets one demodulator sample (dict).");
  defGetter(
      cls, "getDIO", "getDIO", [](ApiSession& a, const NodePath& p) { return a.getDioSample(p); }, data,
      "Gets one digital I/O sample (dict).");
  defGetter(
      cls, "getAuxInSample", "getAuxInSample",
      [](ApiSession& a, const NodePath& p) { return a.getAuxInSample(p); }, data,
      "Gets one auxiliary input sample (dict).");
  cls.def(
         "getAsEvent",
         [](PyDaqServer& s, const std::string& path, GroupId group) {
           auto span = serverSpan("getAsEvent");
           withSession(*s.sharedSession(), [&] { s.session().getAsEvent(path, SubscriptionGroupId(group)); });
         },
         py::arg("path"), py::arg("group_id") = GroupId{1},
         "Asks the server for the current value of the nodes at path, delivered to a later poll of the group.")
      .def(
          "asyncGetAsEvent",
          [](PyDaqServer& s, const std::string& path, GroupId group) {
            withSession(*s.sharedSession(), [&] { s.session().asyncGetAsEvent(path, SubscriptionGroupId(group)); });
          },
          py::arg("path"), py::arg("group_id") = GroupId{1},
          "The same as getAsEvent, without waiting for the server to accept the request.");
}

// The node a set addresses (below).
NodeKindLookup nodeKinds(PyDaqServer& s);

// The value of the typed set `call` of `object` on the node at `path`: an object the set does not take (None, a
// str, a float for setInt) raises errors.TypeError naming the node as set does, NaN and an integer beyond int64
// errors.ValueError.
template <typename Value>
Value typedSetValue(PyDaqServer& s, const std::string& path, py::handle object, std::string_view call) {
  if constexpr (std::is_same_v<Value, int64_t>) {
    if (const std::optional<int64_t> value = pyTryInt64(object, "value")) return *value;
  } else if (!object.is_none() && PyUnicode_Check(object.ptr()) == 0 && PyBytes_Check(object.ptr()) == 0) {
    if (const std::optional<Value> value = pyTryCast<Value>(object)) {
      refuseNaN(*value, path);
      return *value;
    }
  }
  raiseTypeRefusal(unfitValueText(path, object, nodeKinds(s), call));
}

// The text of a text set (setString, setByte): an object other than a str or bytes raises errors.TypeError as
// typedSetValue does.
std::string textSetValue(PyDaqServer& s, const std::string& path, py::handle object, std::string_view call) {
  if (!object.is_none()) {
    if (std::optional<std::string> text = pyTryCast<std::string>(object)) return *std::move(text);
  }
  raiseTypeRefusal(unfitValueText(path, object, nodeKinds(s), call));
}

// A typed setter of a `Value` (double, int64_t or a complex).
template <typename Value, typename Set>
void defSetter(py::class_<PyDaqServer>& cls, const char* name, const char* doc, Set set, bool traced = true) {
  cls.def(
      name,
      [name, set, traced](PyDaqServer& s, const std::string& path, py::object object) {
        std::optional<tracing::ScopedSpan> span;
        if (traced) span.emplace(kTracerName, fmt::format("vxDAQServer.{}()", name));
        const Value value = typedSetValue<Value>(s, path, object, name);
        return withSession(*s.sharedSession(), [&] { return set(s.session(), path, value); });
      },
      py::arg("path"), py::arg("value"), doc);
}

// A text setter: the value is converted inside the span.
template <typename Set>
void defTextSetter(py::class_<PyDaqServer>& cls, const char* name, const char* doc, Set set, bool traced = true) {
  cls.def(
      name,
      [name, set, traced](PyDaqServer& s, const std::string& path, py::object value) {
        std::optional<tracing::ScopedSpan> span;
        if (traced) span.emplace(kTracerName, fmt::format("vxDAQServer.{}()", name));
        const std::string text = textSetValue(s, path, value, name);
        withSession(*s.sharedSession(), [&] { set(s.session(), path, text); });
      },
      py::arg("path"), py::arg("value"), doc);
}

void defTypedSets(py::class_<PyDaqServer>& cls) {
  using Path = const std::string&;
  defSetter<double>(cls, "setDouble", "Sets a double node.",
                    [](ApiSession& a, Path p, double v) { a.setDouble(p, v); });
  defSetter<std::complex<double>>(cls, "setComplex", "Sets a complex node.",
                                  [](ApiSession& a, Path p, std::complex<double> v) { a.setComplex(p, v); });
  defSetter<int64_t>(cls, "setInt", "Sets an integer node.",
                     [](ApiSession& a, Path p, int64_t v) { a.setInt(p, v); });
  defSetter<double>(cls, "syncSetDouble",
                    "Sets a double node and waits for the device; returns the value the device reports back.",
                    [](ApiSession& a, Path p, double v) { return a.syncSetDouble(p, v); });
  defSetter<int64_t>(cls, "syncSetInt",
                     "Sets an integer node and waits for the device; returns the value the device reports back.",
                     [](ApiSession& a, Path p, int64_t v) { return a.syncSetInt(p, v); });
  defSetter<double>(
      cls, "asyncSetDouble", "Sets a double node without waiting for the server to accept it.",
      [](ApiSession& a, Path p, double v) { a.asyncSetDouble(p, v); }, false);
  defSetter<int64_t>(
      cls, "asyncSetInt", "Sets an integer node without waiting for the server to accept it.",
      [](ApiSession& a, Path p, int64_t v) { a.asyncSetInt(p, v); }, false);
  defTextSetter(cls, "setString", "Sets a string node.",
                [](ApiSession& a, Path p, const std::string& v) { a.setString(p, v); });
  defTextSetter(cls, "syncSetString", "Sets a string node and waits for the device.",
                [](ApiSession& a, Path p, const std::string& v) { a.syncSetString(p, v); });
  defTextSetter(
      cls, "asyncSetString", "Sets a string node without waiting for the server to accept it.",
      [](ApiSession& a, Path p, const std::string& v) { a.asyncSetString(p, v); }, false);
  cls.def(
         "setByte",
         [](PyDaqServer& s, const std::string& path, py::object value) {
           auto span = serverSpan("setByte");
           const std::string text = textSetValue(s, path, value, "setByte");
           const std::vector<unsigned char> bytes(text.begin(), text.end());
           withSession(*s.sharedSession(), [&] { s.session().setByte(path, bytes); });
         },
         py::arg("path"), py::arg("value"), "Sets a byte node from bytes, bytearray or str (as UTF-8).")
      .def(
          "setVector",
          [](PyDaqServer& s, const std::string& path, py::object value) {
            auto span = serverSpan("setVector");
            // Sent from where the object holds it, without the interpreter lock, as every waiting call (and as
            // Python's own socket sends do): `value` holds the object for the call and `held` its memory. A
            // value of another type, or a node of another type, is refused naming the set that takes it.
            const VXVectorRef ref = vectorToSet(path, value, nodeKinds(s));
            const HeldBuffer held(value);
            explainRefusedType(
                PathValue<VXVectorRef>{path, ref}, value, nodeKinds(s),
                [&] {
                  withSession(*s.sharedSession(),
                              [&] { s.session().setVector(path, ref.data, ref.elementType, ref.count); });
                },
                "setVector");
          },
          py::arg("path"), py::arg("value"),
          "Sets a vector node from a one-dimensional numpy array, bytes or a str (its UTF-8 form).\n"
          "Vectors travel with one element type per width and no sign, over both protocols: a signed\n"
          "integer array goes as the unsigned integers of its width, bit for bit, and a get reads it back\n"
          "as uint8, uint16, uint32 or uint64 (an int16 array [-3, -1] as uint16 [65533, 65535];\n"
          ".view(numpy.int16) gives the values back). Floats and complex numbers come back in their own\n"
          "type, bytes as uint8 and a str as a str.");
}

// The node a set addresses, looked up only for the refusal of a value it does not take.
NodeKindLookup nodeKinds(PyDaqServer& s) {
  return [&s](const std::string& path) {
    return nodeKindFromListing(withSession(*s.sharedSession(), [&] { return s.session().listNodesJson(path, 0).string(); }));
  };
}

// Refuses NaN among the values of a set, before anything is sent: a node that takes a number takes no NaN.
void refuseNaNs(const std::vector<AnyPathValue>& values) {
  for (const AnyPathValue& value : values) {
    if (const auto* number = std::get_if<PathValue<double>>(&value)) refuseNaN(number->value, number->path);
    if (const auto* number = std::get_if<PathValue<std::complex<double>>>(&value)) {
      refuseNaN(number->value, number->path);
    }
  }
}

void defGenericSets(py::class_<PyDaqServer>& cls) {
  cls.def(
         "set",
         [](PyDaqServer& s, py::object items) {
           const auto values = pyArrayToPathValues(items, nodeKinds(s));
           refuseNaNs(values);
           explainRefusedTypes(items, values, nodeKinds(s), [&] { doSet(s, values); });
         },
         py::arg("items"), "Sets several nodes from a list of (path, value) pairs, in one transaction.")
      .def(
          "set",
          [](PyDaqServer& s, const std::string& path, py::object value) {
            std::vector<AnyPathValue> values;
            values.push_back(pyObjectToPathValue(path, value, nodeKinds(s)));
            refuseNaNs(values);
            explainRefusedType(values.front(), value, nodeKinds(s), [&] { doSet(s, values); });
          },
          py::arg("path"), py::arg("value"), "Sets one node; the value's type selects the typed set.")
      .def(
          "setDeprecated",
          [](PyDaqServer& s, py::object items) {
            auto span = serverSpan("set");
            const auto values = pyArrayToPathValues(items);
            refuseNaNs(values);
            withSession(*s.sharedSession(), [&] {
              for (const auto& value : values) std::visit(SetVisitor{s.session()}, value);
            });
          },
          py::arg("items"), "Sets several nodes from a list of (path, value) pairs, one by one, without a transaction.");
}

void defSubscriptions(py::class_<PyDaqServer>& cls) {
  cls.def(
         "subscribe",
         [](PyDaqServer& s, py::object path, GroupId group) {
           auto span = serverSpan("subscribe");
           applyToPaths(path, [&](py::handle element) {
             auto text = pyTryCast<std::string>(element);
             if (!text) return false;
             withSession(*s.sharedSession(), [&] { s.session().subscribe(SubscriptionGroupId(group), *text); });
             return true;
           });
         },
         py::arg("path"), py::arg("group_id") = GroupId{1},
         "Subscribes to one node path or a list of paths (wildcards allowed); polls of the group return their data.")
      .def(
          "unsubscribe",
          [](PyDaqServer& s, py::object path) {
            auto span = serverSpan("unsubscribe");
            applyToPaths(path, [&](py::handle element) {
              auto text = pyTryCast<std::string>(element);
              if (!text) return false;
              withSession(*s.sharedSession(), [&] { s.session().unsubscribe(*text); });
              return true;
            });
          },
          py::arg("path"), "Unsubscribes from one node path or a list of paths (wildcards allowed).")
      .def("createSubscriptionGroup",
           [](PyDaqServer& s) {
             auto span = serverSpan("createSubscriptionGroup");
             return withSession(*s.sharedSession(), [&] { return s.session().createSubscriptionGroup().value(); });
           },
           "Creates a subscription group and returns its id (int).")
      .def(
          "deleteSubscriptionGroup",
          [](PyDaqServer& s, GroupId group) {
            auto span = serverSpan("deleteSubscriptionGroup");
            withSession(*s.sharedSession(), [&] { s.session().deleteSubscriptionGroup(SubscriptionGroupId(group)); });
          },
          py::arg("group_id"), "Deletes a subscription group and its subscriptions.");
}

void defPolls(py::class_<PyDaqServer>& cls) {
  cls.def(
         "pollEvent",
         [](PyDaqServer& s, EventTimeoutMs timeoutMs) {
           auto node = withLendingSession(*s.sharedSession(),
                                          [&] { return s.session().pollEvent(std::chrono::milliseconds(timeoutMs)); });
           py::dict result;
           if (node && !node->empty()) {
             const std::string name = node->name();
             result[PyData(name).object()] = PyData(std::move(node), s.debugEnabled()).object();
           }
           return result;
         },
         py::arg("timeout_ms"), kPollEventDoc)
      .def(
          "poll",
          [](PyDaqServer& s, double seconds, PollTimeoutMs timeoutMs, FlagsArg flags, bool flat, GroupId group) {
            auto span = serverSpan("poll");
            if (!(seconds >= 0.0) || seconds > kMaxRecordingSeconds) {
              raiseValueRefusal(fmt::format("Illegal duration: recording_time_s must be from 0 to {} s, got {}.",
                                            kMaxRecordingSeconds, seconds));
            }
            checkPollFlags(flags);
            CoreNodeTree tree = withLendingSession(*s.sharedSession(), [&] {
              return s.session().poll(SubscriptionGroupId(group), seconds, std::chrono::milliseconds(timeoutMs),
                                      flags);
            });
            return PyData(std::move(tree), flat, s.debugEnabled()).object();
          },
          py::arg("recording_time_s"), py::arg("timeout_ms"), py::arg("flags") = FlagsArg{0},
          py::arg("flat") = false, py::arg("group_id") = GroupId{1}, kPollDoc)
      .def(
          "get",
          [](PyDaqServer& s, const std::string& paths, py::args args, py::kwargs kwargs) {
            auto span = serverSpan("get");
            bool flat = false;
            uint32_t flags = kSettingsOnly;
            if (args.size() > 2) {
              throw py::type_error("get() takes from 1 to 2 optional positional arguments but more were given");
            }
            if (!args.empty()) {
              if (!PyBool_Check(args[0].ptr())) {
                throw py::type_error("first optional positional argument of get() must be boolean");
              }
              flat = args[0].cast<bool>();
            }
            if (args.size() > 1) flags = integerArgument<uint32_t>(args[1], "flags");
            py::dict keywords(kwargs);
            if (keywords.contains("flat")) {
              flat = keywords["flat"].cast<bool>();
              PyDict_DelItemString(keywords.ptr(), "flat");
            }
            flags = handleListNodesFlags(flags, keywords, ~0u);
            auto nodes = withSession(*s.sharedSession(), [&] { return s.session().getNodes(paths, flags); });
            return PyData(std::move(nodes), flat, s.debugEnabled()).object();
          },
          py::arg("paths"),
          "Gets the values of the nodes at paths (wildcards allowed) as a flat or nested dictionary; the optional "
          "positional arguments are flat and flags, keyword flags as for listNodes.")
      .def(
          "getList",
          [](PyDaqServer& s, const std::string& path, uint32_t flags) {
            warnDeprecated("getList(...) is deprecated in favor of get(...)");
            auto nodes = withSession(*s.sharedSession(), [&] { return s.session().getNodes(path, flags); });
            py::list result;
            for (auto& node : nodes) {
              py::list pair;
              pair.append(PyData(node->name()).object());
              pair.append(PythonVisitor(*node, s.debugEnabled()).result());
              result.append(pair);
            }
            return result;
          },
          py::arg("path"), py::arg("flags") = kSettingsOnly,
          "Deprecated: use get. Gets the nodes at path as a list of [path, data] pairs.");
}

void defListings(py::class_<PyDaqServer>& cls) {
  cls.def(
         "listNodes",
         [](PyDaqServer& s, const std::string& path, py::args args, py::kwargs kwargs) {
           auto span = serverSpan("listNodes");
           const uint32_t flags = listingFlags(args, kwargs, 0x2, ~0u, "listNodes", "argument");
           return textList(withSession(*s.sharedSession(), [&] { return s.session().listNodes(path, flags); }));
         },
         py::arg("path"),
         "The node paths that match path, as a list of str; flags as one positional value or keyword flags.\n"
         "Without a positional value the flags start from vxListEnum.absolute, and keyword flags add to it:\n"
         "listNodes(path, settingsonly=True) gives absolute paths. A positional value replaces that default:\n"
         "listNodes(path, vxListEnum.settingsonly) gives the paths relative to the path's fixed part\n"
         "('enable' for '/dev1234/demods/0/enable'); vxListEnum.settingsonly | vxListEnum.absolute gives them\n"
         "absolute.")
      .def(
          "listNodesJSON",
          [](PyDaqServer& s, const std::string& path, py::args args, py::kwargs kwargs) {
            auto span = serverSpan("listNodesJSON");
            const uint32_t flags = listingFlags(args, kwargs, 0x0, ~0x7u, "listNodesJSON", "argument");
            const JsonString json = withSession(*s.sharedSession(), [&] { return s.session().listNodesJson(path, flags); });
            return PyData(json.string()).object();
          },
          py::arg("path"),
          "The nodes that match path, with their descriptions, as JSON text; flags as for listNodes.")
      .def(
          "help",
          [](PyDaqServer& s, const std::string& path) {
            printText(withSession(*s.sharedSession(), [&] { return s.session().nodeHelp(path); }));
          },
          py::arg("path"), "Prints a description of the nodes that match path.");
}

}  // namespace server_detail

py::class_<PyDaqServer> registerDaqServer(py::module_& module) {
  py::class_<PyDaqServer> cls(module, "vxDAQServer", "Connects to an Oxmira data server.");
  using server_detail::ApiLevel;
  using server_detail::Port;
  cls.def(py::init([](const std::string& host, Port port) { return std::make_unique<PyDaqServer>(host, port); }),
          py::arg("host"), py::arg("port"), "Deprecated: connects with API level 6; give the API level.")
      .def(py::init([](const std::string& host, Port port, ApiLevel apiLevel, bool allowVersionMismatch) {
             server_detail::checkApiLevel(host, port, apiLevel);
             return std::make_unique<PyDaqServer>(host, port, apiLevel, allowVersionMismatch);
           }),
           py::arg("host"), py::arg("port"), py::arg("api_level"), py::arg("allow_version_mismatch") = false,
           "Connects to the data server at host and port (0 to 65535) with the given API level (0, 1, 4, 5 "
           "or 6; at level 0 an NX4-family server is spoken to at level 0 and any other at level 1, and the "
           "modules run at level 1); allow_version_mismatch accepts a server of another version. A level no "
           "data server takes (2, 3, 7 and above), or one the server does not take (4 to 6 on an NX4-family "
           "server), raises CoreError \"Unsupported API level for specified server on host ...\".");
  server_detail::defConnection(cls);
  server_detail::defLogs(cls);
  server_detail::defDevices(cls);
  server_detail::defTypedGets(cls);
  server_detail::defTypedSets(cls);
  server_detail::defGenericSets(cls);
  server_detail::defSubscriptions(cls);
  server_detail::defPolls(cls);
  server_detail::defListings(cls);
  return cls;
}

}  // namespace oxmira::python
