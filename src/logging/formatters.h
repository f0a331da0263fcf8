#pragma once
// Line formatters of the text sinks (console, files, syslog) and the two operations that build
// and configure those sinks. Pulls in Boost.Log: include it only where sinks are built.
//
// Two layouts exist. Classic:
//   2026-03-04 05:06:07.089000 [0x00007f...a0/main           ] [17] [info] Connected
// logfmt:
//   ts=2026-03-04T05:06:07.089000Z level=warning count=18 tid=0x... tname=main msg="Reply took 2 s"
// Attributes beyond the six known ones ("ts", "count", "tid", "tname", "Severity", the message) are
// extra attributes, written after the fixed fields.

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/attribute_value.hpp>
#include <boost/log/attributes/attribute_value_set.hpp>
#include <boost/log/core/record_view.hpp>
#include <boost/log/expressions/formatter.hpp>
#include <boost/log/sinks/basic_sink_frontend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "logging/log_format_config.h"
#include "logging/severity.h"

namespace oxmira::logging {

using RecordFormatter = boost::log::formatter;
using LevelGetter = std::function<Severity()>;

// The logfmt or classic formatter of the configuration, coloured when `colored` is set.
RecordFormatter makeFormatter(const LogFormatConfig& config);
RecordFormatter classicFormatter(const LogFormatConfig& config);
RecordFormatter logfmtFormatter(const LogFormatConfig& config);
// Wraps the formatter's line: yellow for warning, red for error and fatal, and a reset after
// every line.
RecordFormatter makeColored(RecordFormatter formatter);

// Writes the record's time ("ts") with the pattern of the time format, in local time or in UTC
// with a trailing "Z".
class DateTimeFormatter {
 public:
  DateTimeFormatter(LogFormatConfig::TimeFormat timeFormat, LogFormatConfig::TimeZone timeZone);
  void operator()(const boost::log::record_view& record, boost::log::formatting_ostream& out) const;
  // The record's "ts", converted to local time when so configured; not-a-date-time when absent.
  boost::posix_time::ptime getTime(const boost::log::record_view& record) const;
  const std::string& pattern() const { return pattern_; }

 private:
  bool toLocal_;
  std::string pattern_;
};

// Formats a time with a pattern of %Y %m %d %H %M %S and %f (six-digit fraction); other
// characters are copied. Gives the same text as formatTime of utils/time.h for these patterns
// without building a locale facet per line, which matters on the path of every log line.
std::string formatLogTime(const boost::posix_time::ptime& time, std::string_view pattern);

// True when the name is none of the six known attribute names.
bool isExtraAttribute(const boost::log::attribute_name& name);
bool hasExtraAttributes(const boost::log::record_view& record);
bool hasExtraAttributes(const boost::log::attribute_value_set& values);

// The quoted form of a logfmt value: enclosed in double quotes, with backslash, double quote and
// control bytes escaped (\\, \", \n, \r, \t, \xHH), so a value can never end its line early.
std::string quoteLogValue(std::string_view text);

// Writes one attribute value of a simple type (32/64-bit integers, double, string, thread id);
// other types write nothing. Strings are quoted with quoteLogValue when asked.
class SimpleAttributeWriter {
 public:
  SimpleAttributeWriter(std::ostream& stream, bool quoteStrings)
      : stream_(stream), quoteStrings_(quoteStrings) {}
  void write(const boost::log::attribute_value& value) const;

 private:
  std::ostream& stream_;
  bool quoteStrings_;
};

namespace detail {

using TextStreamSink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;

// A synchronous text sink writing to `stream` (not owned: it must outlive the sink). The sink is
// not registered with the logging core.
boost::shared_ptr<TextStreamSink> makeOstreamSink(std::ostream& stream);

// Gives a text sink the formatter of `config` and a filter admitting records whose severity is at
// least what `levelGetter` returns at that moment.
void configureSink(boost::log::sinks::basic_formatting_sink_frontend<char>& sink, LevelGetter levelGetter,
                   const LogFormatConfig& config);

// Sinks join and leave the logging core through these, which keep the records' level check in step: a
// record below the level of every sink is dropped before anything of it is made, so a record nobody takes
// costs about what one does while logging is off. `level` is the level the sink's filter admits (as given to
// configureSink); an empty one stands for a sink that takes every severity. A sink added to the core any
// other way would miss the records below the levels of the sinks added here.
void addSink(const boost::shared_ptr<boost::log::sinks::sink>& sink, LevelGetter level = {});
void removeSink(const boost::shared_ptr<boost::log::sinks::sink>& sink);
void removeAllSinks();
// Reads the sinks' levels again: called whenever a level that a sink's filter reads has changed.
void refreshSinkLevels();

}  // namespace detail
}  // namespace oxmira::logging
