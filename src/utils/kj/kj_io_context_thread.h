#pragma once
// A runnable whose worker thread runs a kj event loop, and the ways other
// threads hand work to it.
//
//   auto thread = kj_asio::spawnKjThread("capnp_conn");   // started, loop published
//   (*thread)->executeSync([] { ... });                  // runs on the loop, caller blocks
//
// Ordinary threads block with executeSync(); threads with a kj loop of their
// own use executeAsync() and get a promise. The thread stops and is joined
// when the last SharedRunnable owner lets go. A failed launch of the I/O
// service rejects both kinds of waiting caller. When the loop ends, work
// still pending on it is dropped and its callers get a DISCONNECTED kj
// exception; calls after that end are refused the same way.

#include <kj/async-io.h>
#include <kj/source-location.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "errors/exception.h"
#include "threading/runnable.h"
#include "threading/unique_runnable.h"
#include "utils/kj/any_movable.h"
#include "utils/kj/cross_thread_value.h"
#include "utils/kj/destructor_catcher.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/hopefully.h"
#include "utils/kj/io_provider.h"
#include "utils/kj/standalone_promise.h"
#include "utils/kj/task_sets.h"

namespace oxmira::kj_asio {

namespace detail {
class CallGate;

// Work for the loop: what the caller handed over, as one promise-returning function.
using LoopWork = kj::Function<kj::Promise<void>()>;

// Work already in that form (an executor's type-erased call) is taken as it is: wrapping it once more would
// cost an allocation per call.
template <class F>
LoopWork asLoopWork(F&& f) {
  if constexpr (std::is_same_v<F, LoopWork>) {
    return kj::mv(f);
  } else {
    return [f = std::forward<F>(f)]() mutable -> kj::Promise<void> {
      if constexpr (std::is_void_v<std::invoke_result_t<decltype(f)&>>) {
        f();
        return kj::READY_NOW;
      } else {
        return f();
      }
    };
  }
}
}  // namespace detail

// The Exception for a kj exception: its type as code in the "kj" category, its description as message.
Exception translate(const kj::Exception& exception);

class KjIoContextThread : public Runnable, public IoProvider {
 public:
  // How other threads reach the running loop.
  struct ContextInterface {
    ContextInterface(kj::Own<const kj::Executor> executor, IoProvider* ioProvider,
                     std::shared_ptr<detail::CallGate> gate);
    // Copies take a further reference on the executor.
    ContextInterface(const ContextInterface& other);
    ContextInterface(ContextInterface&&) = default;
    ContextInterface& operator=(ContextInterface&&) = default;

    // Runs `work` on the loop and blocks until its promise settled; kj failures are rethrown.
    void callSync(detail::LoopWork work) const;
    // The same for a caller on a kj loop of its own.
    kj::Promise<void> callAsync(detail::LoopWork work) const;
    // True on the loop's own thread, where a blocking call would wait for itself.
    bool isLoopThread() const;

    utils::DestructorCatcher<kj::Own<const kj::Executor>> executor;
    IoProvider* ioProvider;
    std::shared_ptr<detail::CallGate> gate;
  };

  // The worker's thread-local context and its loop promise, alive while the loop runs.
  class ExecutionContext : public IoProvider {
   public:
    explicit ExecutionContext(kj::Own<ThreadLocalExecutionContext> context);
    void setLoopPromise(kj::Promise<void>&& loop);
    // Runs the loop until the loop promise settles; a failure is returned. The loop is lent to the gate's
    // blocked callers while its thread has nothing to do.
    kj::Maybe<kj::Exception> runOnce(detail::CallGate& gate);
    ThreadLocalExecutionContext& threadContext() { return **m_context; }

    kj::Network& network() override;
    kj::Timer& timer() override;
    kj::UnixEventPort& unixEventPort() override;
    kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) override;

   private:
    utils::DestructorCatcher<kj::Own<ThreadLocalExecutionContext>> m_context;
    utils::DestructorCatcher<kj::Maybe<kj::Promise<void>>> m_loop;
  };

  KjIoContextThread(bool throwOnLaunchFailure, std::string name, ExceptionHandler& handler);
  // The thread shares the handler: it lives as long as the loop and its worker thread.
  KjIoContextThread(bool throwOnLaunchFailure, std::string name, std::shared_ptr<ExceptionHandler> handler);

  // How long a caller blocked in executeSync() watches for the outcome before
  // it sleeps. An outcome within the watch costs neither a sleep nor a wake-up,
  // while the watch keeps a core busy. By default a caller watches only while the
  // loop's recent calls settled within a few microseconds, for twice their recent
  // time; calls that take longer (a request over the network) find the caller
  // asleep at once, woken when its call settles. A fixed watch replaces that
  // judgement (zero sleeps at once); nullopt returns to it.
  void setCallerWatch(std::optional<std::chrono::nanoseconds> watch);
  // How long the loop stays awake after it took or settled a call from another
  // thread, looking for the next one: such a call costs no wake-up. By default
  // it watches only while recent calls followed the outcome of the one before
  // within a few microseconds, for twice that time; a fixed watch replaces the
  // judgement (zero sleeps at once). Its events, timers and I/O keep their turns
  // meanwhile; calls keep one watch going for at most 1 ms (or the watch, if that
  // is longer).
  void setLoopWatch(std::optional<std::chrono::nanoseconds> watch);

