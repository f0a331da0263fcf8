#pragma once
// Success-or-exception values. Wherever a result crosses a thread or a promise it travels as
// an `ExceptionOr<T>`: either the value or the exception pointer that prevented it. `unwrap()`
// returns the value or rethrows the captured exception with its own dynamic type, so the
// failure surfaces where the result is read. `ExceptionOr<void>` holds success or an exception.

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace oxmira {

template <class T>
class ExceptionOr;

// `exception` itself, unless it holds a kj exception: that is replaced by a copy that no thread owns. kj ties
// every exception it throws to the throwing thread and ends the process when another thread releases it, so
// a result that may be read on another thread never keeps the original. Never throws.
std::exception_ptr threadNeutral(std::exception_ptr exception) noexcept;

template <class T>
class ExceptionOr : public std::variant<T, std::exception_ptr> {
 public:
  using Base = std::variant<T, std::exception_ptr>;
  using ValueType = T;

  ExceptionOr(const ExceptionOr&) = default;
  ExceptionOr(ExceptionOr&&) = default;
  ExceptionOr& operator=(const ExceptionOr&) = default;
  ExceptionOr& operator=(ExceptionOr&&) = default;
  // kj keeps a promise's result in a kj::Maybe, a union whose member is built only once its flag is set.
  // GCC 12, inlining this destructor through the temporary that kj::Promise(value) and the cross-thread
  // fulfiller make, loses that link and reports the variant's index and members as maybe-uninitialized
  // (kj::Maybe<std::variant<...>> alone reproduces it). The variant is always built before it can be
  // destroyed, and no change on our side moves that temporary out of kj, so the warning is silenced for
  // this destructor only.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  ~ExceptionOr() = default;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  ExceptionOr(T value) : Base(std::in_place_index<0>, std::move(value)) {}
  // `exception` must not be null; a kj exception is kept as its thread-neutral copy.
  ExceptionOr(std::exception_ptr exception) : Base(std::in_place_index<1>, threadNeutral(std::move(exception))) {}
  // Shares the exception of a failed void result; a successful one throws std::bad_variant_access.
  ExceptionOr(const ExceptionOr<void>& failed) requires(!std::is_same_v<T, std::monostate>);

  bool hasValue() const noexcept { return this->index() == 0; }
  bool hasException() const noexcept { return this->index() == 1; }
  const std::exception_ptr& exception() const { return std::get<1>(*this); }

  T unwrap() && {
    rethrowIfFailed();
    return std::get<0>(std::move(*this));
  }
  T& unwrap() & {
    rethrowIfFailed();
    return std::get<0>(*this);
  }
  const T& unwrap() const& {
    rethrowIfFailed();
    return std::get<0>(*this);
  }

  // Success when this holds a value (the value is dropped), else the same exception.
  ExceptionOr<void> ignoreResult() const;

 protected:
  void rethrowIfFailed() const {
    if (this->index() == 1) std::rethrow_exception(std::get<1>(*this));
  }
};

template <>
class ExceptionOr<void> : public ExceptionOr<std::monostate> {
 public:
  using ValueType = void;

  ExceptionOr() : ExceptionOr<std::monostate>(std::monostate{}) {}
  ExceptionOr(std::exception_ptr exception) : ExceptionOr<std::monostate>(std::move(exception)) {}

  void unwrap() const {
    rethrowIfFailed();
    (void)std::get<0>(*this);  // a valueless variant raises std::bad_variant_access
  }
  ExceptionOr<void> ignoreResult() const { return *this; }
};

template <class T>
ExceptionOr<T>::ExceptionOr(const ExceptionOr<void>& failed) requires(!std::is_same_v<T, std::monostate>)
    : Base(std::in_place_index<1>, std::get<1>(failed)) {}

template <class T>
ExceptionOr<void> ExceptionOr<T>::ignoreResult() const {
  if (hasException()) return ExceptionOr<void>(exception());
  (void)std::get<0>(*this);
  return ExceptionOr<void>();
}

// A successful void result.
inline ExceptionOr<void> ok() {
  return {};
}

// The exception being handled; outside a handler an `Exception` saying no exception is active.
ExceptionOr<void> wrapCurrentException();

// A failed void result holding a copy of `exception` of its static type.
template <class E>
ExceptionOr<void> wrapException(E&& exception) {
  return ExceptionOr<void>(std::make_exception_ptr(std::forward<E>(exception)));
}

// Runs `function` and returns its value (or success for a void function), or whatever it threw.
template <class F>
auto runCatchingExceptions(F&& function) -> ExceptionOr<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(function)();
      return ExceptionOr<void>();
    } else {
      return ExceptionOr<R>(std::forward<F>(function)());
    }
  } catch (...) {
    return ExceptionOr<R>(std::current_exception());
  }
}

}  // namespace oxmira
