#pragma once
// Where the asynchronous work of a connection runs and how a blocking caller
// waits for it.
//
//   auto executor = kj_asio::makeExecutor(kj_asio::RunInSeparateThread{spawnKjThread("capnp_conn")});
//   ExceptionOr<int> answer = executor.execute([&] { return connection.ask(); });  // a Hopefully<int>
//
// execute() runs the function on the executor's loop, blocks until its
// Hopefully has settled and returns the ExceptionOr: errors of the work come
// back as values. It has no time-out of its own; callers race a timer of
// getIoProviderOf(executor). Copies are independent handles on the same
// thread (dedicated kind) or the same thread-local context.

#include <kj/function.h>

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "errors/exception_or.h"
#include "utils/clonable.h"
#include "utils/kj/executors/dedicated_thread_executor.h"
#include "utils/kj/executors/thread_local_executor.h"
#include "utils/kj/hopefully.h"

namespace oxmira::kj_asio {

// Run on the calling thread's own loop.
struct RunLocally {
  AsyncBehavior behavior = AsyncBehavior::deferred;
};

// Run on a dedicated event-loop thread.
struct RunInSeparateThread {
  SharedRunnable<KjIoContextThread> thread;
};

class ExecutionSetup : public std::variant<RunLocally, RunInSeparateThread> {
 public:
  ExecutionSetup(RunLocally local) : variant(local) {}
  ExecutionSetup(RunInSeparateThread separate) : variant(std::move(separate)) {}
};

namespace detail {

class TypeErasedExecutor : public utils::Clonable<TypeErasedExecutor> {
 public:
  virtual void doExecute(kj::Function<void()> f) = 0;
  virtual Hopefully<void> doExecuteAsync(kj::Function<void()> f) = 0;
  virtual void doWait(kj::Function<kj::Promise<void>()> f) = 0;
  virtual IoProvider& doGetIoProvider() = 0;
  virtual AsyncBehavior doAsyncBehavior() const = 0;
};

template <class E>
class TypeErasedExecutorImpl : public TypeErasedExecutor {
 public:
  explicit TypeErasedExecutorImpl(E executor) : m_executor(std::move(executor)) {}

  std::unique_ptr<TypeErasedExecutor> doClone() const override {
    return std::make_unique<TypeErasedExecutorImpl>(m_executor);
  }
  void doExecute(kj::Function<void()> f) override { m_executor.execute(kj::mv(f)); }
  Hopefully<void> doExecuteAsync(kj::Function<void()> f) override {
    return m_executor.executeAsync(kj::mv(f));
  }
  void doWait(kj::Function<kj::Promise<void>()> f) override { m_executor.execute(kj::mv(f)); }
  IoProvider& doGetIoProvider() override { return m_executor.ioProvider(); }
  AsyncBehavior doAsyncBehavior() const override { return m_executor.asyncBehavior(); }

 private:
  E m_executor;
};

template <class H>
struct HopefullyValue;
template <class T>
struct HopefullyValue<Hopefully<T>> {
  using type = T;
};

}  // namespace detail

class AnyExecutor {
 public:
  explicit AnyExecutor(std::unique_ptr<detail::TypeErasedExecutor> impl) : m_impl(std::move(impl)) {}
  AnyExecutor(const AnyExecutor& other) : m_impl(other.m_impl->clone()) {}
  AnyExecutor(AnyExecutor&&) noexcept = default;
  AnyExecutor& operator=(const AnyExecutor& other) {
    m_impl = other.m_impl->clone();
    return *this;
  }
  AnyExecutor& operator=(AnyExecutor&&) noexcept = default;

  AsyncBehavior asyncBehavior() const { return m_impl->doAsyncBehavior(); }

  // Runs `f` (returning a Hopefully<R>) on the executor's loop and blocks until it settled.
  template <class F>
  auto execute(F&& f) {
    using R = typename detail::HopefullyValue<std::invoke_result_t<F&>>::type;
    std::optional<ExceptionOr<R>> result;
    m_impl->doWait([&result, &f]() -> kj::Promise<void> {
      return f().release().then([&result](ExceptionOr<R>&& settled) { result.emplace(std::move(settled)); });
    });
    return std::move(*result);
  }

  detail::TypeErasedExecutor& impl() { return *m_impl; }

 private:
  std::unique_ptr<detail::TypeErasedExecutor> m_impl;
};

// Throws Exception "Unrecognized async behavior option." for a RunLocally of another value.
AnyExecutor makeExecutor(const ExecutionSetup& setup);

IoProvider& getIoProviderOf(const AnyExecutor& executor);

}  // namespace oxmira::kj_asio
