#include "utils/kj/kj_io_context_thread.h"

#include <fmt/format.h>

#include <linux/futex.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include <capnp/common.h>
#include <kj/timer.h>

#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "utils/kj/task_sets.h"

namespace oxmira::kj_asio {

namespace {

thread_local ThreadLocalExecutionContext* threadContext = nullptr;

}  // namespace

// ---- cross-thread calls --------------------------------------------------------------------
//
// Work from other threads waits in the loop's call queue, guarded by an
// ordinary mutex, and an eventfd wakes the loop. After it took or settled a
// call, the loop watches its queue a short while before it sleeps; a caller
// that finds it watching skips the eventfd. The loop starts each piece of
// work in its own task set; the outcome goes back through a completion of the
// caller's kind. When the loop ends, the queue is closed: queued work and later
// calls are refused, and ending the task set breaks the work still pending,
// all with DISCONNECTED. (kj's own cross-thread executor of this version can
// leave a blocked caller waiting for ever when the loop ends while that
// caller's work is still pending, and hands results over behind a mutex that
// thread checkers cannot see.)

namespace detail {

// Lets a sibling hyper-thread run while this one waits on a word of memory.
inline void relaxWhileLooking() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// How a caller learns the outcome of its work. Used on the loop's thread.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void succeed() noexcept = 0;
  // Only the first outcome counts.
  virtual void fail(kj::Exception&& exception) noexcept = 0;
};

// A watch pays for itself only while what it waits for comes within a few microseconds: then it saves a
// sleep and a wake-up (two system calls and a context switch on the critical path, some 5 µs on a virtual
// machine), while a longer watch costs a core for all its length. A request over the network (a loopback
// get takes 40 to 150 µs) is worth no watch at all. So by default each side watches for a multiple of the
// recent time of what it waits for, and only while that is this short; the recent time is a moving average
// kept by the loop, so a change of work shows within a few calls. A caller watches for twice that time. The
// loop watches for the recent time itself: what it waits for is a caller's next call, which often does not
// come at all, and a watch that outlasts the usual gap burns a core for nothing (over the broker road the
// longer watch cost a get a quarter more CPU, some 0.66 of its wall time instead of 0.52, and bought no
// latency). After it took calls, the loop watches only while calls follow each other closely: a blocked
// caller's next call comes only after its outcome, so a watch right after its call is taken buys nothing.
class AdaptiveWatch {
 public:
  // `margin`: the watch's length in recent times.
  explicit AdaptiveWatch(int margin) : m_margin(margin) {}

  static constexpr std::chrono::nanoseconds kLikelySoon = std::chrono::microseconds(8);
  // The least watch: a few looks catch an outcome that is already on its way.
  static constexpr std::chrono::nanoseconds kLeast = std::chrono::microseconds(1);

  // A fixed length (zero: no watch) replaces the judgement; nullopt returns to it.
  void fix(std::optional<std::chrono::nanoseconds> length) {
    m_fixed.store(length ? std::max<std::chrono::nanoseconds::rep>(length->count(), 0) : kAdaptive,
                  std::memory_order_relaxed);
  }
  // How long to watch now.
  std::chrono::nanoseconds length() const {
    const auto fixed = m_fixed.load(std::memory_order_relaxed);
    if (fixed != kAdaptive) {
      return std::chrono::nanoseconds(fixed);
    }
    const auto recent = std::chrono::nanoseconds(m_recent.load(std::memory_order_relaxed));
    if (recent > kLikelySoon) {
      return std::chrono::nanoseconds::zero();
    }
    return std::max(m_margin * recent, kLeast);
  }
  // One more time taken by what the watch waits for; longer ones count as a millisecond, so that one pause
  // of the caller's is forgotten after a few calls. Written by the loop's thread only.
  void note(std::chrono::nanoseconds taken) {
    const auto sample = std::clamp<std::chrono::nanoseconds::rep>(taken.count(), 0, 1'000'000);
    const auto recent = m_recent.load(std::memory_order_relaxed);
    m_recent.store(recent + (sample - recent) / 4, std::memory_order_relaxed);
  }

 private:
  static constexpr std::chrono::nanoseconds::rep kAdaptive = -1;
  const int m_margin;
  std::atomic<std::chrono::nanoseconds::rep> m_fixed{kAdaptive};
  std::atomic<std::chrono::nanoseconds::rep> m_recent{0};
};

class CallGate {
 public:
  using Clock = std::chrono::steady_clock;
  // How long the watching loop looks at its queue before its own events, timers and I/O get a turn.
  static constexpr std::chrono::nanoseconds kWatchSlice = std::chrono::microseconds(4);
  // How long calls may keep one watch going (a longer watch set keeps its length): then it pauses until the
  // loop has slept once, which gives work queued for the loop's last turn (kj's evalLast) its turn.
  static constexpr std::chrono::nanoseconds kLongestWatch = std::chrono::milliseconds(1);
  // How long the loop stays lent after the last blocked call.
  static constexpr std::chrono::nanoseconds kLendFor = std::chrono::milliseconds(2);
  // Lent only while blocked calls recently followed the end of the one before within this time.
  static constexpr std::chrono::nanoseconds kLendAfterGap = std::chrono::microseconds(200);
  // How long a caller waits for a loop that is about to be lent: about the time the loop's thread takes to
  // finish what a settled get left (the end of the call written, the reply let go).
  static constexpr std::chrono::nanoseconds kAwaitLending = std::chrono::microseconds(30);
  static_assert(std::is_same_v<Clock::duration, std::chrono::nanoseconds>, "lending counts the clock's ticks");

  explicit CallGate(std::string name)
      : m_name(std::move(name)), m_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (m_wake.get() < 0) {
      OXMIRA_THROW(Exception(std::string("Cannot create the wake-up descriptor of ") + m_name + ": " +
                             std::strerror(errno)));
    }
  }

  // Caller side: queues `work` and wakes the loop; refused with DISCONNECTED when the loop does not serve
  // calls. A loop that watches its queue is not woken: it stops watching only under the lock and with an
  // empty queue, so it either sees this call or the call sees it no longer watching. Otherwise only the
  // first call since the loop last looked at its queue wakes it, and that after the lock is let go: the
  // loop it wakes takes the lock at once, and would otherwise sleep again until the write returned. A
  // wake-up that arrives after the loop already took the call costs one empty look.
  // `blocked`: the caller waits for the outcome (its end counts for lending the loop). A loop lent to nobody is
  // taken back by its thread at once.
  void push(LoopWork work, std::shared_ptr<Completion> completion, bool blocked) {
    bool wake = false;
    const auto now = Clock::now();
    {
      std::lock_guard lock(m_lock);
      if (!m_open) {
        kj::throwFatalException(ended());
      }
      m_queue.push_back({kj::mv(work), std::move(completion), now, blocked});
      m_queued.store(true, std::memory_order_seq_cst);
      wake = !m_watching && !std::exchange(m_woken, true);
    }
    if (wake) {
      eventfd_write(m_wake.get(), 1);
    }
    if (const auto owner = m_owner.load(std::memory_order_seq_cst); owner == kLent || owner == kReturning) {
      wakeLoopThread();
    }
  }

