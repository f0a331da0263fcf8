#pragma once
// Turning captured exceptions of any origin into the system's `Exception`, describing them as
// text for logs, and the Boost.System category "kj" for the exception types of the kj library.

#include <kj/exception.h>

#include <boost/exception/exception.hpp>
#include <boost/system/error_category.hpp>
#include <boost/throw_exception.hpp>
#include <boost/system/error_code.hpp>
#include <exception>
#include <string>

#include "errors/exception.h"
#include "errors/exception_or.h"

namespace kj {
// An error code with the kj exception type's number in the "kj" category.
boost::system::error_code make_error_code(kj::Exception::Type type) noexcept;
}  // namespace kj

namespace oxmira {

// Category "kj": FAILED is internal, OVERLOADED overwhelmed, DISCONNECTED unavailable and
// UNIMPLEMENTED unimplemented.
class KjErrorCategory : public boost::system::error_category {
 public:
  constexpr KjErrorCategory() noexcept : boost::system::error_category(kKjCategoryId) {}
  const char* name() const noexcept override;
  boost::system::error_condition default_error_condition(int value) const noexcept override;
  std::string message(int value) const override;
  using boost::system::error_category::message;
};

extern const KjErrorCategory singleKjErrorCategory;

// A copy of a kj exception (type, description, file, line, context) that no thread owns; caught as
// kj::Exception and as std::exception. See threadNeutral().
class ThreadNeutralKjException : public kj::Exception, public std::exception {
 public:
  explicit ThreadNeutralKjException(const kj::Exception& original);
  const char* what() const noexcept override { return m_what.c_str(); }

 private:
  std::string m_what;
};

// A copy of `exception` of its own class that no other thread holds, for an error that several threads raise
// (a lost connection): each raiser throws a copy of its own, so that the end of the kept one (on whichever
// thread lets it go) never meets another thread's reading of it. The copy is made where the exception was
// thrown through boost::throw_exception (throwWithLocation, OXMIRA_THROW) or made by `sharedError`; any other
// is returned as threadNeutral() makes it. Never throws.
std::exception_ptr ownCopy(const std::exception_ptr& exception) noexcept;

// `exception` as an exception_ptr that ownCopy can copy.
template <class E>
std::exception_ptr sharedError(E exception) {
  return std::make_exception_ptr(boost::wrapexcept<E>(std::move(exception)));
}

// The `Exception` that stands for any captured exception (the `Exception` part of one, a kj
// exception with its type as code, a standard exception's text, or a generic text).
// `exception` must not be null.
Exception toException(const std::exception_ptr& exception);

// Multi-line description for logs: "Exception: <what>" and, when the throw site is known,
// "\nSource: <file below the source root>:<line>". Never throws; empty on failure.
std::string diagnosticInfo(const Exception& exception) noexcept;
std::string diagnosticInfo(const std::exception_ptr& exception) noexcept;
std::string currentExceptionDiagnosticInfo() noexcept;

// The message of any captured exception; empty for a null pointer. Never throws.
std::string extractMessage(const std::exception_ptr& exception) noexcept;
std::string extractCurrentExceptionMessage() noexcept;

namespace detail {
// Writes `text` as one debug record.
void logMessage(const std::string& text);
}  // namespace detail

}  // namespace oxmira
