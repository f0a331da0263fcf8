#pragma once
// Forward declarations of the logging subsystem.

#include <cstdint>

namespace oxmira::logging {

enum class Severity : std::int32_t;
enum class LogSink : std::int32_t;
struct LogFormatConfig;
struct LogConfig;
class ScopedLogLevelChange;

namespace detail {
class LogRecord;
class ThrottledLogRecord;
class SeverityWithLocation;
class LoggerThrottle;
class MessageTracker;
class StatisticsLoggerBackend;
}  // namespace detail

}  // namespace oxmira::logging

namespace oxmira {
class LoggedScopeExit;
}  // namespace oxmira
