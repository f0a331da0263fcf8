#pragma once
// Runs work on a dedicated event-loop thread and keeps that thread alive.

#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/kj_io_context_thread.h"

namespace oxmira::kj_asio {

template <class Thread>
class DedicatedThreadExecutor;

// Any ordinary thread may call execute(); executeAsync() needs a kj loop of
// the caller's own. Calls of several threads run one event at a time.
template <>
class DedicatedThreadExecutor<KjIoContextThread> {
 public:
  explicit DedicatedThreadExecutor(SharedRunnable<KjIoContextThread> thread) : m_thread(std::move(thread)) {}

  // Blocks until `f` (returning nothing or a kj::Promise<void>) ran there and its promise settled.
  template <class F>
  void execute(F&& f) {
    (*m_thread)->executeSync(std::forward<F>(f));
  }
  template <class F>
  Hopefully<void> executeAsync(F&& f) {
    return (*m_thread)->executeAsync(std::forward<F>(f));
  }
  IoProvider& ioProvider() { return **m_thread; }
  static constexpr AsyncBehavior asyncBehavior() { return AsyncBehavior::deferred; }
  const SharedRunnable<KjIoContextThread>& thread() const { return m_thread; }

 private:
  SharedRunnable<KjIoContextThread> m_thread;
};

}  // namespace oxmira::kj_asio
