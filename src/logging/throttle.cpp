/*
 * Decides whether a log statement may write again and, if so, writes its record.
 * ThrottledLogRecord asks once in its constructor, gathers text only if let through and opens the
 * real record in its destructor. The decision runs through LoggerThrottle to the single
 * MessageTracker, whose mutex guards the set of stamped keys.
 */
#include "logging/throttle.h"

#include <exception>
#include <functional>

#include "logging/log_record.h"
#include "utils/exception_report.h"

namespace oxmira::logging::detail {

namespace {

// Periods up to 9223372036 seconds fit into the 64-bit result.
std::int64_t nanosecondsOf(std::int64_t seconds) {
  return seconds * 1'000'000'000;
}

// True when strictly more than the entry's own period has passed between its stamp and `now`.
bool hasExpired(const TrackedMessage& entry, std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - entry.time).count();
  return nanosecondsOf(entry.period) < elapsed;
}

}  // namespace

TrackedMessage::TrackedMessage(std::string_view text, std::int64_t periodSeconds)
    : hash(std::hash<std::string_view>{}(text)),
      period(periodSeconds),
      time(std::chrono::steady_clock::now()) {}

bool MessageTracker::isFresh(std::string_view text, std::int64_t periodSeconds) {
  const TrackedMessage message(text, periodSeconds);
  std::lock_guard lock(mutex_);
  return isFresh(message);
}

// Freshness is measured with the new message's period, whereas the clean-up uses the period stored
// in each entry. With a period of 5 and a stamp at 10 s, a message at exactly 15 s is refused and
// one just after it passes. A refused message does not renew the stamp, so a steady flood still
// gets through about once per period.
bool MessageTracker::isFresh(const TrackedMessage& message) {
  const auto found = messages_.find(message);
  const bool fresh =
      found == messages_.end() ||
      nanosecondsOf(message.period) <
          std::chrono::duration_cast<std::chrono::nanoseconds>(message.time - found->time).count();
  // May erase the entry behind found, so fresh has to be computed before this call.
  cleanupStale(message.time);
  if (!fresh) {
    return false;
  }
  // An entry that survived the clean-up (its own, longer period still runs) is kept unchanged.
  messages_.insert(message);
  return true;
}

void MessageTracker::cleanupStale(std::chrono::steady_clock::time_point now) {
  std::erase_if(messages_, [now](const TrackedMessage& entry) { return hasExpired(entry, now); });
}

void MessageTracker::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

std::unique_ptr<MessageTracker> MessageTrackerSingleton::messageTracker_;
std::once_flag MessageTrackerSingleton::initialized_;

void MessageTrackerSingleton::initialize() {
  messageTracker_ = std::make_unique<MessageTracker>();
}

MessageTracker& MessageTrackerSingleton::getInstance() {
  std::call_once(initialized_, &MessageTrackerSingleton::initialize);
  return *messageTracker_;
}

bool LoggerThrottle::let(std::string_view text) const {
  return MessageTrackerSingleton::getInstance().isFresh(text, period_);
}

void LoggerThrottle::clear() {
  MessageTrackerSingleton::getInstance().clear();
}

std::string SeverityWithLocation::throttleKey() const {
  const char* file = location_.file_name();
  return std::string(file != nullptr ? file : "") + ":" + std::to_string(location_.line());
}

// let_ is computed from the two members before it, so they must stay declared ahead of it in the
// class. Asking also stamps the key.
ThrottledLogRecord::ThrottledLogRecord(const SeverityWithLocation& severityWithLocation,
                                       std::int64_t periodSeconds)
    : severityWithLocation_(severityWithLocation),
      throttle_(periodSeconds),
      let_(throttle_.let(severityWithLocation_.throttleKey())) {}

ThrottledLogRecord::~ThrottledLogRecord() {
  if (!let_) {
    return;
  }
  // An exception leaving a destructor would end the program, so failures are reported to clog
  // instead.
  try {
    LogRecord record(severityWithLocation_.severity());
    if (record.isOpen()) {
      record.writeText(text_.view());
    }
  } catch (...) {
    oxmira::detail::logExceptionToClog(std::current_exception(), "ThrottledLogRecord dtor", true);
  }
}

}  // namespace oxmira::logging::detail
