#pragma once
// A holder whose destruction never throws.
//
// Dropping a kj promise or releasing some kj objects can throw (their
// destructors are noexcept(false)). DestructorCatcher<T> holds one T and
// destroys it under a handler that logs any exception at debug with the
// context "DestructorCatcher dtor" and swallows it.

#include <concepts>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "logging/exception_logging.h"

namespace oxmira::utils {

template <class T>
class DestructorCatcher {
 public:
  // Builds the held object from what a T is made of (for example a ready
  // ExceptionOr from which a settled promise is made).
  template <class... Args>
  requires(std::is_constructible_v<T, Args...> &&
           !(sizeof...(Args) == 1 && (std::is_same_v<std::remove_cvref_t<Args>, DestructorCatcher> && ...)))
      DestructorCatcher(Args&&... args)
      : m_engaged(true) {
    new (&m_value) T(std::forward<Args>(args)...);
  }

  DestructorCatcher(DestructorCatcher&& other) : m_engaged(other.m_engaged) {
    if (m_engaged) {
      new (&m_value) T(std::move(other.m_value));
      other.reset();
    }
  }

  DestructorCatcher& operator=(DestructorCatcher&& other) {
    if (this != &other) {
      reset();
      if (other.m_engaged) {
        new (&m_value) T(std::move(other.m_value));
        m_engaged = true;
        other.reset();
      }
    }
    return *this;
  }

  DestructorCatcher(const DestructorCatcher&) = delete;
  DestructorCatcher& operator=(const DestructorCatcher&) = delete;

  ~DestructorCatcher() noexcept { reset(); }

  // False once the held object was destroyed or moved away.
  bool engaged() const noexcept { return m_engaged; }
  T& get() { return m_value; }
  const T& get() const { return m_value; }
  T& operator*() { return m_value; }
  const T& operator*() const { return m_value; }
  T* operator->() { return &m_value; }
  const T* operator->() const { return &m_value; }

  // Destroys the held object now; a holder whose object is gone does nothing.
  void reset() noexcept {
    if (!m_engaged) {
      return;
    }
    m_engaged = false;
    try {
      m_value.~T();
    } catch (...) {
      oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                           "DestructorCatcher dtor", false);
    }
  }

 private:
  union {
    T m_value;
  };
  bool m_engaged;
};

}  // namespace oxmira::utils
