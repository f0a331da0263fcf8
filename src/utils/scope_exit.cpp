/*
 * Runs the stored function on destruction, unless a move has already emptied this object.
 */
#include "utils/scope_exit.h"

#include "utils/exception_report.h"

namespace oxmira {

ScopeExit::~ScopeExit() {
  if (!function_) return;
  try {
    function_();
  } catch (...) {
    detail::logExceptionToClog(std::current_exception(), "ScopeExit dtor", false);
  }
}

}  // namespace oxmira
