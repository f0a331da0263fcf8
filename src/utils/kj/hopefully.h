#pragma once
// The result type of asynchronous work on a kj event loop.
//
// Hopefully<T> is a kj promise of an ExceptionOr<T>: errors of the work travel
// as values inside it, a broken promise means a failure of the library itself.
// Continuations made with ifOk() run only on success and pass an error on
// unchanged; an exception they throw becomes the error value:
//
//   Hopefully<int> count = ...;
//   Hopefully<std::string> text = std::move(count).then([](int n) { return std::to_string(n); });
//
// A Hopefully belongs to the event loop that created it and is used on its
// thread only. Dropping it never throws.

#include <kj/async.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "errors/exception_or.h"
#include "errors/exception_utils.h"
#include "utils/kj/destructor_catcher.h"

namespace oxmira::kj_asio {

template <class T>
class Hopefully;

namespace detail {

template <class U>
ExceptionOr<U> failureAs(const ExceptionOr<void>& failure) {
  if constexpr (std::is_void_v<U>) {
    return failure;
  } else {
    return ExceptionOr<U>(failure);
  }
}

// How a continuation's result R becomes the continuation's value: `Result` is
// what the kj continuation returns, `ifException` builds it from a failure.
template <class R>
struct IfOkInvoke {
  using Result = ExceptionOr<R>;
  template <class F, class... A>
  static Result invoke(F& f, A&&... args) {
    return Result(f(std::forward<A>(args)...));
  }
  static Result ifException(const ExceptionOr<void>& failure) { return failureAs<R>(failure); }
};

template <>
struct IfOkInvoke<void> {
  using Result = ExceptionOr<void>;
  template <class F, class... A>
  static Result invoke(F& f, A&&... args) {
    f(std::forward<A>(args)...);
    return ok();
  }
  static Result ifException(const ExceptionOr<void>& failure) { return failure; }
};

template <class U>
struct IfOkInvoke<ExceptionOr<U>> {
  using Result = ExceptionOr<U>;
  template <class F, class... A>
  static Result invoke(F& f, A&&... args) {
    return f(std::forward<A>(args)...);
  }
  static Result ifException(const ExceptionOr<void>& failure) { return failureAs<U>(failure); }
};

template <>
struct IfOkInvoke<ExceptionOr<void>> {
  using Result = ExceptionOr<void>;
  template <class F, class... A>
  static Result invoke(F& f, A&&... args) {
    return f(std::forward<A>(args)...);
  }
  static Result ifException(const ExceptionOr<void>& failure) { return failure; }
};

template <class U>
struct IfOkInvoke<kj::Promise<ExceptionOr<U>>> {
  using Result = kj::Promise<ExceptionOr<U>>;
  template <class F, class... A>
  static Result invoke(F& f, A&&... args) {
    return f(std::forward<A>(args)...);
  }
  static Result ifException(const ExceptionOr<void>& failure) { return Result(failureAs<U>(failure)); }
};

template <class U>
struct IfOkInvoke<Hopefully<U>> {
  using Result = kj::Promise<ExceptionOr<U>>;
  template <class F, class... A>
  static Result invoke(F& f, A&&... args) {
    return f(std::forward<A>(args)...).release();
  }
  static Result ifException(const ExceptionOr<void>& failure) { return Result(failureAs<U>(failure)); }
};

template <class F, class T>
struct ContinuationResult {
  using type = std::invoke_result_t<F&, T&&>;
};
template <class F>
struct ContinuationResult<F, void> {
  using type = std::invoke_result_t<F&>;
};

template <class T>
struct HopefullyOf;
template <class U>
struct HopefullyOf<ExceptionOr<U>> {
  using type = Hopefully<U>;
};
template <>
struct HopefullyOf<ExceptionOr<void>> {
  using type = Hopefully<void>;
};
template <class U>
struct HopefullyOf<kj::Promise<ExceptionOr<U>>> : HopefullyOf<ExceptionOr<U>> {};

}  // namespace detail

// A continuation for a promise of ExceptionOr<T> that calls `f` with the value
// only on success. The result of `f` (a plain value, an ExceptionOr, a
// Hopefully or a promise of an ExceptionOr) becomes the continuation's value;
// an exception thrown by `f` becomes the error value. A broken underlying
// promise passes through without calling `f`.
template <class F>
auto ifOk(F&& f) {
  return [f = std::forward<F>(f)]<class V>(V&& value) mutable {
    using T = typename std::remove_cvref_t<V>::ValueType;
    using R = typename detail::ContinuationResult<F, T>::type;
    using Invoke = detail::IfOkInvoke<R>;
    if (value.hasException()) {
      return Invoke::ifException(ExceptionOr<void>(value.exception()));
    }
    try {
      if constexpr (std::is_void_v<T>) {
        return Invoke::invoke(f);
      } else {
        return Invoke::invoke(f, std::move(value).unwrap());
      }
    } catch (...) {
      return Invoke::ifException(wrapCurrentException());
    }
  };
}

template <class T>
class Hopefully {
 public:
  using ValueType = T;
  using Promise = kj::Promise<ExceptionOr<T>>;

  Hopefully(Promise&& promise) : m_promise(std::move(promise)) {}
  // An already settled result.
  Hopefully(ExceptionOr<T> ready) : m_promise(Promise(std::move(ready))) {}
  // The inner result replaces the outer promise once it arrives.
  Hopefully(kj::Promise<Hopefully<T>>&& nested)
      : m_promise(nested.then([](Hopefully<T>&& inner) { return std::move(inner).release(); })) {}

  Hopefully(Hopefully&&) = default;
  Hopefully& operator=(Hopefully&&) = default;
  ~Hopefully() noexcept = default;

  // Continues with the value on success; an error value skips `f` and is passed on. The continuation is taken
  // by value and owned by the promise (kj's own then() keeps a named functor by reference, which dangles once
  // the caller's frame is gone).
  template <class F>
  auto then(F f) && {
    auto next = std::move(*this).release().then(ifOk(std::move(f)));
    return typename detail::HopefullyOf<decltype(next)>::type(std::move(next));
  }

  // For Hopefully<void>: hands an error value to `handler` (as Exception, or as
  // exception pointer when the handler takes one); success does nothing. Owned like then()'s continuation.
  template <class H>
      kj::Promise<void> catch_(H handler) && requires std::is_void_v<T> {
    return std::move(*this).release().then(
        [handler = std::move(handler)](ExceptionOr<void>&& result) mutable {
          if (!result.hasException()) {
            return;
          }
          if constexpr (std::is_invocable_v<H&, std::exception_ptr>) {
            handler(result.exception());
          } else {
            handler(toException(result.exception()));
          }
        });
  }

  // Drops the value and keeps success or error.
  Hopefully<void> ignoreResult() && {
    return Hopefully<void>(
        std::move(*this).release().then([](ExceptionOr<T>&& result) { return result.ignoreResult(); }));
  }

  // Hands out the underlying promise; this Hopefully is empty afterwards.
  Promise release() && { return std::move(*m_promise); }
  Promise& promise() { return *m_promise; }

  // Runs the event loop of `waitScope` until the result has settled.
  ExceptionOr<T> wait(kj::WaitScope& waitScope) && { return std::move(*this).release().wait(waitScope); }

 private:
  utils::DestructorCatcher<Promise> m_promise;
};

}  // namespace oxmira::kj_asio
