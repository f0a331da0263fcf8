#pragma once
// A value that one thread sets (or rejects) once it exists and that threads
// running their own kj event loops await as kj promises.
//
//   CrossThreadValue<Context> context;      // shared between threads
//   // on a kj thread:   context.get().then([](Context c) { ... });
//   // on any thread:    context.set(c);     // every waiter gets its own copy
//
// A rejection is final: later set()s are ignored and every present and future
// get() breaks with a copy of the exception. Destroying the value breaks the
// promises of those still waiting with "Awaited value will not be produced.".

#include <kj/async.h>

#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "logging/exception_logging.h"

namespace oxmira::utils {

// A queue of waiters, oldest first, each fulfilled or rejected once.
template <class T, template <class> class Wrapper>
class BasicFulfillerQueue {
 public:
  void fulfill(T value) {
    auto oldest = takeOldest();
    oldest.fulfill(std::move(value));
  }
  void reject(kj::Exception exception) {
    auto oldest = takeOldest();
    oldest.reject(std::move(exception));
  }
  // Every waiter in turn, oldest first, each with its own copy of the value.
  void fulfillAll(const T& value) {
    while (!m_waiters.empty()) {
      fulfill(T(value));
    }
  }
  size_t size() const { return m_waiters.size(); }
  bool empty() const { return m_waiters.empty(); }

 protected:
  void push(Wrapper<T> waiter) { m_waiters.push_back(std::move(waiter)); }

 private:
  Wrapper<T> takeOldest() {
    auto oldest = std::move(m_waiters.front());
    m_waiters.pop_front();
    return oldest;
  }
  std::deque<Wrapper<T>> m_waiters;
};

}  // namespace oxmira::utils

namespace oxmira::kj_asio {

namespace detail {

template <class T>
class FulfillerWrapper {
 public:
  explicit FulfillerWrapper(kj::Own<kj::CrossThreadPromiseFulfiller<T>> fulfiller)
      : m_fulfiller(std::move(fulfiller)) {}
  void fulfill(T&& value) { m_fulfiller->fulfill(std::move(value)); }
  void reject(kj::Exception&& exception) { m_fulfiller->reject(std::move(exception)); }

 private:
  kj::Own<kj::CrossThreadPromiseFulfiller<T>> m_fulfiller;
};

template <class T>
class CrossThreadWaiterQueue : public utils::BasicFulfillerQueue<T, FulfillerWrapper> {
 public:
  // A promise for the calling thread's loop that the next fulfil or reject settles.
  kj::Promise<T> wait() {
    auto pair = kj::newPromiseAndCrossThreadFulfiller<T>();
    this->push(FulfillerWrapper<T>(std::move(pair.fulfiller)));
    return std::move(pair.promise);
  }
};

inline kj::Exception valueWillNotBeProduced() {
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                       kj::heapString("Awaited value will not be produced."));
}

}  // namespace detail

template <class T>
class CrossThreadValue {
 public:
  struct Nothing {};

  CrossThreadValue() = default;
  CrossThreadValue(const CrossThreadValue&) = delete;
  CrossThreadValue& operator=(const CrossThreadValue&) = delete;

  ~CrossThreadValue() noexcept {
    try {
      std::lock_guard lock(m_lock);
      auto exception = detail::valueWillNotBeProduced();
      while (!m_waiters.empty()) {
        m_waiters.reject(kj::cp(exception));
      }
    } catch (...) {
      oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                           "CrossThreadValue dtor", false);
    }
  }

  // Stores the value (replacing an older one) unless rejected, and fulfils every waiter.
  void set(T value) {
    std::lock_guard lock(m_lock);
    if (m_state.index() == 2) {
      return;
    }
    m_state.template emplace<1>(std::move(value));
    m_waiters.fulfillAll(std::get<1>(m_state));
  }

  // Replaces whatever is stored by the exception and breaks every waiter's promise.
  void reject(kj::Exception exception) {
    std::lock_guard lock(m_lock);
    m_state.template emplace<2>(std::move(exception));
    while (!m_waiters.empty()) {
      m_waiters.reject(kj::cp(std::get<2>(m_state)));
    }
  }

  // Called on a thread that runs a kj event loop.
  kj::Promise<T> get() {
    std::lock_guard lock(m_lock);
    switch (m_state.index()) {
      case 1:
        return T(std::get<1>(m_state));
      case 2:
        return kj::cp(std::get<2>(m_state));
      default:
        return m_waiters.wait();
    }
  }

 private:
  std::variant<Nothing, T, kj::Exception> m_state;
  detail::CrossThreadWaiterQueue<T> m_waiters;
  std::mutex m_lock;
};

// A cross-thread value without content: fulfilled once, awaited by any kj thread.
class CrossThreadSignal : public CrossThreadValue<std::monostate> {
 public:
  void fulfill() { set(std::monostate{}); }
  kj::Promise<void> wait() {
    return get().then([](std::monostate) {});
  }
};

}  // namespace oxmira::kj_asio
