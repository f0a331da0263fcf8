#include "modules/common/save_failures.h"

#include <iostream>

#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "logging/logger.h"

namespace oxmira::detail {

namespace {

// 10, 100, 1000, ...: the counts at which a repeated kind is reported again.
bool isPowerOfTen(uint64_t count) {
  while (count >= 10 && count % 10 == 0) {
    count /= 10;
  }
  return count == 1;
}

}  // namespace

SaveFailures::SaveFailures(std::string module) : module_(std::move(module)) {}

std::string SaveFailures::kindOf(const std::string& text) {
  // Paths are quoted in the system's texts ('...' or "..."); what lies between the quotes goes.
  std::string kind;
  char open = 0;
  for (const char c : text) {
    if (open != 0) {
      open = c == open ? 0 : open;
    } else if (c == '\'' || c == '"') {
      open = c;
    } else {
      kind += c;
    }
  }
  return kind;
}

void SaveFailures::report(const std::string& target, const std::exception_ptr& error) noexcept {
  if (!error) {
    return;
  }
  try {
    std::string reason = extractMessage(error);
    if (reason.empty()) {
      reason = "unknown failure";
    }
    ++total_;
    const std::string kind = kindOf(reason);
    const uint64_t count = ++counts_[kind];
    if (count == 1) {
      const std::string where = target.empty() ? std::string() : " '" + target + "'";
      write("Error: the " + module_ + " module could not save" + where + ": " + reason);
    } else if (isPowerOfTen(count)) {
      write("Error: the " + module_ + " module could not save: the same failure has occurred " +
            std::to_string(count) + " times: " + kind);
    }
  } catch (...) {
  }
}

void SaveFailures::write(const std::string& text) const {
  if (logging::isLoggingEnabled()) {
    logging::detail::LogRecord(logging::Severity::error) << text;
  } else {
    std::cerr << text << std::endl;
  }
}

}  // namespace oxmira::detail