  // Any thread: asks the loop to end. Remembered for a loop that has not started yet; delivered like a call,
  // so neither side needs kj's cross-thread promises (whose hand-over a thread checker cannot see).
  void requestStop() {
    {
      std::lock_guard lock(m_lock);
      if (std::exchange(m_stopRequested, true)) {
        return;
      }
      m_queued.store(true, std::memory_order_seq_cst);
      m_stopAsked.store(true, std::memory_order_seq_cst);
      m_woken = true;
    }
    // Whoever runs the loop now sees the stop in its next turn: a caller that runs the loop leaves it, and a
    // parked loop thread takes it back.
    eventfd_write(m_wake.get(), 1);
    wakeLoopThread();
  }

  // Loop thread: resolves once a stop is requested, while serve() runs.
  kj::Promise<void> whenStopRequested() {
    auto stop = kj::newPromiseAndFulfiller<void>();
    m_stopFulfiller = kj::mv(stop.fulfiller);
    return kj::mv(stop.promise);
  }

  // Loop thread: serves calls on the loop of `context`, starting their work in `tasks`, until close(). The
  // loop is lent only where the context can reach it.
  kj::Promise<void> serve(ThreadLocalExecutionContext& context, LoggingTaskSet& tasks) {
    auto& port = context.unixEventPort();
    m_tasks = &tasks;
    m_port = &port;
    m_loop = context.eventLoop();
    m_context = &context;
    servedGate = this;
    auto observer = kj::heap<kj::UnixEventPort::FdObserver>(port, m_wake.get(),
                                                            kj::UnixEventPort::FdObserver::OBSERVE_READ);
    {
      std::lock_guard lock(m_lock);
      m_open = true;
    }
    auto pumping = pump(*observer);
    return pumping.attach(kj::mv(observer));
  }

  // Loop thread: refuses further calls and fails the queued ones. The caller
  // then ends the task set, which breaks the work still pending.
  void close() noexcept {
    m_watch = nullptr;
    m_watchHold = nullptr;
    m_stopFulfiller = nullptr;
    std::vector<Call> refused;
    {
      std::lock_guard lock(m_lock);
      m_open = false;
      m_watching = false;
      m_queued.store(false, std::memory_order_relaxed);
      refused.swap(m_queue);
    }
    for (auto& call : refused) {
      call.completion->fail(ended());
    }
    // Calls a failed turn left unstarted; the started ones gave their completion away.
    for (auto& call : m_due) {
      if (call.completion) {
        call.completion->fail(ended());
      }
    }
    m_due.clear();
    m_tasks = nullptr;
    m_port = nullptr;
    m_loop = nullptr;
    m_context = nullptr;
    servedGate = nullptr;
  }

