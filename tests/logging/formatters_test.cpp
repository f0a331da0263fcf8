/*
 * Fixes the exact shape of log lines in the classic and logfmt layouts: time, thread, counter,
 * severity, extra attributes, colour and escaping. Most tests open one or two captures, write a
 * record and match the formatted text, so the whole path from record to sink is covered. Records
 * that depend on a thread's name or attributes are written on a short-lived thread, which keeps
 * both away from the test thread. A few tests call the time, quoting and attribute helpers
 * directly.
 */
#include "logging/formatters.h"

#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/core/core.hpp>

#include "log_capture.h"
#include "logging/log_record.h"
#include "logging/logger.h"
#include "utils/time.h"

namespace oxmira::logging {
namespace {

using detail::LogRecord;
using testing::LogCapture;
using Format = LogFormatConfig::Format;

constexpr LogFormatConfig kClassic{};
// Differs from kClassic in the layout alone, so the tests that use both compare the same settings
// otherwise.
constexpr LogFormatConfig kLogfmt{.format = Format::logfmt};

// Runs `body` on a thread named `name` (unnamed when empty).
template <typename Body>
void onThread(const std::string& name, Body body) {
  // The thread is joined in the same statement, so the references it captures stay valid and the
  // record is written before the caller reads the capture.
  std::thread([&] {
    if (!name.empty()) {
      setThreadName(name);
    }
    body();
  }).join();
}

// Adds a string attribute to the calling thread's records while it lives.
class ThreadAttribute {
 public:
  // Boost.Log keeps thread attributes per thread, so the object has to be created and destroyed on
  // the thread that writes the records. The iterator returned by the insertion is what the
  // destructor needs to remove it.
  ThreadAttribute(const std::string& name, const std::string& value)
      : it_(boost::log::core::get()
                ->add_thread_attribute(name, boost::log::attributes::constant<std::string>(value))
                .first) {}
  ~ThreadAttribute() { boost::log::core::get()->remove_thread_attribute(it_); }

 private:
  boost::log::attribute_set::iterator it_;
};

TEST(LogFormat, ClassicLineLayout) {
  LogCapture capture(kClassic);
  onThread("main", [] { LogRecord(Severity::info) << "Connected"; });
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The name column is 15 characters wide: "main" takes 4 and the pattern asks for 11 spaces. The
  // thread id has 16 hex digits, padded with zeros.
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[0x[0-9a-f]{16}/main {11}\] \[\d+\] \[info\] Connected)")))
      << lines[0];
}

TEST(LogFormat, LogfmtLineLayout) {
  // With UTC the time ends in Z, which the pattern below requires.
  LogCapture capture({.timeZone = LogFormatConfig::TimeZone::utc, .format = Format::logfmt});
  onThread("main", [] { LogRecord(Severity::warning) << "Reply took 2 s"; });
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0],
                               std::regex(R"(ts=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z level=warning )"
                                          R"(count=\d+ tid=0x[0-9a-f]{16} tname=main msg="Reply took 2 s")")))
      << lines[0];
}

TEST(LogFormat, ThreadNamesInBothLayouts) {
  struct Case {
    std::string threadName;
    std::string classic;
    std::string logfmt;
  };
  // Classic cuts or pads the name to 15 characters, so "acquisition-worker-7" becomes
  // "acquisition-wor" and "io" gets 13 spaces. Logfmt keeps the full name. A thread without a name
  // gets a placeholder in classic and an empty value in logfmt.
  const Case cases[] = {
      {"acquisition-worker-7", "/acquisition-wor] ", " tname=acquisition-worker-7 msg="},
      {"", "/unnamed_thread ] ", " tname= msg="},
      {"io", "/io             ] ", " tname=io msg="},
  };
  for (const auto& c : cases) {
    // Both sinks are attached at once, so a single record is formatted in both layouts.
    LogCapture classic(kClassic);
    LogCapture logfmt(kLogfmt);
    onThread(c.threadName, [] { LogRecord(Severity::info) << "x"; });
    EXPECT_NE(classic.text().find(c.classic), std::string::npos) << classic.text();
    EXPECT_NE(logfmt.text().find(c.logfmt), std::string::npos) << logfmt.text();
  }
}

TEST(LogFormat, ExtraAttributesFollowTheFixedFields) {
  LogCapture classic(kClassic);
  LogCapture logfmt(kLogfmt);
  onThread("main", [] {
    // Declared before the record and destroyed after it, so the attribute is in place when the
    // record collects its values.
    ThreadAttribute path("path", "/dev1/x");
    LogRecord(Severity::info) << "Connected";
  });
  EXPECT_NE(classic.text().find("[info] (path: /dev1/x) Connected"), std::string::npos) << classic.text();
  EXPECT_NE(logfmt.text().find(R"( tname=main path="/dev1/x" msg="Connected")"), std::string::npos)
      << logfmt.text();
}

TEST(LogFormat, SixAttributeValuesShowNoExtraGroup) {
  // Without a thread name, one extra attribute still makes only six values.
  LogCapture classic(kClassic);
  // A named thread has six known values, and path makes seven. Here tname is missing, which leaves
  // five plus path.
  onThread("", [] {
    ThreadAttribute path("path", "/dev1/x");
    LogRecord(Severity::info) << "Connected";
  });
  EXPECT_NE(classic.text().find("[info] Connected"), std::string::npos) << classic.text();
}

