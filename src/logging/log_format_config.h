#pragma once
// How a text sink lays out its lines; zero-initialised it means classic lines in local time, a
// blank between date and time, no colour.

#include <cstdint>

namespace oxmira::logging {

struct LogFormatConfig {
  enum class TimeZone : std::int32_t {
    // Time converted from UTC to local time.
    local = 0,
    // Time kept in UTC; the text ends in "Z".
    utc = 1,
  };
  enum class TimeFormat : std::int32_t {
    // "%Y-%m-%d %H:%M:%S.%f"
    plain = 0,
    // "%Y-%m-%dT%H:%M:%S.%f"
    iso = 1,
  };
  enum class Format : std::int32_t {
    classic = 0,
    // Every non-zero value selects logfmt.
    logfmt = 1,
  };

  // Wrap each line in ANSI colour codes by severity.
  bool colored = false;
  TimeZone timeZone = TimeZone::local;
  TimeFormat timeFormat = TimeFormat::plain;
  Format format = Format::classic;
};

}  // namespace oxmira::logging
