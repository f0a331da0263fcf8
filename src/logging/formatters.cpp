#include "logging/formatters.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/core/null_deleter.hpp>
#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/attributes/value_visitation.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/make_shared.hpp>
#include <boost/mpl/vector.hpp>

namespace oxmira::logging {

namespace {

namespace blog = boost::log;

constexpr std::size_t kThreadNameWidth = 15;

const blog::attribute_name& tsName() {
  static const blog::attribute_name name("ts");
  return name;
}
const blog::attribute_name& countName() {
  static const blog::attribute_name name("count");
  return name;
}
const blog::attribute_name& tidName() {
  static const blog::attribute_name name("tid");
  return name;
}
const blog::attribute_name& tnameName() {
  static const blog::attribute_name name("tname");
  return name;
}
const blog::attribute_name& severityName() {
  static const blog::attribute_name name("Severity");
  return name;
}
const blog::attribute_name& messageName() {
  static const blog::attribute_name name = blog::expressions::smessage.get_name();
  return name;
}

constexpr std::size_t kKnownAttributeCount = 6;

// Ids of the six known attribute names, sorted; built once.
const std::array<blog::attribute_name::id_type, kKnownAttributeCount>& knownAttributeIds() {
  static const auto ids = [] {
    std::array<blog::attribute_name::id_type, kKnownAttributeCount> sorted = {
        tsName().id(),    countName().id(),    tidName().id(),
        tnameName().id(), severityName().id(), messageName().id()};
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }();
  return ids;
}

using ThreadId = blog::attributes::current_thread_id::value_type;

template <typename T>
blog::value_ref<T> attributeOf(const blog::record_view& record, const blog::attribute_name& name) {
  return blog::extract<T>(name, record);
}

// Writes the record's extra attributes through `writeOne(name, value)`; returns whether any was
// written.
template <typename WriteOne>
void forEachExtraAttribute(const blog::record_view& record, WriteOne&& writeOne) {
  if (!hasExtraAttributes(record)) {
    return;
  }
  for (const auto& [name, value] : record.attribute_values()) {
    if (isExtraAttribute(name)) {
      writeOne(name, value);
    }
  }
}

void writeThreadId(const blog::record_view& record, blog::formatting_ostream& out) {
  if (auto tid = attributeOf<ThreadId>(record, tidName())) {
    out << tid.get();
  }
}

void writeMessage(const blog::record_view& record, blog::formatting_ostream& out, bool quoted) {
  const auto& values = record.attribute_values();
  const auto found = values.find(messageName());
  if (found == values.end()) {
    return;
  }
  if (auto narrow = found->second.extract<std::string>()) {
    if (quoted) {
      out << "msg=" << quoteLogValue(narrow.get());
    } else {
      out << narrow.get();
    }
  } else if (auto wide = found->second.extract<std::wstring>()) {
    if (!quoted) {
      out << wide.get();
    }
  }
}

class ClassicFormatter {
 public:
  explicit ClassicFormatter(const LogFormatConfig& config) : time_(config.timeFormat, config.timeZone) {}

  void operator()(const blog::record_view& record, blog::formatting_ostream& out) const {
    time_(record, out);
    out << " [";
    writeThreadId(record, out);
    out << '/';
    writeThreadName(record, out);
    out << "] [";
    if (auto count = attributeOf<std::uint32_t>(record, countName())) {
      out << count.get();
    }
    out << "] [";
    if (auto severity = attributeOf<Severity>(record, severityName())) {
      out << severity.get();
    }
    out << "] ";
    writeExtraAttributes(record, out);
    writeMessage(record, out, false);
  }

 private:
  static void writeThreadName(const blog::record_view& record, blog::formatting_ostream& out) {
    std::string name = "unnamed_thread";
    if (auto tname = attributeOf<std::string>(record, tnameName())) {
      name = tname.get().substr(0, kThreadNameWidth);
    }
    name.resize(std::max(name.size(), kThreadNameWidth), ' ');
    out << name;
  }

  static void writeExtraAttributes(const blog::record_view& record, blog::formatting_ostream& out) {
    bool first = true;
    forEachExtraAttribute(record, [&](const blog::attribute_name& name, const blog::attribute_value& value) {
      out << (first ? "(" : ", ") << name.string() << ": ";
      out.flush();
      SimpleAttributeWriter(out.stream(), false).write(value);
      first = false;
    });
    if (!first) {
      out << ") ";
    }
  }

  DateTimeFormatter time_;
};

class LogfmtFormatter {
 public:
  // logfmt lines always use the ISO time layout.
  explicit LogfmtFormatter(const LogFormatConfig& config)
      : time_(LogFormatConfig::TimeFormat::iso, config.timeZone) {}

  void operator()(const blog::record_view& record, blog::formatting_ostream& out) const {
    out << "ts=";
    time_(record, out);
    out << " level=";
    if (auto severity = attributeOf<Severity>(record, severityName())) {
      out << severity.get();
    }
    out << " count=";
    if (auto count = attributeOf<std::uint32_t>(record, countName())) {
      out << count.get();
    }
    out << " tid=";
    writeThreadId(record, out);
    out << " tname=";
    if (auto tname = attributeOf<std::string>(record, tnameName())) {
      out << tname.get();
    }
    out << ' ';
    forEachExtraAttribute(record, [&](const blog::attribute_name& name, const blog::attribute_value& value) {
      out << name.string() << '=';
      out.flush();
      SimpleAttributeWriter(out.stream(), true).write(value);
      out << ' ';
    });
    writeMessage(record, out, true);
  }

 private:
  DateTimeFormatter time_;
};

class ColoredFormatter {
 public:
  explicit ColoredFormatter(RecordFormatter inner) : inner_(std::move(inner)) {}

