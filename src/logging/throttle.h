#pragma once
// Throttled log records: messages that could flood the log (a failing metrics datagram, a stream
// that keeps losing frames) are written at most once per period for their source position.
//
//   logging::detail::ThrottledLogRecord({Severity::error}, 5) << "Failed to send metrics: " << why;
//
// The key is the source position of the logging statement, "<file>:<line>". The throttle decides
// when the record is made, before and regardless of the sinks' levels.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/assert/source_location.hpp>

#include "logging/severity.h"

namespace oxmira::logging::detail {

// One stamped key of the tracker; tracked messages are ordered (and counted equal) by hash alone.
struct TrackedMessage {
  TrackedMessage(std::string_view text, std::int64_t periodSeconds);
  TrackedMessage(std::uint64_t hash, std::int64_t periodSeconds, std::chrono::steady_clock::time_point time)
      : hash(hash), period(periodSeconds), time(time) {}

  std::uint64_t hash;
  // Seconds during which the key stays silenced.
  std::int64_t period;
  std::chrono::steady_clock::time_point time;

  bool operator<(const TrackedMessage& other) const { return hash < other.hash; }
};

// Process-wide memory of recently logged keys.
class MessageTracker {
 public:
  // True when the key may be logged now (no stamp, or strictly more than its period since it).
  bool isFresh(std::string_view text, std::int64_t periodSeconds);
  // The decision itself; the caller holds the mutex.
  bool isFresh(const TrackedMessage& message);
  // Removes every entry whose own period has passed at `now`.
  void cleanupStale(std::chrono::steady_clock::time_point now);
  void clear();

 private:
  std::mutex mutex_;
  std::set<TrackedMessage> messages_;
};

class MessageTrackerSingleton {
 public:
  // Makes a new, empty tracker the process's tracker.
  static void initialize();
  static MessageTracker& getInstance();

 private:
  static std::unique_ptr<MessageTracker> messageTracker_;
  static std::once_flag initialized_;
};

class LoggerThrottle {
 public:
  explicit LoggerThrottle(std::int64_t periodSeconds) : period_(periodSeconds) {}
  bool let(std::string_view text) const;
  // Empties the whole process-wide tracker (every key).
  static void clear();

 private:
  std::int64_t period_;
};

class SeverityWithLocation {
 public:
  // The location defaults to the caller's position (compiler built-ins, available to GCC and
  // Clang alike, also where the standard library lacks <source_location>).
  SeverityWithLocation(Severity severity, const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                       const char* function = __builtin_FUNCTION())
      : severity_(severity), location_(file, static_cast<boost::uint_least32_t>(line), function) {}
  SeverityWithLocation(Severity severity, const boost::source_location& location)
      : severity_(severity), location_(location) {}

  Severity severity() const { return severity_; }
  const boost::source_location& location() const { return location_; }
  // "<file name>:<line>".
  std::string throttleKey() const;

 private:
  Severity severity_;
  boost::source_location location_;
};

// A record written only when its source position was not logged within the period (seconds).
class ThrottledLogRecord {
 public:
  ThrottledLogRecord(const SeverityWithLocation& severityWithLocation, std::int64_t periodSeconds);
  ThrottledLogRecord(const ThrottledLogRecord&) = delete;
  ThrottledLogRecord& operator=(const ThrottledLogRecord&) = delete;
  // Writes the record when it was let through; never throws.
  ~ThrottledLogRecord();

  bool isLet() const { return let_; }

  template <typename T>
  ThrottledLogRecord& operator<<(const T& value) {
    if (let_) {
      text_ << value;
    }
    return *this;
  }

 private:
  SeverityWithLocation severityWithLocation_;
  std::ostringstream text_;
  LoggerThrottle throttle_;
  bool let_;
};

}  // namespace oxmira::logging::detail