  // How long the loop stays lent after a blocked call (zero: never lent). While blocked calls follow each
  // other within that time, the loop's thread parks when it has nothing to do, and the next blocked caller
  // runs the loop on its own thread for its call: no hand-over, no wake-up of the loop's thread, and the
  // caller sleeps in the loop's own wait. The work still runs on this loop, one turn at a time; what it finds
  // thread-local (isLoopThread() included) is the loop's. I/O that arrives unasked, and timers, wait for the
  // next caller or for the loop's thread, which takes the loop back after that time, counted from the last
  // blocked call or from the last time the loop ran out of work, whichever is earlier (or at once for a due
  // timer, a stop, work queued by a thread that cannot run the loop, or a call handed over that is still
  // pending: a poll waiting on another thread keeps the loop with its thread). 2 ms by default.
  void setLending(std::chrono::nanoseconds lendFor);
  // Lending pays only while blocked calls follow the end of the one before closely: within this gap on recent
  // average (200 µs by default; nullopt returns to it). A long gap lends after every call.
  void setLendingGap(std::optional<std::chrono::nanoseconds> gap);

  // Blocks until the loop published its context; rethrows a start-up failure.
  void waitStartup();
  kj::Promise<void> onStartup();

  void requestStop() override;
  void stop() override;
  kj::Maybe<kj::Exception> runOnce();

  // The provider of the running loop; blocks like waitStartup().
  IoProvider& ioProvider();
  kj::Network& network() override;
  kj::Timer& timer() override;
  kj::UnixEventPort& unixEventPort() override;
  kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) override;

  // Runs `f` (returning nothing or a kj::Promise<void>) on the loop and blocks
  // until it returned and its promise settled. kj failures are rethrown as kj
  // exceptions. No time-out of its own.
  template <class F>
  void executeSync(F&& f) {
    auto context = contextForNonKjThread();
    if (context.isLoopThread()) {
      (*context.executor)->executeSync(std::forward<F>(f));  // kj runs it in place
      return;
    }
    context.callSync(detail::asLoopWork(std::forward<F>(f)));
  }

  // For callers on a kj loop of their own: resolves once `f` ran on this thread.
  template <class F>
  Hopefully<void> executeAsync(F&& f) {
    return Hopefully<void>(contextForKjThread().then(
        [work = detail::asLoopWork(std::forward<F>(f))](ContextInterface&& context) mutable {
          return context.callAsync(kj::mv(work)).then([]() -> ExceptionOr<void> { return ok(); });
        }));
  }

  ContextInterface contextForNonKjThread();
  kj::Promise<ContextInterface> contextForKjThread();

  // Marks the loop failed for good: it ends, and every pending and later call
  // breaks with `failure` (ordinary callers) or a kj exception naming it. A kj
  // exception is kept as its thread-neutral copy, since other threads rethrow it.
  void markFailed(std::exception_ptr failure);
  bool hasFailed() const;

 protected:
  void run() override;
  // Starts the thread's I/O service; what it yields lives until the stop signal.
  virtual kj::Promise<AnyMovable> doLaunchIo(IoProvider& provider);
  kj::Promise<AnyMovable> launchIo(IoProvider& provider);
  kj::Own<ExecutionContext> makeExecutionContext();

 private:
  ContextInterface publishedContext(IoProvider& provider);

  std::exception_ptr failure() const;

  const bool m_throwOnLaunchFailure;
  const std::shared_ptr<detail::CallGate> m_gate;
  std::exception_ptr m_failure;
  mutable std::mutex m_failureLock;
  CrossThreadValue<ContextInterface> m_kjContext;
  utils::StandalonePromise<ContextInterface> m_standaloneContext;
};

// Starts a created event-loop thread and waits until its loop runs.
SharedRunnable<KjIoContextThread> spawnKjThread(std::shared_ptr<KjIoContextThread> thread);
// Creates, starts and waits for an event-loop thread with the given handler.
SharedRunnable<KjIoContextThread> spawnKjThread(const std::string& name, ExceptionHandler& handler);
// The same with a TerminatingErrorHandler named "<name> (spawned from <file>:<line>:<column>)",
// whose failure hook marks the thread failed. The thread owns that handler.
SharedRunnable<KjIoContextThread> spawnKjThread(const std::string& name,
                                                kj::SourceLocation location = kj::SourceLocation());

namespace detail {
// A new terminating handler, to be shared with the thread it guards.
std::shared_ptr<TerminatingErrorHandler> newTerminatingExceptionHandler(const std::string& name);
}  // namespace detail

}  // namespace oxmira::kj_asio
