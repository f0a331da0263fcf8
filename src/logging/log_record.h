#pragma once
// The log record through which every subsystem logs:
//
//   logging::detail::LogRecord(Severity::info) << "Connected to " << host;
//   logging::detail::LogRecord(Severity::warning, "Reply took {} s", seconds);
//
// A record is opened on the process-wide logger when it is made and handed to the sinks when it
// is destroyed, normally at the end of the statement that made it. While logging is switched off,
// or when no sink's level admits the severity, the record stays closed: streaming into it and the
// format-string constructor return at once without producing any text.
//
// This header stays free of Boost.Log so that every file that logs compiles quickly; the
// record and its stream live in opaque storage set up by log_record.cpp.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "logging/severity.h"

namespace oxmira::logging::detail {

class LogRecord {
 public:
  explicit LogRecord(Severity severity);

  // Opens a record and, when it is open, writes the text formatted with fmt ("{}" placeholders).
  template <typename... Args>
  LogRecord(Severity severity, fmt::format_string<Args...> format, Args&&... args) : LogRecord(severity) {
    if (stream_ != nullptr) {
      writeText(fmt::vformat(format, fmt::make_format_args(args...)));
    }
  }

  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  LogRecord(LogRecord&&) = delete;
  LogRecord& operator=(LogRecord&&) = delete;

  // Hands an open record to the sinks; never throws.
  ~LogRecord();

  // True when some sink accepted the record; text written into a closed record is dropped.
  bool isOpen() const noexcept { return stream_ != nullptr; }

  // Writes the value's stream form (error codes as "category:number").
  template <typename T>
  LogRecord& operator<<(const T& value) {
    if (stream_ != nullptr) {
      *stream_ << value;
    }
    return *this;
  }

  // Stream manipulators such as std::hex.
  LogRecord& operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    if (stream_ != nullptr) {
      *stream_ << manipulator;
    }
    return *this;
  }
  LogRecord& operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    if (stream_ != nullptr) {
      *stream_ << manipulator;
    }
    return *this;
  }

  void writeText(std::string_view text);

 private:
  // Size of a Boost.Log record plus its record stream; checked in log_record.cpp.
  static constexpr std::size_t kStorageSize = 512;

  std::ostream* stream_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kStorageSize];
};

// Registers the global attributes "ts" (UTC clock), "count" (32-bit counter from 0) and "tid"
// (thread identifier) with the logging core. A name already registered keeps its first attribute.
void addLoggerAttributes();

// Gives the calling thread's records the name `name` (attribute "tname"); a thread keeps the first
// name it gives itself.
void addThreadLoggerAttributes(const std::string& name);

}  // namespace oxmira::logging::detail