  kj::Exception ended() const {
    return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                         kj::str("The event loop of ", m_name.c_str(), " has ended."));
  }
  bool servedByThisThread() const { return servedGate == this; }

  // How long a blocked caller watches for its outcome before it sleeps: the recent time from hand-over to
  // outcome is what it waits for.
  std::chrono::nanoseconds callerWatch() const { return m_callerWatch.length(); }
  void setCallerWatch(std::optional<std::chrono::nanoseconds> watch) { m_callerWatch.fix(watch); }
  // The loop watches for the next call after it settled one, and for more calls after it took some; a fixed
  // length holds for both.
  void setLoopWatch(std::optional<std::chrono::nanoseconds> watch) {
    m_loopWatch.fix(watch);
    m_arrivalWatch.fix(watch);
  }
  void setLending(std::chrono::nanoseconds lendFor) {
    m_lendFor.store(std::max<std::chrono::nanoseconds::rep>(lendFor.count(), 0), std::memory_order_relaxed);
  }
  void setLendingGap(std::optional<std::chrono::nanoseconds> gap) {
    m_lendAfterGap.store(gap ? std::max<std::chrono::nanoseconds::rep>(gap->count(), 0) : kLendAfterGap.count(),
                         std::memory_order_relaxed);
  }

  // Caller side: a blocked call begins. The gap since the last blocked call ended joins the recent gaps (a
  // moving average, each gap counted as five lending gaps at most). A caller that works between its calls
  // soon averages above the lending gap, while one pause (a caller preempted on a busy machine) keeps the
  // loop from being lent for the next call only, not for the next dozen, each of them handed over.
  void noteBlockedCall() {
    const auto now = Clock::now().time_since_epoch().count();
    const auto most = std::min(m_lendAfterGap.load(std::memory_order_relaxed),
                               std::numeric_limits<Clock::rep>::max() / 5) * 5;
    const auto gap = std::clamp<Clock::rep>(now - m_lastBlockedEnd.load(std::memory_order_relaxed), 0, most);
    const auto recent = m_recentGap.load(std::memory_order_relaxed);
    m_recentGap.store(recent + (gap - recent) / 4, std::memory_order_relaxed);
    m_lastBlockedCall.store(now, std::memory_order_relaxed);
  }

  // ---- lending the loop to blocked callers
  //
  // A blocked caller's hand-over costs two sleeps and two wake-ups besides the call's own I/O: the loop's,
  // woken to take the call, and the caller's, woken with the outcome. On a virtual machine that is a quarter of
  // a loopback request's CPU time. So while blocked calls follow each other closely, the loop's thread parks
  // outside its loop when it has nothing to do and lends the loop to the next blocked caller, who starts its
  // work and runs the loop on its own thread until the outcome is there, sleeping in the loop's own wait while
  // the request is out. The loop's thread takes the loop back when no blocked call came for the lending time,
  // when a timer of the loop is due, when work of a caller that cannot run the loop is queued, when a stop is
  // asked for, and when a caller gives the loop back while other calls are still pending. Until then nobody
  // watches the loop's descriptors: what arrives unasked waits in the kernel's buffers for that long at most.
  // A caller whose thread has a kj loop of its own hands its work over as before.
  //
  // A caller gives the loop to its thread, not to the next caller, whenever the loop has to go on for others:
  // while a call handed over is pending (a poll waiting for what the server sends, or for the loss of its
  // connection), and while a call is queued that the caller's turns did not start. And the lending time counts
  // from the last time the loop ran out of work, not only from the last call: a call that settles before its
  // loop ran out looked at no descriptor and ran ahead of the work queued before it (kj runs the newest work
  // first), so callers whose calls settle at once again and again (gets that a lost connection refuses, polls
  // of what is already queued) would otherwise keep a lost connection unread, and its loss untold, for as long
  // as they follow each other.

  // Loop thread, with nothing to do: parks while the loop is lent, or waits for the loop's next event. A call
  // handed over to this thread and not yet settled keeps the loop here: nobody else would read what it waits
  // for (the reply of a request, a lost connection) until the lending ended.
  void idle(kj::UnixEventPort& port) {
    m_ranOut.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    if (m_loop != nullptr && m_pending == 0 && lendingPays()) {
      parkWhileLent(port);
      return;
    }
    m_lendingSoon.store(false, std::memory_order_relaxed);
    if (port.wait()) {
      port.wake();  // kj's own cross-thread wake-up, delivered by the next poll
    }
  }

  // Caller side, before it hands its work over: the loop's thread settled a blocked call (this caller's last
  // one, often) and is about to lend the loop once it ran out of the work that call left: the caller waits
  // for that a few microseconds rather than handing its call over. A caller that handed over while the loop's
  // thread finished would find that thread busy with its call instead of parked, and the next caller the same,
  // for as long as calls follow each other. True when the loop was lent meanwhile.
  bool awaitLending() const {
    if (!m_lendingSoon.load(std::memory_order_relaxed) || !mayRunTheLoop()) {
      return false;
    }
    const auto until = Clock::now() + kAwaitLending;
    do {
      for (int look = 0; look < 16; ++look) {
        if (m_owner.load(std::memory_order_relaxed) == kLent) {
          return true;
        }
        relaxWhileLooking();
      }
    } while (m_lendingSoon.load(std::memory_order_relaxed) && Clock::now() < until);
    return m_owner.load(std::memory_order_relaxed) == kLent;
  }

  // Caller side: runs `work` with the loop lent to this thread until `settled()` or a stop; false (and
  // `work` untouched) when the loop is not lent or this thread cannot run it: then the work is handed over.
  bool runLent(LoopWork& work, const std::shared_ptr<Completion>& completion) {
    if (m_owner.load(std::memory_order_relaxed) != kLent || !mayRunTheLoop()) {
      return false;
    }
    auto lent = kLent;
    if (!m_owner.compare_exchange_strong(lent, kCaller, std::memory_order_seq_cst)) {
      return false;
    }
    const auto* servedBefore = std::exchange(servedGate, this);
    threadContext = m_context;
    bool ranOut = false;  // a poll that ends unsettled ran every turn and looked at the descriptors
    KJ_DEFER({
      threadContext = nullptr;
      servedGate = servedBefore;
      giveBack(ranOut);
    });
    kj::Maybe<kj::WaitScope> scope;
    try {
      scope.emplace(*m_loop);
    } catch (const kj::Exception&) {
      hasLoopOfItsOwn = true;  // a kj loop not of ours: this thread always hands over
      return false;
    }
    KJ_IF_MAYBE (running, scope) {
      // Turns run until this call settled (other work the loop has then waits for the next caller or for the
      // loop's thread); I/O is waited for in the loop's own wait.
      auto settled = kj::newPromiseAndFulfiller<void>();
      start(kj::mv(work), completion, Clock::now(), true, kj::mv(settled.fulfiller));
      while (!m_stopAsked.load(std::memory_order_relaxed) && !settled.promise.poll(*running)) {
        ranOut = true;
        if (m_stopAsked.load(std::memory_order_relaxed)) {
          break;
        }
        if (m_port->wait()) {
          m_port->wake();
        }
      }
      // Nobody watches the queue of a lent loop: a watch a settled call started ends here.
      if (m_watching) {
        m_watch = nullptr;
        endWatch();
      }
    }
    return true;
  }


 private:
  struct Call {
    LoopWork work;
    std::shared_ptr<Completion> completion;
    Clock::time_point handedOver;
    bool blocked;
  };

  // Caller side: this thread has no kj loop of its own (which the lent loop's turns would find instead of
  // theirs), and the loop is not ending.
  bool mayRunTheLoop() const {
    return threadContext == nullptr && !hasLoopOfItsOwn && !m_stopAsked.load(std::memory_order_relaxed);
  }

  // Who runs the loop: its own thread, nobody (lent, the thread parked), a blocked caller, or nobody until its
  // thread took it back (returning: not lent to callers meanwhile).
  static constexpr std::uint32_t kLoopThread = 0;
  static constexpr std::uint32_t kLent = 1;
  static constexpr std::uint32_t kCaller = 2;
  static constexpr std::uint32_t kReturning = 3;

  // Lending pays while blocked calls come soon after the one before ended: then the caller would only have
  // handed its work to a loop that sat idle meanwhile. After a longer gap (a caller that works on what its
  // call brought, say on streamed samples), the loop's thread had better go on reading while the caller works.
  bool lendingPays() const {
    return Clock::now() < lentUntil() &&
           m_recentGap.load(std::memory_order_relaxed) < m_lendAfterGap.load(std::memory_order_relaxed) &&
           !m_stopAsked.load(std::memory_order_relaxed);
  }

  // Loop thread, which ran out of work: lends the loop and parks until it has it back.
  void parkWhileLent(kj::UnixEventPort& port) {
    m_timerDue.store(nextTimerDue(port), std::memory_order_relaxed);
    m_owner.store(kLent, std::memory_order_seq_cst);
    m_lendingSoon.store(false, std::memory_order_relaxed);
    for (;;) {
      const auto turn = m_parkTurn.load(std::memory_order_seq_cst);
      const auto now = Clock::now();
      const auto until = std::min(lentUntil(), Clock::time_point(Clock::duration(
                                                    m_timerDue.load(std::memory_order_relaxed))));
      const bool wanted = m_wakeLoopThread.exchange(false, std::memory_order_seq_cst) ||
                          m_queued.load(std::memory_order_seq_cst) || m_stopAsked.load(std::memory_order_seq_cst);
      if (wanted || now >= until) {
        if (takeBack()) {
          return;
        }
        // A caller runs the loop: it hands the loop back when its call settled.
        m_takeBackWanted.store(true, std::memory_order_seq_cst);
        if (takeBack()) {
          m_takeBackWanted.store(false, std::memory_order_relaxed);
          return;
        }
        sleepUntilWoken(turn, std::nullopt);
        continue;
      }
      sleepUntilWoken(turn, until - now);
    }
  }

  // When the loop's next timer is due (time_point::max without one). By the loop's owner.
  static Clock::rep nextTimerDue(kj::UnixEventPort& port) {
    KJ_IF_MAYBE (next, static_cast<kj::TimerImpl&>(port.getTimer()).nextEvent()) {
      const auto in = *next - kj::systemPreciseMonotonicClock().now();
      return (Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(in / kj::NANOSECONDS, 0)))
          .time_since_epoch()
          .count();
    }
    return Clock::time_point::max().time_since_epoch().count();
  }

  // The lending ends the lending time after the last blocked call, or after the loop last ran out of work.
  Clock::time_point lentUntil() const {
    const auto from = std::min(m_lastBlockedCall.load(std::memory_order_relaxed),
                               m_ranOut.load(std::memory_order_relaxed));
    return Clock::time_point(Clock::duration(from + m_lendFor.load(std::memory_order_relaxed)));
  }

  bool takeBack() {
    auto owner = m_owner.load(std::memory_order_seq_cst);
    while (owner == kLent || owner == kReturning) {
      if (m_owner.compare_exchange_weak(owner, kLoopThread, std::memory_order_seq_cst)) {
        return true;
      }
    }
    return false;
  }

  // Caller side: the loop is lent again, or returned to its thread when it has to go on for others (see
  // above); its thread takes it back at once then, and when it asked to. A call queued meanwhile was left to
  // the event descriptor, which this caller may have left unread: the queue is looked at after the loop is
  // lent again, and a caller that queues later sees it lent. A timer the caller's turns set that is due
  // before the lending ends moves the parked thread's wake-up.
  void giveBack(bool ranOut) {
    const bool othersPending = m_pending > 0;
    const auto now = Clock::now().time_since_epoch().count();
    m_lastBlockedCall.store(now, std::memory_order_relaxed);  // lent from now
    if (ranOut) {
      m_ranOut.store(now, std::memory_order_relaxed);
    }
    const auto timerDue = nextTimerDue(*m_port);
    const bool timerFirst = timerDue < lentUntil().time_since_epoch().count();
    m_timerDue.store(timerDue, std::memory_order_relaxed);
    const bool returned = othersPending;
    m_owner.store(returned ? kReturning : kLent, std::memory_order_seq_cst);
    const bool wanted = m_takeBackWanted.exchange(false, std::memory_order_seq_cst);
    if (returned || wanted || m_queued.load(std::memory_order_seq_cst)) {
      auto lent = kLent;
      (void)m_owner.compare_exchange_strong(lent, kReturning, std::memory_order_seq_cst);
      wakeLoopThread();
    } else if (timerFirst) {
      nudgeLoopThread();
    }
  }

  // Any thread: a parked loop thread takes the loop back.
  void wakeLoopThread() {
    m_wakeLoopThread.store(true, std::memory_order_seq_cst);
    nudgeLoopThread();
  }
  // Any thread: a parked loop thread looks again when to take the loop back.
  void nudgeLoopThread() {
    m_parkTurn.fetch_add(1, std::memory_order_seq_cst);
    if (m_owner.load(std::memory_order_seq_cst) != kLoopThread) {
      ::syscall(SYS_futex, &m_parkTurn, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
  }

  void sleepUntilWoken(std::uint32_t turn, std::optional<Clock::duration> atMost) {
    timespec limit{};
    if (atMost) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*atMost).count();
      limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    }
    ::syscall(SYS_futex, &m_parkTurn, FUTEX_WAIT_PRIVATE, turn, atMost ? &limit : nullptr, nullptr, 0);
  }

  // Starts what is queued, then waits for the next wake-up. The descriptor is
  // not emptied: its observer is edge-triggered, and every write to an event
  // descriptor is an edge of its own, so a read would cost a system call per
  // wake-up for nothing (its count cannot reach its limit of 2^64 - 2). The
  // two queues trade places and keep their storage, so a turn allocates none.
  kj::Promise<void> pump(kj::UnixEventPort::FdObserver& observer) {
    {
      std::lock_guard lock(m_lock);
      m_woken = false;
      takeQueued();
    }
    startDue();
    return observer.whenBecomesReadable().then([this, &observer] { return pump(observer); });
  }

  // Under the lock. The first call handed over since the loop last settled one tells how soon callers
  // follow an outcome with their next call.
  void takeQueued() {
    if (m_lastSettled && !m_queue.empty()) {
      m_loopWatch.note(m_queue.front().handedOver - *m_lastSettled);
      m_lastSettled.reset();
    }
    // The gaps between hand-overs tell whether more calls are likely to follow the ones taken now.
    for (const Call& call : m_queue) {
      if (m_lastHandedOver) {
        m_arrivalWatch.note(call.handedOver - *m_lastHandedOver);
      }
      m_lastHandedOver = call.handedOver;
    }
    m_due.swap(m_queue);
    m_queued.store(false, std::memory_order_relaxed);
    m_stopDue = m_stopRequested;
  }

  void startDue() {
    if (m_stopDue) {
      KJ_IF_MAYBE (stop, m_stopFulfiller) {
        (*stop)->fulfill();
        m_stopFulfiller = nullptr;
      }
    }
    if (m_due.empty()) {
      return;
    }
    m_lendingSoon.store(false, std::memory_order_relaxed);
    for (auto& call : m_due) {
      start(kj::mv(call.work), std::move(call.completion), call.handedOver, call.blocked);
    }
    m_due.clear();
    watch(m_arrivalWatch.length());
  }

  // ---- the loop's watch
  //
  // The watch is a chain of slices, each queued behind everything else the loop has to do (kj's evalLast),
  // so it runs only on an otherwise idle loop. A slice looks at the queue with the pause instruction for
  // a few microseconds, then polls the loop's descriptors and timers without blocking: what became ready
  // is queued ahead of the next slice. A cross-thread wake-up of kj's own (another loop fulfilling a promise
  // of this one) is handed back to the loop by ending the watch, since only the loop's own wait delivers it.
  // Slices queued last go ahead of work queued last before them (kj runs such work newest first), so calls
  // that keep a watch going would hold that work back for ever: a watch ends after kLongestWatch, and the
  // next starts only once the loop has slept (a timer due at once fires in the loop's wait, after that work).

  // Loop thread: after a call settled, what it took tells callers how long to watch, and the loop watches
  // for the next call; not after a blocked call when the loop is to be lent, since that caller's next call
  // then runs the loop itself: a watch would keep the loop's thread from parking, and take that call and
  // every one after it as handed over for as long as they follow each other.
  void settled(Clock::time_point handedOver, bool blocked) {
    const auto now = Clock::now();
    m_callerWatch.note(now - handedOver);
    m_lastSettled = now;
    if (blocked && m_pending == 0 && m_loop != nullptr && lendingPays()) {
      m_lendingSoon.store(true, std::memory_order_relaxed);
      return;
    }
    watch(m_loopWatch.length());
  }

  // Loop thread: starts the watch, or moves its end, after a call was taken or settled.
  void watch(std::chrono::nanoseconds length) {
    if (length <= std::chrono::nanoseconds::zero() || m_port == nullptr || m_watchHeld) {
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    m_watchUntil = now + length;
    if (m_watching) {  // only this thread writes it: read without the lock
      m_watchUntil = std::min(m_watchUntil, m_watchEndsAtLatest);
      return;
    }
    m_watchEndsAtLatest = now + std::max(length, kLongestWatch);
    {
      std::lock_guard lock(m_lock);
      m_watching = true;
    }
    m_watch = kj::evalLast([this] { return watchSlice(); }).eagerlyEvaluate([this](kj::Exception&& e) {
      endWatch();
      logging::detail::LogRecord(logging::Severity::error)
          << "The call watch of " << m_name << " failed: " << e.getDescription().cStr();
    });
  }

  kj::Promise<void> watchSlice() {
    const auto start = std::chrono::steady_clock::now();
    if (start >= m_watchEndsAtLatest) {
      endWatch();
      holdWatchUntilTheLoopSlept();
      return kj::READY_NOW;
    }
    const auto sliceEnd = std::min(start + kWatchSlice, m_watchUntil);
    bool queued = m_queued.load(std::memory_order_relaxed);
    while (!queued) {
      for (int look = 0; look < 16 && !queued; ++look) {
        relaxWhileLooking();
        queued = m_queued.load(std::memory_order_relaxed);
      }
      if (!queued && std::chrono::steady_clock::now() >= sliceEnd) {
        break;
      }
    }
    if (queued || std::chrono::steady_clock::now() >= m_watchUntil) {
      std::lock_guard lock(m_lock);
      if (m_queued.load(std::memory_order_relaxed)) {
        takeQueued();
      } else if (std::chrono::steady_clock::now() >= m_watchUntil) {
        m_watching = false;  // from here on callers wake the loop
        if (m_watchUntil >= m_watchEndsAtLatest) {
          holdWatchUntilTheLoopSlept();
        }
        return kj::READY_NOW;
      }
    }
    startDue();  // moves the watch's end when it started calls that come close together
    if (m_port->poll()) {
      // A wake-up of kj's own that only the loop's wait delivers: hand it back and end the watch.
      m_port->wake();
      endWatch();
      return kj::READY_NOW;
    }
    return kj::evalLast([this] { return watchSlice(); });
  }

  void holdWatchUntilTheLoopSlept() {
    m_watchHeld = true;
    m_watchHold = m_port->getTimer()
                      .afterDelay(0 * kj::NANOSECONDS)
                      .then([this] { m_watchHeld = false; })
                      .eagerlyEvaluate([this](kj::Exception&&) { m_watchHeld = false; });
  }

  // Loop thread: ends the watch; a call queued meanwhile is taken as if it had woken the loop.
  void endWatch() {
    bool queued = false;
    {
      std::lock_guard lock(m_lock);
      m_watching = false;
      queued = m_queued.load(std::memory_order_relaxed) && !std::exchange(m_woken, true);
    }
    if (queued) {
      eventfd_write(m_wake.get(), 1);
    }
  }

  // Settles a call once: with its work's outcome, or with DISCONNECTED when
  // the work is dropped unfinished because the loop ends.
  class Outcome {
   public:
    Outcome(std::shared_ptr<Completion> completion, const CallGate& gate,
            kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> runner)
        : m_completion(std::move(completion)), m_gate(gate), m_runner(kj::mv(runner)) {}
    Outcome(const Outcome&) = delete;
    ~Outcome() {
      if (!m_settled) {
        m_completion->fail(m_gate.ended());
      }
    }
    void succeed() {
      m_settled = true;
      m_completion->succeed();
      tellRunner();
    }
    void fail(kj::Exception&& exception) {
      m_settled = true;
      m_completion->fail(kj::mv(exception));
      tellRunner();
    }

   private:
    void tellRunner() {
      KJ_IF_MAYBE (runner, m_runner) {
        (*runner)->fulfill();
      }
    }

    std::shared_ptr<Completion> m_completion;
    const CallGate& m_gate;
    kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> m_runner;
    bool m_settled = false;
  };

  // `runner`: the caller that runs the loop for this call, told when it settled; such a call neither watches
  // nor is watched for. `blocked`: a caller waits for the outcome.
  void start(LoopWork work, std::shared_ptr<Completion> completion, Clock::time_point handedOver, bool blocked,
             kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> runner = nullptr) {
    const bool driven = runner != nullptr;
    auto outcome = kj::heap<Outcome>(std::move(completion), *this, kj::mv(runner));
    auto& settle = *outcome;
    ++m_pending;
    // The end of a blocked call is noted before its caller learns the outcome and makes its next call.
    auto ending = [this, blocked] {
      --m_pending;
      if (blocked) {
        m_lastBlockedEnd.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      }
    };
    auto ended = [this, handedOver, driven, blocked] {
      if (!driven) settled(handedOver, blocked);
    };
    auto promise = kj::evalNow([&] { return work(); });
    m_tasks->fireAndForget(promise
                               .then(
                                   [&settle, ending, ended] {
                                     ending();
                                     settle.succeed();
                                     ended();
                                   },
                                   [&settle, ending, ended](kj::Exception&& e) {
                                     ending();
                                     settle.fail(kj::mv(e));
                                     ended();
                                   })
                               .attach(kj::mv(work), kj::mv(outcome)),
                           LoggingTaskSet::LastingName(m_taskName), logging::Severity::debug);
  }

  static thread_local const CallGate* servedGate;
  // A thread found to run a kj loop not of ours, which cannot run this one.
  static thread_local bool hasLoopOfItsOwn;

  const std::string m_name;
  const std::string m_taskName = "cross-thread call on " + m_name;
  kj::AutoCloseFd m_wake;
  std::mutex m_lock;
  bool m_open = false;
  bool m_woken = false;
  std::vector<Call> m_queue;
  std::vector<Call> m_due;  // loop thread only
  bool m_watching = false;  // the loop looks at the queue: callers need not wake it (written by the loop only)
  bool m_stopRequested = false;
  std::atomic<bool> m_queued{false};  // calls or a stop to take; set under the lock, read by the watch
  bool m_stopDue = false;             // loop thread only
  kj::Maybe<kj::Own<kj::PromiseFulfiller<void>>> m_stopFulfiller;  // loop thread only
  LoggingTaskSet* m_tasks = nullptr;                               // loop thread only
  kj::UnixEventPort* m_port = nullptr;                             // loop thread only
  std::chrono::steady_clock::time_point m_watchUntil;              // loop thread only
  std::chrono::steady_clock::time_point m_watchEndsAtLatest;       // loop thread only
  bool m_watchHeld = false;                                        // loop thread only
  kj::Maybe<kj::Promise<void>> m_watchHold;                        // loop thread only
  kj::Maybe<kj::Promise<void>> m_watch;                            // loop thread only
  std::optional<Clock::time_point> m_lastSettled;                   // loop thread only
  std::optional<Clock::time_point> m_lastHandedOver;                // loop thread only
  kj::EventLoop* m_loop = nullptr;                                   // loop owner only
  ThreadLocalExecutionContext* m_context = nullptr;                 // loop owner only
  int m_pending = 0;                                                // loop owner only: started, unsettled
  std::atomic<std::uint32_t> m_owner{kLoopThread};
  std::atomic<std::uint32_t> m_parkTurn{0};  // the parked loop thread's futex word
  std::atomic<bool> m_wakeLoopThread{false};
  std::atomic<bool> m_takeBackWanted{false};
  std::atomic<bool> m_lendingSoon{false};  // the loop's thread will lend the loop once it ran out of work
  std::atomic<bool> m_stopAsked{false};
  std::atomic<Clock::rep> m_timerDue{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> m_lastBlockedCall{Clock::time_point::min().time_since_epoch().count() / 2};
  std::atomic<Clock::rep> m_lastBlockedEnd{Clock::time_point::min().time_since_epoch().count() / 2};
  std::atomic<Clock::rep> m_ranOut{Clock::time_point::min().time_since_epoch().count() / 2};
  std::atomic<Clock::rep> m_recentGap{10'000'000};
  std::atomic<std::chrono::nanoseconds::rep> m_lendFor{kLendFor.count()};
  std::atomic<std::chrono::nanoseconds::rep> m_lendAfterGap{kLendAfterGap.count()};
  AdaptiveWatch m_callerWatch{2};
  // After a call settled: the time until the next call comes.
  AdaptiveWatch m_loopWatch{1};
  // After calls were taken: the time between hand-overs.
  AdaptiveWatch m_arrivalWatch{1};
};

thread_local const CallGate* CallGate::servedGate = nullptr;
thread_local bool CallGate::hasLoopOfItsOwn = false;

namespace {

// A blocked ordinary thread. The caller watches the outcome for a short while first: a quick reply is then
// picked up without the caller going to sleep and the loop waking it. Past that it parks on the state word,
// and only a parked caller costs the loop a wake-up call.
class SyncCompletion : public Completion {
 public:
  void succeed() noexcept override { settle(nullptr); }
  void fail(kj::Exception&& exception) noexcept override { settle(kj::mv(exception)); }

  // Blocks until settled, watching for at most `watch` before parking; a failure is rethrown as kj exception.
  void wait(std::chrono::nanoseconds watch) {
    if (!settledWithin(watch)) {
      auto expected = kPending;
      if (m_state.compare_exchange_strong(expected, kParked)) {
        sleepWhileParked();
      }
    }
    KJ_IF_MAYBE (failure, m_failure) {
      kj::throwFatalException(kj::mv(*failure));
    }
  }

 private:
  static constexpr std::uint32_t kPending = 0;
  static constexpr std::uint32_t kParked = 1;
  static constexpr std::uint32_t kSettled = 2;
  static constexpr std::chrono::nanoseconds kPausedLooking = std::chrono::microseconds(20);

  // The state word's futex, called directly: std::atomic's wait first spins and yields the processor a few
  // times, system calls that cost the caller more than the sleep itself once its watch has judged.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  void sleepWhileParked() {
    while (m_state.load(std::memory_order_acquire) == kParked) {
      ::syscall(SYS_futex, &m_state, FUTEX_WAIT_PRIVATE, kParked, nullptr, nullptr, 0);
    }
  }
  void wakeParked() { ::syscall(SYS_futex, &m_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

  // Looks with the pause instruction for a short watch; past kPausedLooking each look first yields the
  // processor, so that a loop thread queued on this one runs instead of waiting for a long watch to end.
  bool settledWithin(std::chrono::nanoseconds watch) const {
    if (m_state.load(std::memory_order_acquire) == kSettled) {
      return true;
    }
    if (watch <= std::chrono::nanoseconds::zero()) {
      return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + watch;
    const auto paused = start + std::min(watch, kPausedLooking);
    do {
      for (int look = 0; look < 16; ++look) {
        relaxWhileLooking();
        if (m_state.load(std::memory_order_acquire) == kSettled) {
          return true;
        }
      }
    } while (std::chrono::steady_clock::now() < paused);
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
      if (m_state.load(std::memory_order_acquire) == kSettled) {
        return true;
      }
    }
    return false;
  }

  // The outcome is written before the state says settled, which publishes it to the caller. The completion
  // outlives the call: the loop's side holds it too, so the wake-up may follow the caller's return.
  void settle(kj::Maybe<kj::Exception> failure) noexcept {
    if (m_claimed.exchange(true, std::memory_order_acq_rel)) {
      return;
    }
    m_failure = kj::mv(failure);
    if (m_state.exchange(kSettled) == kParked) {
      wakeParked();
    }
  }

  std::atomic<bool> m_claimed{false};
  std::atomic<std::uint32_t> m_state{kPending};
  kj::Maybe<kj::Exception> m_failure;
};

// A caller waiting on a kj loop of its own.
class AsyncCompletion : public Completion {
 public:
  explicit AsyncCompletion(kj::Own<kj::CrossThreadPromiseFulfiller<void>> fulfiller)
      : m_fulfiller(kj::mv(fulfiller)) {}
  void succeed() noexcept override {
    if ((*m_fulfiller)->isWaiting()) {
      (*m_fulfiller)->fulfill();
    }
  }
  void fail(kj::Exception&& exception) noexcept override {
    if ((*m_fulfiller)->isWaiting()) {
      (*m_fulfiller)->reject(kj::mv(exception));
    }
  }

 private:
  utils::DestructorCatcher<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> m_fulfiller;
};

}  // namespace
}  // namespace detail

std::shared_ptr<TerminatingErrorHandler> detail::newTerminatingExceptionHandler(const std::string& name) {
  return std::make_shared<TerminatingErrorHandler>(name);
}

Exception translate(const kj::Exception& exception) {
  return Exception(kj::make_error_code(exception.getType()), std::string(exception.getDescription().cStr()));
}

// ---- ThreadLocalExecutionContext ----------------------------------------------------------

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::getThreadLocal() {
  if (threadContext != nullptr) {
    return threadContext->addRef();
  }
  auto context = kj::refcounted<ThreadLocalExecutionContext>();
  threadContext = context.get();
  return context;
}

ThreadLocalExecutionContext::ThreadLocalExecutionContext() : m_context(kj::setupAsyncIo()) {}

ThreadLocalExecutionContext::~ThreadLocalExecutionContext() noexcept {
  try {
    m_context->waitScope.cancelAllDetached();
  } catch (...) {
    oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                         "ThreadLocalExecutionContext dtor", false);
  }
  threadContext = nullptr;
}

