#pragma once
// Hands out running identifiers: message references, request tags and the like.
//
//   IdGenerator<uint16_t, SkipZero, utils::detail::NullMutex> references;
//   references.next();  // 1, 2, ... 65535, 1, ...
//
// The counter wraps at the end of its type. With the `SkipZero` policy the value 0 is never handed out, so it
// can stand for "no identifier" on the wire; with `KeepZero` it is handed out like any other. The mutex
// policy guards the counter; `utils::detail::NullMutex` for a generator that one thread owns.

#include <mutex>
#include <type_traits>

namespace oxmira {

// 0 is reserved: after the largest value the generator continues with 1.
struct SkipZero {};
// Every value of the type is handed out in turn, 0 included.
struct KeepZero {};

template <class T, class ZeroPolicy, class Mutex>
class IdGenerator {
  static_assert(std::is_unsigned_v<T>, "identifiers wrap around: use an unsigned type");

 public:
  explicit IdGenerator(T first = 0) : value_(first) {}

  T next() {
    std::lock_guard lock(mutex_);
    T result = value_;
    if constexpr (std::is_same_v<ZeroPolicy, SkipZero>) {
      if (result == 0) {
        result = 1;
      }
    }
    value_ = static_cast<T>(result + 1);
    return result;
  }

 private:
  Mutex mutex_;
  T value_;
};

}  // namespace oxmira
