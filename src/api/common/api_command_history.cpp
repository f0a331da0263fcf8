/*
 * Keeps records in a deque bounded by maximum_ and renders them through a formatter chosen anew on
 * each call. Both renderings choose the formatter before they look at the records, so without one
 * they throw even when the list is empty.
 */
#include "api/common/api_command_history.h"

#include <boost/current_function.hpp>
#include <boost/exception/info.hpp>

#include "logging/log_record.h"

namespace oxmira {

ApiCommandHistory::ApiCommandHistory(uint64_t maximum) : maximum_(maximum) {}

void ApiCommandHistory::append(const ApiCommandInfo& record) {
  records_.push_back(record);
  // The check follows the push: with a maximum of 2, the third append brings the size to 3 and the
  // oldest record goes. With a maximum of 0, the record just added is the one dropped.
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
  // Thrown as itself, not wrapped: a wrapper would be the most derived class and build the virtual base
  // without the message.
  throw ApiCommandHistoryError("API command formatter unavailable.")
      << boost::throw_file(__FILE__) << boost::throw_line(__LINE__) << boost::throw_function(BOOST_CURRENT_FUNCTION);
}

std::pair<LogStyle, std::string> ApiCommandHistory::format(ApiCommandFormatter* formatter) const {
  ApiCommandFormatter& chosen = chooseFormatter(formatter);
  std::string text = chosen.header() + "\n";
  for (const auto& record : records_) {
    // A record the formatter returns no text for adds nothing, not even a blank line.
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
