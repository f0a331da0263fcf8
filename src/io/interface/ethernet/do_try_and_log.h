#pragma once
// The guard through which destructors run clean-up that may throw.

#include <exception>

#include "logging/exception_logging.h"
#include "logging/severity.h"

namespace oxmira::detail {

// Runs `function`; an exception is logged with the severity and context and swallowed.
template <class F>
void doTryAndLog(F&& function, const char* context, bool flag, logging::Severity severity) noexcept {
  try {
    function();
  } catch (...) {
    logExceptionNoexcept(severity, std::current_exception(), context, flag);
  }
}

}  // namespace oxmira::detail
