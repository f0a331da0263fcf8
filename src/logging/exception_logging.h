#pragma once
// Helpers through which destructors, scope guards, worker loops and continuations report a failure
// without letting an exception escape. They write log records, or the standard error stream while
// logging is switched off.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "logging/severity.h"

namespace oxmira::logging {

// Writes one record; swallows any exception on the way.
void tryLog(Severity severity, const std::string& message) noexcept;

// Writes the message to the standard error stream and as an error record; never throws.
void tryLogError(const std::string& message) noexcept;

// Logs the description of a captured exception as "<context>: Caught exception: <message>" (or
// "Caught unknown exception." when it has no message; no prefix for an empty context). A null
// pointer writes nothing. Goes to the standard error stream while logging is switched off.
void logException(Severity severity, std::exception_ptr exception, std::string_view context);

// Writes an error record with the message, then throws Exception(message) (general result code).
[[noreturn]] void logAndThrow(const std::string& message);

}  // namespace oxmira::logging

namespace oxmira {

namespace detail {

// logging::logException that never throws; a null context counts as empty. The flag has no effect.
void logExceptionNoexcept(logging::Severity severity, std::exception_ptr exception, const char* context,
                          bool flag = false) noexcept;

}  // namespace detail

// Runs a function at the end of a scope; whatever it throws is logged at debug severity with the
// context "LoggedScopeExit dtor" and goes no further. Movable; a moved-from guard runs nothing.
class LoggedScopeExit {
 public:
  LoggedScopeExit() = default;
  explicit LoggedScopeExit(std::function<void()> function) : function_(std::move(function)) {}
  LoggedScopeExit(LoggedScopeExit&& other) noexcept : function_(std::exchange(other.function_, nullptr)) {}
  LoggedScopeExit& operator=(LoggedScopeExit&&) = delete;
  LoggedScopeExit(const LoggedScopeExit&) = delete;
  LoggedScopeExit& operator=(const LoggedScopeExit&) = delete;
  ~LoggedScopeExit();

 private:
  std::function<void()> function_;
};

}  // namespace oxmira
