#pragma once
// Template definitions of runnable.h.

#include <exception>

#include "logging/exception_logging.h"
#include "utils/exception_report.h"

namespace oxmira {

template <typename F>
void tryAndLog(F&& f, const char* context) noexcept {
  try {
    f();
  } catch (...) {
    detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(), context, false);
  }
}

template <typename F>
void tryAndCatch(F&& f, const char* context) noexcept {
  try {
    f();
  } catch (...) {
    detail::logExceptionToClog(std::current_exception(), context, false);
  }
}

}  // namespace oxmira