  void operator()(const blog::record_view& record, blog::formatting_ostream& out) const {
    if (auto severity = attributeOf<Severity>(record, severityName())) {
      if (severity.get() == Severity::warning) {
        out << "\x1b[33m";
      } else if (severity.get() == Severity::error || severity.get() == Severity::fatal) {
        out << "\x1b[31m";
      }
    }
    inner_(record, out);
    out << "\x1b[0m";
  }

 private:
  RecordFormatter inner_;
};

// Visitor of SimpleAttributeWriter over the supported value types.
struct ValueWriter {
  using result_type = void;
  std::ostream& out;
  bool quoteStrings;

  void operator()(const std::string& text) const { out << (quoteStrings ? quoteLogValue(text) : text); }
  void operator()(const ThreadId& id) const { out << id; }
  template <typename Number>
  void operator()(const Number& number) const {
    out << number;
  }
};

using SimpleValueTypes = boost::mpl::vector<std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double,
                                            std::string, ThreadId>;

}  // namespace

std::string formatLogTime(const boost::posix_time::ptime& time, std::string_view pattern) {
  if (time.is_special()) {
    return boost::posix_time::to_simple_string(time);
  }
  const auto date = time.date();
  const auto clock = time.time_of_day();
  std::string text;
  text.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      text += pattern[i];
      continue;
    }
    switch (pattern[++i]) {
      case 'Y':
        fmt::format_to(std::back_inserter(text), "{:04}", static_cast<int>(date.year()));
        break;
      case 'm':
        fmt::format_to(std::back_inserter(text), "{:02}", static_cast<int>(date.month()));
        break;
      case 'd':
        fmt::format_to(std::back_inserter(text), "{:02}", static_cast<int>(date.day()));
        break;
      case 'H':
        fmt::format_to(std::back_inserter(text), "{:02}", clock.hours());
        break;
      case 'M':
        fmt::format_to(std::back_inserter(text), "{:02}", clock.minutes());
        break;
      case 'S':
        fmt::format_to(std::back_inserter(text), "{:02}", clock.seconds());
        break;
      case 'f':
        fmt::format_to(std::back_inserter(text), "{:06}", clock.total_microseconds() % 1'000'000);
        break;
      default:
        text += '%';
        text += pattern[i];
    }
  }
  return text;
}

DateTimeFormatter::DateTimeFormatter(LogFormatConfig::TimeFormat timeFormat,
                                     LogFormatConfig::TimeZone timeZone)
    : toLocal_(timeZone == LogFormatConfig::TimeZone::local),
      pattern_(timeFormat == LogFormatConfig::TimeFormat::plain ? "%Y-%m-%d %H:%M:%S.%f"
                                                                : "%Y-%m-%dT%H:%M:%S.%f") {
  if (timeZone == LogFormatConfig::TimeZone::utc) {
    pattern_ += 'Z';
  }
}

boost::posix_time::ptime DateTimeFormatter::getTime(const blog::record_view& record) const {
  auto ts = attributeOf<boost::posix_time::ptime>(record, tsName());
  if (!ts) {
    return boost::posix_time::ptime();
  }
  if (toLocal_) {
    return boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(ts.get());
  }
  return ts.get();
}

void DateTimeFormatter::operator()(const blog::record_view& record, blog::formatting_ostream& out) const {
  if (attributeOf<boost::posix_time::ptime>(record, tsName())) {
    out << formatLogTime(getTime(record), pattern_);
  }
}

RecordFormatter classicFormatter(const LogFormatConfig& config) {
  return ClassicFormatter(config);
}

RecordFormatter logfmtFormatter(const LogFormatConfig& config) {
  return LogfmtFormatter(config);
}

RecordFormatter makeColored(RecordFormatter formatter) {
  return ColoredFormatter(std::move(formatter));
}

RecordFormatter makeFormatter(const LogFormatConfig& config) {
  RecordFormatter formatter =
      config.format != LogFormatConfig::Format::classic ? logfmtFormatter(config) : classicFormatter(config);
  return config.colored ? makeColored(std::move(formatter)) : formatter;
}

bool isExtraAttribute(const blog::attribute_name& name) {
  const auto& ids = knownAttributeIds();
  return !std::binary_search(ids.begin(), ids.end(), name.id());
}

bool hasExtraAttributes(const blog::attribute_value_set& values) {
  knownAttributeIds();
  return values.size() > kKnownAttributeCount;
}

bool hasExtraAttributes(const blog::record_view& record) {
  return hasExtraAttributes(record.attribute_values());
}

std::string quoteLogValue(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        quoted += "\\\\";
        break;
      case '"':
        quoted += "\\\"";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\t':
        quoted += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(quoted), "\\x{:02x}", byte);
        } else {
          quoted += c;
        }
    }
  }
  quoted += '"';
  return quoted;
}

void SimpleAttributeWriter::write(const blog::attribute_value& value) const {
  blog::visit<SimpleValueTypes>(value, ValueWriter{stream_, quoteStrings_});
}

namespace detail {

boost::shared_ptr<TextStreamSink> makeOstreamSink(std::ostream& stream) {
  auto sink = boost::make_shared<TextStreamSink>();
  sink->locked_backend()->add_stream(boost::shared_ptr<std::ostream>(&stream, boost::null_deleter()));
  return sink;
}

void configureSink(blog::sinks::basic_formatting_sink_frontend<char>& sink, LevelGetter levelGetter,
                   const LogFormatConfig& config) {
  sink.set_formatter(makeFormatter(config));
  sink.set_filter([levelGetter = std::move(levelGetter)](const blog::attribute_value_set& values) {
    const auto severity = blog::extract<Severity>(severityName(), values);
    return severity && severity.get() >= levelGetter();
  });
}

}  // namespace detail
}  // namespace oxmira::logging