// kj of this version keeps the loop as the wait scope's first member and offers no other way to reach it. The
// shape is checked when compiled, and the loop found against the thread's executor when first asked.
kj::EventLoop* ThreadLocalExecutionContext::eventLoop() {
  struct WaitScopeOfThisVersion {
    kj::EventLoop* loop;
    unsigned busyPollInterval;
    void* fiber;
    const void* runningStacksPool;
  };
  if constexpr (CAPNP_VERSION_MAJOR != 0 || CAPNP_VERSION_MINOR != 9 ||
                sizeof(kj::WaitScope) != sizeof(WaitScopeOfThisVersion)) {
    return nullptr;
  } else {
    if (!m_loopChecked) {
      m_loopChecked = true;
      kj::EventLoop* loop = nullptr;
      std::memcpy(&loop, &m_context->waitScope, sizeof loop);
      if (loop != nullptr && &loop->getExecutor() == &kj::getCurrentThreadExecutor()) {
        m_loop = loop;
      }
    }
    return m_loop;
  }
}

kj::Network& ThreadLocalExecutionContext::network() {
  return m_context->provider->getNetwork();
}
kj::Timer& ThreadLocalExecutionContext::timer() {
  return m_context->provider->getTimer();
}
kj::UnixEventPort& ThreadLocalExecutionContext::unixEventPort() {
  return m_context->unixEventPort;
}
kj::Own<kj::AsyncIoStream> ThreadLocalExecutionContext::wrapSocketFd(kj::AutoCloseFd fd) {
  return m_context->lowLevelProvider->wrapSocketFd(kj::mv(fd), kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
}

// ---- ContextInterface / ExecutionContext --------------------------------------------------

KjIoContextThread::ContextInterface::ContextInterface(kj::Own<const kj::Executor> executor,
                                                      IoProvider* ioProvider,
                                                      std::shared_ptr<detail::CallGate> gate)
    : executor(kj::mv(executor)), ioProvider(ioProvider), gate(std::move(gate)) {}

KjIoContextThread::ContextInterface::ContextInterface(const ContextInterface& other)
    : executor((*other.executor)->addRef()), ioProvider(other.ioProvider), gate(other.gate) {}

void KjIoContextThread::ContextInterface::callSync(detail::LoopWork work) const {
  auto completion = std::make_shared<detail::SyncCompletion>();
  gate->noteBlockedCall();
  if (!gate->runLent(work, completion) && !(gate->awaitLending() && gate->runLent(work, completion))) {
    gate->push(kj::mv(work), completion, true);
  }
  completion->wait(gate->callerWatch());
}

kj::Promise<void> KjIoContextThread::ContextInterface::callAsync(detail::LoopWork work) const {
  auto outcome = kj::newPromiseAndCrossThreadFulfiller<void>();
  gate->push(kj::mv(work), std::make_shared<detail::AsyncCompletion>(kj::mv(outcome.fulfiller)), false);
  return kj::mv(outcome.promise);
}

bool KjIoContextThread::ContextInterface::isLoopThread() const {
  return gate->servedByThisThread();
}

KjIoContextThread::ExecutionContext::ExecutionContext(kj::Own<ThreadLocalExecutionContext> context)
    : m_context(kj::mv(context)), m_loop(kj::Maybe<kj::Promise<void>>(nullptr)) {}

void KjIoContextThread::ExecutionContext::setLoopPromise(kj::Promise<void>&& loop) {
  *m_loop = kj::mv(loop);
}

kj::Maybe<kj::Exception> KjIoContextThread::ExecutionContext::runOnce(detail::CallGate& gate) {
  KJ_IF_MAYBE (loop, *m_loop) {
    // The loop is polled rather than waited on, so that when it has nothing to do its thread can lend it to a
    // blocked caller. The end may come on that caller's thread: it is seen once the loop is back.
    auto outcome = loop->then([]() -> kj::Maybe<kj::Exception> { return nullptr; },
                              [](kj::Exception&& e) -> kj::Maybe<kj::Exception> { return kj::mv(e); });
    auto& scope = (*m_context)->waitScope();
    auto& port = (*m_context)->unixEventPort();
    while (!outcome.poll(scope)) {
      gate.idle(port);
    }
    return outcome.wait(scope);
  }
  return nullptr;
}

kj::Network& KjIoContextThread::ExecutionContext::network() {
  return (*m_context)->network();
}
kj::Timer& KjIoContextThread::ExecutionContext::timer() {
  return (*m_context)->timer();
}
kj::UnixEventPort& KjIoContextThread::ExecutionContext::unixEventPort() {
  return (*m_context)->unixEventPort();
}
kj::Own<kj::AsyncIoStream> KjIoContextThread::ExecutionContext::wrapSocketFd(kj::AutoCloseFd fd) {
  return (*m_context)->wrapSocketFd(kj::mv(fd));
}

// ---- KjIoContextThread ---------------------------------------------------------------------

KjIoContextThread::KjIoContextThread(bool throwOnLaunchFailure, std::string name, ExceptionHandler& handler)
    : Runnable(std::move(name), handler, std::chrono::milliseconds(10000)),
      m_throwOnLaunchFailure(throwOnLaunchFailure),
      m_gate(std::make_shared<detail::CallGate>(this->name())) {}

KjIoContextThread::KjIoContextThread(bool throwOnLaunchFailure, std::string name,
                                     std::shared_ptr<ExceptionHandler> handler)
    : Runnable(std::move(name), std::move(handler), std::chrono::milliseconds(10000)),
      m_throwOnLaunchFailure(throwOnLaunchFailure),
      m_gate(std::make_shared<detail::CallGate>(this->name())) {}

void KjIoContextThread::setCallerWatch(std::optional<std::chrono::nanoseconds> watch) {
  m_gate->setCallerWatch(watch);
}

void KjIoContextThread::setLoopWatch(std::optional<std::chrono::nanoseconds> watch) {
  m_gate->setLoopWatch(watch);
}

void KjIoContextThread::setLending(std::chrono::nanoseconds lendFor) {
  m_gate->setLending(lendFor);
}

void KjIoContextThread::setLendingGap(std::optional<std::chrono::nanoseconds> gap) {
  m_gate->setLendingGap(gap);
}

void KjIoContextThread::waitStartup() {
  (void)m_standaloneContext.get();
}

kj::Promise<void> KjIoContextThread::onStartup() {
  return m_kjContext.get().then([](ContextInterface&&) {});
}

void KjIoContextThread::requestStop() {
  Runnable::requestStop();
  m_gate->requestStop();
  m_standaloneContext.reject(Exception(name() + " is requested to stop."));
}

void KjIoContextThread::stop() {
  requestStop();
  Runnable::stop();
}

std::exception_ptr KjIoContextThread::failure() const {
  std::lock_guard lock(m_failureLock);
  return m_failure;
}

bool KjIoContextThread::hasFailed() const {
  return failure() != nullptr;
}

void KjIoContextThread::markFailed(std::exception_ptr failure) {
  failure = threadNeutral(std::move(failure));
  {
    std::lock_guard lock(m_failureLock);
    if (m_failure) {
      return;
    }
    m_failure = failure;
  }
  m_kjContext.reject(kj::Exception(
      kj::Exception::Type::FAILED, __FILE__, __LINE__,
      kj::str("Event loop thread ", name().c_str(), " failed: ", extractMessage(failure).c_str())));
  m_standaloneContext.reject(toException(failure));
  m_gate->requestStop();
}

KjIoContextThread::ContextInterface KjIoContextThread::contextForNonKjThread() {
  if (auto failed = failure()) {
    std::rethrow_exception(failed);
  }
  return m_standaloneContext.get();
}

kj::Promise<KjIoContextThread::ContextInterface> KjIoContextThread::contextForKjThread() {
  return m_kjContext.get();
}

IoProvider& KjIoContextThread::ioProvider() {
  return *contextForNonKjThread().ioProvider;
}
kj::Network& KjIoContextThread::network() {
  return ioProvider().network();
}
kj::Timer& KjIoContextThread::timer() {
  return ioProvider().timer();
}
kj::UnixEventPort& KjIoContextThread::unixEventPort() {
  return ioProvider().unixEventPort();
}
kj::Own<kj::AsyncIoStream> KjIoContextThread::wrapSocketFd(kj::AutoCloseFd fd) {
  return ioProvider().wrapSocketFd(kj::mv(fd));
}

kj::Promise<AnyMovable> KjIoContextThread::doLaunchIo(IoProvider&) {
  return AnyMovable();
}

KjIoContextThread::ContextInterface KjIoContextThread::publishedContext(IoProvider& provider) {
  return ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider, m_gate);
}

