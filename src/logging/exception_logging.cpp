#include "logging/exception_logging.h"

#include <iostream>

#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "logging/logger.h"

namespace oxmira::logging {
void tryLog(Severity severity, const std::string& message) noexcept {
  try {
    detail::LogRecord(severity) << message;
  } catch (...) {
  }
}

void tryLogError(const std::string& message) noexcept {
  try {
    std::cerr << message << std::endl;
    detail::LogRecord(Severity::error) << message;
  } catch (...) {
  }
}

void logException(Severity severity, std::exception_ptr exception, std::string_view context) {
  if (!exception) {
    return;
  }
  const std::string message = extractMessage(exception);
  std::string text;
  if (!context.empty()) {
    text.append(context).append(": ");
  }
  text += message.empty() ? "Caught unknown exception." : "Caught exception: " + message;
  if (isLoggingEnabled()) {
    detail::LogRecord(severity) << text;
  } else {
    std::cerr << text << std::endl;
  }
}

void logAndThrow(const std::string& message) {
  detail::LogRecord(Severity::error) << message;
  throwWithLocation(Exception(message));
}

}  // namespace oxmira::logging

namespace oxmira {

namespace detail {

void logExceptionNoexcept(logging::Severity severity, std::exception_ptr exception, const char* context,
                          bool /*flag*/) noexcept {
  try {
    const std::string text = context != nullptr ? std::string(context) : std::string();
    logging::logException(severity, std::move(exception), text);
  } catch (...) {
  }
}

}  // namespace detail

LoggedScopeExit::~LoggedScopeExit() {
  if (!function_) {
    return;
  }
  try {
    function_();
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), "LoggedScopeExit dtor");
  }
}

}  // namespace oxmira
