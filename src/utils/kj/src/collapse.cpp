/*
 * Logs the failures dropped when several are reduced to one, and offers that reduction for kj
 * arrays.
 */
#include "utils/kj/collapse.h"

#include "errors/exception_utils.h"

namespace oxmira::detail {

void logCollapsedExceptions(const std::vector<std::exception_ptr>& failures) noexcept {
  try {
    std::string text = "Collapsing " + std::to_string(failures.size()) +
                       " ExceptionOr<void> objects into one. The dropped exceptions are:";
    // Entry 0 is not among the dropped: three failures give the count 3 and two lines below it.
    for (size_t i = 1; i < failures.size(); ++i) {
      text += "\n";
      text += toException(failures[i]).what();
    }
    // An exception leaving this noexcept function would end the process.
    logMessage(text);
  } catch (...) {
  }
}

}  // namespace oxmira::detail

namespace oxmira::kj_asio {

ExceptionOr<void> collapseArray(const kj::Array<ExceptionOr<void>>& results) {
  return collapse(results);
}

ExceptionOr<void> collapseArray(kj::Array<ExceptionOr<void>>&& results) {
  return collapse(results);
}

}  // namespace oxmira::kj_asio
