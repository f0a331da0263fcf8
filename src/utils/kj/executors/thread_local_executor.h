#pragma once
// The calling thread's own kj event loop, shared by everything on that thread.

#include <kj/async-io.h>
#include <kj/refcount.h>

#include "utils/kj/destructor_catcher.h"
#include "utils/kj/io_provider.h"

namespace oxmira::kj_asio {

// At most one kj asynchronous I/O context (event loop plus I/O provider) per
// thread, created on first use and kept while anybody holds a reference.
class ThreadLocalExecutionContext : public kj::Refcounted, public IoProvider {
 public:
  // The calling thread's context with its count raised, or a new one.
  static kj::Own<ThreadLocalExecutionContext> getThreadLocal();

  ThreadLocalExecutionContext();
  ~ThreadLocalExecutionContext() noexcept override;

  kj::Own<ThreadLocalExecutionContext> addRef() { return kj::addRef(*this); }
  kj::WaitScope& waitScope() { return m_context->waitScope; }
  // The event loop itself, for another thread that runs it while this one stands aside (see
  // KjIoContextThread::setLending); nullptr where it cannot be reached. Asked first on the loop's thread.
  kj::EventLoop* eventLoop();

  kj::Network& network() override;
  kj::Timer& timer() override;
  kj::UnixEventPort& unixEventPort() override;
  kj::Own<kj::AsyncIoStream> wrapSocketFd(kj::AutoCloseFd fd) override;

 private:
  utils::DestructorCatcher<kj::AsyncIoContext> m_context;
  kj::EventLoop* m_loop = nullptr;
  bool m_loopChecked = false;
};

}  // namespace oxmira::kj_asio

#include <cstdint>
#include <type_traits>
#include <utility>

#include "utils/kj/hopefully.h"

namespace oxmira::kj_asio {

// How executeAsync runs its work.
enum class AsyncBehavior : uint32_t {
  // In a later turn of the executing loop; the caller gets a pending promise.
  deferred = 0,
  // At once, inside the call; the caller gets a settled promise.
  immediate = 1,
};

// Runs work on the calling thread's own kj event loop. It belongs to the
// thread that built it; copies share that thread's context.
template <AsyncBehavior B>
class ThreadLocalExecutor {
 public:
  ThreadLocalExecutor() : m_context(ThreadLocalExecutionContext::getThreadLocal()) {}
  ThreadLocalExecutor(const ThreadLocalExecutor& other)
      : m_context(const_cast<ThreadLocalExecutionContext&>(**other.m_context).addRef()) {}
  ThreadLocalExecutor(ThreadLocalExecutor&&) = default;

  // Calls `f` at once; a promise it returns is awaited on this thread's loop.
  template <class F>
  void execute(F&& f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
    } else {
      f().wait(waitScope());
    }
  }

  // Hopefully<R> for a function of result R (ok() for no result).
  template <class F>
  auto executeAsync(F&& f) {
    using R = std::invoke_result_t<F&>;
    using Value = std::conditional_t<std::is_void_v<R>, void, R>;
    auto call = [f = std::forward<F>(f)]() mutable -> ExceptionOr<Value> {
      if constexpr (std::is_void_v<R>) {
        f();
        return ok();
      } else {
        return ExceptionOr<Value>(f());
      }
    };
    if constexpr (B == AsyncBehavior::immediate) {
      return Hopefully<Value>(kj::evalNow(kj::mv(call)));
    } else {
      return Hopefully<Value>(kj::evalLater(kj::mv(call)));
    }
  }

  kj::WaitScope& waitScope() { return (*m_context)->waitScope(); }
  IoProvider& ioProvider() { return **m_context; }
  static constexpr AsyncBehavior asyncBehavior() { return B; }

 private:
  utils::DestructorCatcher<kj::Own<ThreadLocalExecutionContext>> m_context;
};

}  // namespace oxmira::kj_asio
