#include "logging/log_record.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/log/core/core.hpp>
#include <boost/system/error_code.hpp>

#include "log_capture.h"
#include "logging/logger.h"

namespace oxmira::logging {
namespace {

using detail::LogRecord;
using testing::LogCapture;

// Counts how often it is written into a stream.
struct CountedValue {
  int* writes;
};
std::ostream& operator<<(std::ostream& out, const CountedValue& value) {
  ++*value.writes;
  return out << "counted";
}

TEST(LogRecord, StaysClosedBeforeLoggingIsInitialised) {
  EXPECT_FALSE(isLoggingEnabled());
  LogRecord record(Severity::fatal);
  EXPECT_FALSE(record.isOpen());
  record << "nothing " << 42;
  LogRecord(Severity::error, "formatted {}", 1);
}

TEST(LogRecord, FirstAcceptedRecordCarriesCountZero) {
  LogCapture capture({.format = LogFormatConfig::Format::logfmt});
  LogRecord(Severity::info) << "first";
  LogRecord(Severity::info, "second {} {}", 2, "x");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" count=0 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" count=1 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find(R"(msg="second 2 x")"), std::string::npos) << lines[1];
}

TEST(LogRecord, LevelFilterClosesRecordBeforeFormatting) {
  LogCapture capture({}, Severity::warning);
  int writes = 0;
  {
    LogRecord record(Severity::status);
    EXPECT_FALSE(record.isOpen());
    record << CountedValue{&writes};
  }
  LogRecord(Severity::error) << "kept " << boost::system::error_code(5, boost::system::generic_category())
                             << " " << std::hex << 255 << std::flush;
  EXPECT_EQ(writes, 0);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[error] kept generic:5 ff")) << lines[0];
}

// The level check ahead of the logger follows the sinks: a level lowered later, a second sink with a lower
// level, and that sink's removal each change which records are opened.
TEST(LogRecord, LevelCheckFollowsSinksAndTheirLevels) {
  LogCapture capture({}, Severity::warning);
  const auto opens = [](Severity severity) { return LogRecord(severity).isOpen(); };
  EXPECT_FALSE(opens(Severity::info));
  EXPECT_TRUE(opens(Severity::warning));
  capture.setLevel(Severity::debug);
  EXPECT_TRUE(opens(Severity::info));
  EXPECT_FALSE(opens(Severity::trace));
  {
    LogCapture lower({}, Severity::trace);
    EXPECT_TRUE(opens(Severity::trace));
  }
  EXPECT_FALSE(opens(Severity::trace));
  capture.setLevel(Severity::fatal);
  EXPECT_FALSE(opens(Severity::error));
  LogRecord(Severity::fatal) << "kept";
  // The records opened at the capture's level at the time: warning, info, fatal.
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[2].ends_with("[fatal] kept")) << lines[2];
}

TEST(LogRecord, ThreadKeepsItsFirstName) {
  LogCapture capture({.format = LogFormatConfig::Format::logfmt});
  std::thread([] {
    setThreadName("first-name");
    setThreadName("second-name");
    LogRecord(Severity::info) << "named";
  }).join();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" tname=first-name "), std::string::npos) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[0], std::regex(" tid=0x[0-9a-f]{16} "))) << lines[0];
}

}  // namespace
}  // namespace oxmira::logging
