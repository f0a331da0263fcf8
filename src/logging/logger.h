#pragma once
// Process-wide logging setup: switching logging on and off, the sinks (console, rotating files,
// syslog, per-severity statistics), their levels, the log folder and the syslog server.
//
//   logging::initLogs("vxPython");                       // console + files in the default folder
//   logging::setLogLevel(Severity::debug, LogSink::file);
//   logging::setSyslogServer("logs.example", 514);
//   logging::closeLogs();
//
// The default log folder is /tmp/<app>Log_<USER> (or /tmp/<app>Log without USER). It is created
// with mode 0700 and used only when it is a real folder owned by this user and closed to others;
// otherwise files go to <HOME>/Oxmira/Kestro/<app>Log, or file logging is refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/thread/shared_mutex.hpp>

#include "logging/log_format_config.h"
#include "logging/severity.h"
#include "utils/from_string.h"

namespace oxmira::logging {

// Selects sinks for the level calls.
enum class LogSink : std::int32_t {
  all = 0,
  console = 1,
  file = 2,
  syslog = 3,
};

// File sink settings of LogConfig (LogConfig::FileSink).
struct LogFileSinkConfig {
  // The log folder; empty selects the default folder.
  std::string path;
  LogFormatConfig format;
  // A file that reaches this size is closed and a new one begun (bytes).
  std::uint64_t rotationSize = 4 * 1024 * 1024;
  // Most log files of the application kept in the folder.
  std::uint64_t maxFiles = 512;
  // Most bytes kept in closed log files.
  std::uint64_t maxTotalSize = 16 * 1024 * 1024;
  // Free space the folder's drive keeps; older files are deleted to keep it (bytes).
  std::uint64_t minFreeSpace = 100 * 1024 * 1024;
};

// Console sink settings of LogConfig (LogConfig::ConsoleSink).
struct LogConsoleSinkConfig {
  LogFormatConfig format;
};

// Syslog sink settings of LogConfig (LogConfig::SyslogSink).
struct LogSyslogSinkConfig {
  // Host name or address of the syslog server; empty means no syslog.
  std::string host;
  std::uint16_t port = 514;
  // The syslog level that building the sink sets.
  Severity logLevel = Severity::warning;
};

struct LogConfig {
  using FileSink = LogFileSinkConfig;
  using ConsoleSink = LogConsoleSinkConfig;
  using SyslogSink = LogSyslogSinkConfig;

  // Prefix of the log file names and of the default folder.
  std::string appName;
  // Absent: no file sink.
  std::optional<FileSink> fileSink;
  // Required; its absence makes initLogs fail.
  std::optional<ConsoleSink> consoleSink;
  // Absent: an existing syslog sink stays; a present one with an empty host removes it.
  std::optional<SyslogSink> syslogSink;
};

// Starts the statistics and console sinks, then syslog and file sinks. False only when the
// statistics or console sink could not be started; file and syslog failures are reported on the
// standard error stream. Sinks are added, not replaced: call closeLogs before re-initialising.
bool initLogs(const LogConfig& config);
// Console and file sink in the current log folder, the stored syslog server.
bool initLogs(const std::string& appName);
// initLogs("vxServer").
bool initLogs();
bool initLogs(const std::string& appName, const std::string& logPath, bool fileLogging,
              const LogFormatConfig& format);

// Flushes and removes every sink and disables the logging core.
void closeLogs();

// True while the logging core is enabled (between initLogs and closeLogs).
bool isLoggingEnabled();

// Names the calling thread in its log records ("tname"); a thread keeps its first name.
void setThreadName(const std::string& name);

// `all` sets the general level and the three sink levels; other sinks set their own level; an
// unknown sink value changes nothing.
void setLogLevel(Severity severity, LogSink sink = LogSink::all);
// The general level (set with `all`; no sink filters on it).
Severity getLogLevel();
// The level of console, file or syslog; throws Exception for `all` and unknown values.
Severity getLogLevel(LogSink sink);
void setLogLevelConsole(Severity severity);
Severity getLogLevelConsole();
void setLogLevelFile(Severity severity);
Severity getLogLevelFile();

// Changes the general level for the life of the object. Holds the level lock in upgrade mode
// meanwhile: getters and sink filters go on, level setters on other threads wait, and the same
// thread must not call a setter.
class ScopedLogLevelChange {
 public:
  explicit ScopedLogLevelChange(Severity severity);
  ~ScopedLogLevelChange();
  ScopedLogLevelChange(const ScopedLogLevelChange&) = delete;
  ScopedLogLevelChange& operator=(const ScopedLogLevelChange&) = delete;

 private:
  boost::upgrade_lock<boost::shared_mutex> lock_;
  Severity saved_;
};

// Stores the syslog server and rebuilds the syslog sink (its level stays); resolution failures
// reach the caller.
void setSyslogServer(const std::string& host, std::uint16_t port);
// Host empty, port 514, level warning; the maker's internal server (port 1514) inside the maker's
// own network.
LogConfig::SyslogSink getDefaultSyslogSink();

// Sets the log folder and restarts logging when it is enabled.
void setLogPathApplication(const std::string& path);
// The log folder in use, or the one the next initLogs will use; empty until one is known.
std::string getLogPathApplication();

namespace detail {

// Deletes the application's log files ("<appName>_" prefix, case-sensitive) beyond the newest
// `maxFiles`; file-system errors are thrown.
void enforceMaxLogFilesLimit(const std::string& appName, const std::string& folder, std::uint64_t maxFiles);

// The application name of the latest initLogs.
std::string lastAppName();

}  // namespace detail
}  // namespace oxmira::logging

namespace oxmira {

// "all", "console", "file", "syslog" (case-sensitive); empty otherwise.
template <>
struct FromStringConverter<logging::LogSink> {
  static std::optional<logging::LogSink> fromString(std::string_view text);
};

}  // namespace oxmira
