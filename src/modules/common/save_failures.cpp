/*
 * Turns a caught exception into one readable sentence, tells it through the log or standard error,
 * and keeps it as a new exception for callers. The text and length of the current run have no lock
 * and belong to the writing thread; the newest failure is guarded by a mutex and the total is
 * atomic, so other threads may read those two.
 */
#include "modules/common/save_failures.h"

#include <cctype>
#include <iostream>
#include <string_view>

#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "logging/logger.h"

namespace oxmira::detail {

namespace {

// 10, 100, 1000, ...: the lengths at which a run of one failure is told again.
bool isPowerOfTen(uint64_t count) {
  // 1000 shrinks to 1 and passes, 20 stops at 2 and fails, and 0 fails too.
  while (count >= 10 && count % 10 == 0) {
    count /= 10;
  }
  return count == 1;
}

}  // namespace

SaveFailures::SaveFailures(std::string module, Repeats repeats) : module_(std::move(module)), repeats_(repeats) {}

std::string moduleInWords(const std::string& module) {
  constexpr std::string_view kModule = "Module";
  // The name must be longer than the suffix, so one that is just "Module" becomes "the Module
  // module".
  if (module.size() > kModule.size() && std::string_view(module).substr(module.size() - kModule.size()) == kModule) {
    return "the " + module;
  }
  return "the " + module + " module";
}

void SaveFailures::report(const std::string& target, const std::exception_ptr& error, Repeats repeats) noexcept {
  if (!error) {
    return;
  }
  try {
    std::string reason = extractMessage(error);
    if (reason.empty()) {
      reason = "unknown failure";
    }
    const std::string where = target.empty() ? std::string() : " '" + target + "'";
    std::string text = moduleInWords(module_) + " could not save" + where + ": " + reason;
    // The text includes the target, so the same reason in another folder starts a new run. Repeats
    // that are not written still replace the newest failure and raise the total.
    if (repeats == Repeats::countRuns && text == run_) {
      if (isPowerOfTen(++runLength_)) {
        write("Error: the same failure has occurred " + std::to_string(runLength_) + " times in a row: " + text,
              true);
      }
    } else {
      run_ = text;
      runLength_ = 1;
      write("Error: " + text, true);
    }
    // Done after run_ has its copy, so the next comparison still sees the lower-case text. The
    // cast matters because toupper is undefined for negative values.
    text.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(text.front())));
    const auto told = std::make_exception_ptr(Exception(toException(error).code(), std::move(text)));
    {
      std::lock_guard lock(newestMutex_);
      newest_ = told;
    }
    // Counted once kept: a caller that sees the count grow finds this failure as the newest.
    ++total_;
  } catch (...) {
  }
}

std::exception_ptr SaveFailures::newest() const {
  std::lock_guard lock(newestMutex_);
  return newest_;
}

void SaveFailures::warn(const std::string& text) noexcept {
  try {
    write("Warning: " + text, false);
  } catch (...) {
  }
}

void SaveFailures::write(const std::string& text, bool error) {
  if (logging::isLoggingEnabled()) {
    logging::detail::LogRecord(error ? logging::Severity::error : logging::Severity::warning) << text;
  } else {
    std::cerr << text << std::endl;
  }
}

}  // namespace oxmira::detail