kj::Promise<AnyMovable> KjIoContextThread::launchIo(IoProvider& provider) {
  return doLaunchIo(provider)
      .then(
          [this, &provider](AnyMovable&& launched) -> kj::Promise<AnyMovable> {
            m_kjContext.set(publishedContext(provider));
            m_standaloneContext.set(publishedContext(provider));
            return kj::mv(launched);
          },
          [this](kj::Exception&& e) -> kj::Promise<AnyMovable> {
            m_kjContext.reject(kj::cp(e));
            m_standaloneContext.reject(translate(e));
            return kj::mv(e);
          })
      .eagerlyEvaluate(nullptr);
}

kj::Own<KjIoContextThread::ExecutionContext> KjIoContextThread::makeExecutionContext() {
  auto context = kj::heap<ExecutionContext>(ThreadLocalExecutionContext::getThreadLocal());
  auto launched = launchIo(*context);
  if (!m_throwOnLaunchFailure) {
    launched = launched.catch_([](kj::Exception&& e) {
      logging::detail::LogRecord(logging::Severity::debug)
          << "KjIoContextThread failed to launch the I/O service with the following exception, which will "
             "not be propagated further: "
          << e.getDescription().cStr();
      return AnyMovable();
    });
  }
  auto stopped = m_gate->whenStopRequested();
  context->setLoopPromise(launched.then(
      [stopped = kj::mv(stopped)](AnyMovable&& keep) mutable { return stopped.attach(kj::mv(keep)); }));
  return context;
}

