#include "api/common/api_command_history.h"

#include "logging/log_record.h"

namespace oxmira {

ApiCommandHistory::ApiCommandHistory(uint64_t maximum) : maximum_(maximum) {}

void ApiCommandHistory::append(const ApiCommandInfo& record) {
  records_.push_back(record);
  if (records_.size() <= maximum_) return;
  if (!warned_) {
    warned_ = true;
    logging::detail::LogRecord(logging::Severity::warning,
                               "API command history reached maximum of '{}' records, discarding oldest from now on.",
                               maximum_);
  }
  records_.pop_front();
}

ApiCommandFormatter& ApiCommandHistory::chooseFormatter(ApiCommandFormatter* formatter) const {
  if (formatter != nullptr) return *formatter;
  if (formatter_ != nullptr) return *formatter_;
  OXMIRA_THROW(ApiCommandHistoryError("API command formatter unavailable."));
}

std::pair<LogStyle, std::string> ApiCommandHistory::format(ApiCommandFormatter* formatter) const {
  ApiCommandFormatter& chosen = chooseFormatter(formatter);
  std::string text = chosen.header() + "\n";
  for (const auto& record : records_) {
    if (auto line = chosen.format(record)) text += *line + "\n";
  }
  return {chosen.style(), std::move(text)};
}

std::pair<LogStyle, std::string> ApiCommandHistory::formatLast(ApiCommandFormatter* formatter) const {
  ApiCommandFormatter& chosen = chooseFormatter(formatter);
  std::string text;
  if (!records_.empty()) text = chosen.format(records_.back()).value_or("");
  return {chosen.style(), std::move(text)};
}

}  // namespace oxmira
