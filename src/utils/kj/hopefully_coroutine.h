#pragma once
// Coroutines that return Hopefully<T> and await other Hopefully values.
//
//   Hopefully<int> total(Connection& c) {
//     int a = co_await c.readInt();      // an error value ends the coroutine with that error...
//     try {
//       co_return a + co_await c.readInt();
//     } catch (const VXIOException&) {   // ...unless the body catches it
//       co_return a;
//     }
//   }
//
// The body starts at the call and runs until its first suspension. Returning
// settles the result with success; an exception that leaves the body settles
// it with that exception as the error value. Awaiting yields the value or
// throws the held exception inside the coroutine; a broken underlying promise
// is thrown as kj::Exception. Dropping the result destroys a suspended
// coroutine and cancels the step it awaits (a connect in progress closes its
// socket), as dropping any other promise cancels its work.
//
// The frame stays alive until the result promise is dropped, so resuming from
// inside a kj continuation never destroys the continuation that is running.

#include <kj/async.h>
#include <kj/common.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "utils/kj/hopefully.h"

namespace oxmira::kj_asio::detail {

template <class T, class U>
class HopefullyAwaiter;

template <class T, class Derived>
class HopefullyCoroutineBase {
 public:
  HopefullyCoroutineBase() : m_pair(kj::newPromiseAndFulfiller<ExceptionOr<T>>()) {}
  ~HopefullyCoroutineBase() { *m_alive = false; }

  Hopefully<T> get_return_object() {
    auto handle = std::coroutine_handle<Derived>::from_promise(static_cast<Derived&>(*this));
    return Hopefully<T>(kj::mv(m_pair.promise).attach(kj::defer([handle] { handle.destroy(); })));
  }
  std::suspend_never initial_suspend() noexcept { return {}; }
  std::suspend_always final_suspend() noexcept { return {}; }
  void unhandled_exception() { settle(ExceptionOr<T>(std::current_exception())); }

  template <class U>
  HopefullyAwaiter<T, U> await_transform(Hopefully<U>&& awaited) {
    return HopefullyAwaiter<T, U>(std::move(awaited).release(), m_alive);
  }

 protected:
  void settle(ExceptionOr<T>&& result) {
    if (m_pair.fulfiller->isWaiting()) {
      m_pair.fulfiller->fulfill(std::move(result));
    }
  }

 private:
  kj::PromiseFulfillerPair<ExceptionOr<T>> m_pair;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// The promise type of coroutines that return Hopefully<T>.
template <class T>
class HopefullyCoroutine : public HopefullyCoroutineBase<T, HopefullyCoroutine<T>> {
 public:
  template <class V>
  void return_value(V&& value) {
    this->settle(ExceptionOr<T>(std::forward<V>(value)));
  }
};

template <>
class HopefullyCoroutine<void> : public HopefullyCoroutineBase<void, HopefullyCoroutine<void>> {
 public:
  void return_void() { this->settle(ok()); }
};

// What `co_await` on a Hopefully<U> inside a HopefullyCoroutine<T> uses.
template <class T, class U>
class HopefullyAwaiter {
 public:
  HopefullyAwaiter(kj::Promise<ExceptionOr<U>>&& promise, std::shared_ptr<bool> alive)
      : m_promise(kj::mv(promise)), m_alive(std::move(alive)) {}

  bool await_ready() const noexcept { return false; }

  template <class P>
  void await_suspend(std::coroutine_handle<P> handle) {
    // The step runs detached: the loop owns it, and it resumes the coroutine
    // only while the coroutine's frame exists. The awaited work is wrapped by
    // the canceler in the frame, so destroying the frame drops that work.
    auto state = std::make_shared<Outcome>();
    m_outcome = state;
    m_canceler->wrap(kj::mv(*m_promise))
        .then([state](ExceptionOr<U>&& value) { state->value.emplace(std::move(value)); },
              [state](kj::Exception&& e) { state->failure = kj::mv(e); })
        .then([state, handle, alive = std::weak_ptr<bool>(m_alive)]() {
          auto living = alive.lock();
          if (living && *living) {
            handle.resume();
          }
        })
        .detach([](kj::Exception&&) {});
  }

  auto await_resume() {
    auto& outcome = *m_outcome;
    KJ_IF_MAYBE (failure, outcome.failure) {
      kj::throwFatalException(kj::mv(*failure));
    }
    if constexpr (std::is_void_v<U>) {
      outcome.value->unwrap();
    } else {
      return std::move(*outcome.value).unwrap();
    }
  }

 private:
  struct Outcome {
    std::optional<ExceptionOr<U>> value;
    kj::Maybe<kj::Exception> failure;
  };

  utils::DestructorCatcher<kj::Promise<ExceptionOr<U>>> m_promise;
  std::shared_ptr<bool> m_alive;
  std::shared_ptr<Outcome> m_outcome;
  // Cancels the awaited work when the awaiter goes with a suspended coroutine's frame; empty once it settled.
  std::unique_ptr<kj::Canceler> m_canceler = std::make_unique<kj::Canceler>();
};

}  // namespace oxmira::kj_asio::detail

template <class T, class... Args>
struct std::coroutine_traits<oxmira::kj_asio::Hopefully<T>, Args...> {
  using promise_type = oxmira::kj_asio::detail::HopefullyCoroutine<T>;
};