kj::Maybe<kj::Exception> KjIoContextThread::runOnce() {
  auto context = makeExecutionContext();
  // The calls' task set ends before the loop: work still pending there breaks.
  LoggingTaskSet calls;
  calls.fireAndForget(m_gate->serve(context->threadContext(), calls), "calls from other threads on " + name(),
                      logging::Severity::error);
  KJ_DEFER(m_gate->close());
  return context->runOnce(*m_gate);
}

void KjIoContextThread::run() {
  KJ_IF_MAYBE (failure, runOnce()) {
    throwWithLocation(translate(*failure));
  }
}

// ---- spawning ------------------------------------------------------------------------------

SharedRunnable<KjIoContextThread> spawnKjThread(std::shared_ptr<KjIoContextThread> created) {
  auto thread = std::make_shared<UniqueRunnable<KjIoContextThread>>(std::move(created));
  (*thread)->start();
  (*thread)->waitStartup();
  return thread;
}

SharedRunnable<KjIoContextThread> spawnKjThread(const std::string& name, ExceptionHandler& handler) {
  return spawnKjThread(std::make_shared<KjIoContextThread>(true, name, handler));
}

SharedRunnable<KjIoContextThread> spawnKjThread(const std::string& name, kj::SourceLocation location) {
  auto handler = detail::newTerminatingExceptionHandler(fmt::format(
      "{} (spawned from {}:{}:{})", name, location.fileName, location.lineNumber, location.columnNumber));
  auto thread = std::make_shared<KjIoContextThread>(true, name, handler);
  handler->setFailureHook([weak = std::weak_ptr<KjIoContextThread>(thread)](std::exception_ptr failure) {
    if (auto failed = weak.lock()) {
      failed->markFailed(failure);
    }
  });
  return spawnKjThread(std::move(thread));
}

}  // namespace oxmira::kj_asio