TEST(LogFormat, LogfmtValuesCannotForgeLines) {
  LogCapture logfmt(kLogfmt);
  // The real newline before "ts=" would otherwise begin a second line that reads like a record of
  // its own. Quotes and backslashes are escaped too, as a bare quote would end the msg value
  // early.
  LogRecord(Severity::info) << "say \"hi\"\\ \nts=forged\r\t\x01\x7f end";
  const auto lines = logfmt.lines();
  ASSERT_EQ(lines.size(), 1u) << logfmt.text();
  // A raw string, so the backslashes are the literal characters expected in the output, such as a
  // backslash and an n for the newline.
  EXPECT_NE(lines[0].find(R"(msg="say \"hi\"\\ \nts=forged\r\t\x01\x7f end")"), std::string::npos)
      << lines[0];
  // An empty value still gets its pair of quotes.
  EXPECT_EQ(quoteLogValue(""), "\"\"");
}

TEST(LogFormat, ColourBySeverity) {
  struct Case {
    Severity severity;
    std::string prefix;
  };
  // The prefix "20" is the start of the year and so means that no colour code comes first.
  // Warnings get one colour, error and fatal share another.
  const Case cases[] = {{Severity::info, "20"},
                        {Severity::status, "20"},
                        {Severity::warning, "\x1b[33m"},
                        {Severity::error, "\x1b[31m"},
                        {Severity::fatal, "\x1b[31m"}};
  for (const auto& c : cases) {
    LogCapture capture({.colored = true});
    LogRecord(c.severity) << "text";
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Searching backwards from position 0 can match only at the start of the line.
    EXPECT_EQ(lines[0].rfind(c.prefix, 0), 0u) << lines[0];
    // The reset code closes the line at each tested severity, also where no colour was set.
    EXPECT_TRUE(lines[0].ends_with("text\x1b[0m")) << lines[0];
  }
}

TEST(LogFormat, TimePatterns) {
  using LF = LogFormatConfig;
  // 89000 microseconds must print as .089000, so a lost leading zero would show up.
  const auto time = boost::posix_time::ptime(
      boost::gregorian::date(2026, 3, 4),
      boost::posix_time::time_duration(5, 6, 7) + boost::posix_time::microseconds(89000));
  struct Case {
    LF::TimeFormat format;
    LF::TimeZone zone;
    std::string expected;
  };
  // The format picks the separator, a space or a T, and the zone decides about the final Z. The
  // numbers 7 and 5 name no known setting: the format then acts like iso and the zone like local.
  const Case cases[] = {
      {LF::TimeFormat::plain, LF::TimeZone::local, "2026-03-04 05:06:07.089000"},
      {LF::TimeFormat::iso, LF::TimeZone::utc, "2026-03-04T05:06:07.089000Z"},
      {LF::TimeFormat::plain, LF::TimeZone::utc, "2026-03-04 05:06:07.089000Z"},
      {static_cast<LF::TimeFormat>(7), static_cast<LF::TimeZone>(5), "2026-03-04T05:06:07.089000"},
  };
  for (const auto& c : cases) {
    const std::string pattern = DateTimeFormatter(c.format, c.zone).pattern();
    EXPECT_EQ(formatLogTime(time, pattern), c.expected);
    // The fast line formatter agrees with the general time formatting.
    EXPECT_EQ(formatLogTime(time, pattern), formatTime(time, pattern));
  }
}

TEST(LogFormat, LogfmtAlwaysUsesIsoTime) {
  // The plain format is asked for on purpose: its space would split the unquoted ts value in two,
  // so logfmt overrides it with the T form.
  LogCapture capture({.timeFormat = LogFormatConfig::TimeFormat::plain, .format = Format::logfmt});
  LogRecord(Severity::info) << "x";
  EXPECT_TRUE(std::regex_search(capture.text(), std::regex(R"(^ts=\d{4}-\d\d-\d\dT\d\d:)")))
      << capture.text();
}

TEST(LogFormat, SinkLevelFilter) {
  LogCapture capture(kLogfmt, Severity::warning);
  // Walks through all severities in rising order, so the three lines that pass the filter arrive
  // as warning, error, fatal.
  for (int value = 0; value < kSeverityCount; ++value) {
    LogRecord(static_cast<Severity>(value)) << "m";
  }
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("level=warning"), std::string::npos);
  EXPECT_NE(lines[1].find("level=error"), std::string::npos);
  EXPECT_NE(lines[2].find("level=fatal"), std::string::npos);
  // The new level applies to later records only. Reading the lines does not empty the capture, so
  // the three old ones and the trace record make 4.
  capture.setLevel(Severity::trace);
  LogRecord(Severity::trace) << "m";
  EXPECT_EQ(capture.lines().size(), 4u);
}

TEST(LogFormat, KnownAttributeNames) {
  // These six already have a fixed place in the line; if one counted as extra, it would be printed
  // twice.
  for (const char* name : {"ts", "count", "tid", "tname", "Severity", "Message"}) {
    EXPECT_FALSE(isExtraAttribute(boost::log::attribute_name(name))) << name;
  }
  EXPECT_TRUE(isExtraAttribute(boost::log::attribute_name("path")));
}

}  // namespace
}  // namespace oxmira::logging
