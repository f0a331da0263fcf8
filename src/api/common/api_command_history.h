#pragma once
// The bounded list of the command records that the command log accepted, oldest first. It renders them, all or
// only the newest, as script text with the log's current formatter or with one the caller supplies: a
// formatter keeps state (an open transaction), so a caller that wants a rendering of its own passes a new one
// from makeApiCommandFormatter. The owner serialises every call.

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "api/common/api_command_formatter.h"
#include "api/common/api_command_info.h"
#include "errors/exception.h"

namespace oxmira {

// Raised when neither the caller nor the log supplies a formatter.
class ApiCommandHistoryError : public virtual VXAPIException {
 public:
  explicit ApiCommandHistoryError(std::string message) : VXAPIException(std::move(message)) {}
};

class ApiCommandHistory {
 public:
  explicit ApiCommandHistory(uint64_t maximum);

  // Keeps a copy; past the maximum the oldest record goes (the first time with one warning in the log).
  void append(const ApiCommandInfo& record);
  // The style used and the header, a line break and every record's text with a line break.
  std::pair<LogStyle, std::string> format(ApiCommandFormatter* formatter) const;
  // The style used and the newest record's text alone; empty when there is none.
  std::pair<LogStyle, std::string> formatLast(ApiCommandFormatter* formatter) const;

  // The default formatter of the renderings; not owned.
  void setFormatter(ApiCommandFormatter* formatter) noexcept { formatter_ = formatter; }
  bool ready() const noexcept { return ready_; }
  // Sets the ready flag and tells whether it was set before.
  bool setReady() noexcept { return std::exchange(ready_, true); }
  size_t size() const noexcept { return records_.size(); }
  const std::deque<ApiCommandInfo>& records() const noexcept { return records_; }

 private:
  ApiCommandFormatter& chooseFormatter(ApiCommandFormatter* formatter) const;

  uint64_t maximum_;
  bool warned_ = false;
  std::deque<ApiCommandInfo> records_;
  ApiCommandFormatter* formatter_ = nullptr;
  bool ready_ = false;
};

}  // namespace oxmira
