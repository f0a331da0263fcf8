#pragma once
// A slot that one thread settles once and ordinary threads (without a kj
// event loop) wait for by blocking. The first settlement wins for good; every
// thread blocked in get() returns once it is settled.

#include <mutex>
#include <optional>
#include <utility>

#include "errors/exception_or.h"
#include "threading/condition.h"

namespace oxmira::utils {

template <class T>
class StandalonePromise {
 public:
  StandalonePromise() : m_notifier(m_settled) {}
  StandalonePromise(const StandalonePromise&) = delete;
  StandalonePromise& operator=(const StandalonePromise&) = delete;

  // A copy of the value, blocking until settled; rethrows a stored exception.
  T get() {
    std::unique_lock lock(m_lock);
    if (!m_slot) {
      lock.unlock();
      m_settled.wait();
      lock.lock();
    }
    return m_slot->unwrap();
  }

  void set(T value) { settle(ExceptionOr<T>(std::move(value))); }

  // Settles with an exception of the Exception family.
  template <class E>
  void reject(E&& exception) {
    settle(ExceptionOr<T>(wrapException(std::forward<E>(exception))));
  }

  bool isSettled() {
    std::lock_guard lock(m_lock);
    return m_slot.has_value();
  }

 private:
  void settle(ExceptionOr<T> result) {
    {
      std::lock_guard lock(m_lock);
      if (m_slot) {
        return;
      }
      m_slot.emplace(std::move(result));
    }
    m_notifier.notify();
  }

  std::optional<ExceptionOr<T>> m_slot;
  std::mutex m_lock;
  Condition m_settled;
  Notifier m_notifier;
};

}  // namespace oxmira::utils
