/*
 * Tests what can be read back from logging: the joined history of log files, the counts per
 * severity and records passed in as JSON. The history tests first start and stop logging once,
 * because that tells the library the folder and application name, and then place files with chosen
 * ages in that folder. The fixture gives each test its own scratch folder. The other tests attach
 * sinks to the logging core directly and need no files.
 */
#include "logging/log_history.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>
#include <boost/json/serialize.hpp>

#include "log_capture.h"
#include "logging/formatters.h"
#include "logging/log_record.h"
#include "logging/logger.h"
#include "logging/statistics_backend.h"

namespace oxmira::logging {
namespace {

namespace fs = boost::filesystem;
using detail::LogRecord;

class LogHistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The percent signs are replaced by random hex digits, so test processes running side by side
    // do not share a folder.
    scratch_ = fs::temp_directory_path() / fs::unique_path("oxhist-%%%%%%%%");
    folder_ = scratch_ / "logs";
    fs::create_directories(folder_);
  }
  void TearDown() override {
    // Closed before the folder is removed, so that no sink still writes there and the next test
    // begins with logging off.
    closeLogs();
    fs::remove_all(scratch_);
  }

  // Starts and stops logging so that the folder and application name are known.
  void useFolder() {
    // The high console level and the captured standard output keep the start of logging out of the
    // test report. The folder and name have to survive closeLogs, since the history is read
    // afterwards.
    setLogLevelConsole(Severity::fatal);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initLogs("vxPython", folder_.string(), true, {}));
    ::testing::internal::GetCapturedStdout();
    closeLogs();
  }

  // A file with the given text, its write time `age` seconds in the past.
  void addFile(const std::string& name, const std::string& text, int age) {
    // The temporary stream is closed at the end of this statement. Were it still open, its late
    // flush would overwrite the write time set on the next line. Binary mode keeps the given line
    // ends unchanged.
    std::ofstream(folder_ / name, std::ios::binary) << text;
    fs::last_write_time(folder_ / name, std::time(nullptr) - age);
  }

  std::string header() const {
    return "(All log files for vxPython can be found here: " + folder_.string() + ")\r\n\r\n";
  }

  fs::path scratch_;
  fs::path folder_;
};

TEST_F(LogHistoryTest, EmptyWithoutLogFolder) {
  EXPECT_EQ(getLogHistory(1000), "");
}

TEST_F(LogHistoryTest, JoinsFilesOldestFirstWithCrLf) {
  useFolder();
  // Age sets the order: 30 seconds comes before 20. The application name is compared without
  // regard to case, so VXPYTHON_x.log counts, while the other application's file and the directory
  // with a fitting name are left out.
  addFile("vxPython_20260301_00000.log", "a\nb\r\n", 30);
  addFile("VXPYTHON_x.log", "c\n", 20);
  addFile("other_20260301_00000.log", "not mine\n", 10);
  fs::create_directory(folder_ / "vxPython_dir");
  // Each newline gets a carriage return in front, even if one is there already, so "b\r\n" comes
  // out as "b\r\r\n".
  EXPECT_EQ(getLogHistory(1 << 20), header() + "a\r\nb\r\r\nc\r\n");
}

TEST_F(LogHistoryTest, ReadsAtMostTheFiveNewestFiles) {
  useFolder();
  for (int i = 0; i < 7; ++i) {
    // File i is 100 - i seconds old, so 6 is the newest and 0 and 1 drop out. The limit of 8 MiB
    // is far above the content, which leaves the file count as the only thing that cuts.
    addFile("vxPython_" + std::to_string(i) + ".log", std::to_string(i) + "\n", 100 - i);
  }
  EXPECT_EQ(getLogHistory(8 << 20), header() + "2\r\n3\r\n4\r\n5\r\n6\r\n");
}

TEST_F(LogHistoryTest, CutsFromTheFrontAtALineStart) {
  useFolder();
  // Three files of 100 bytes (ten lines of nine characters each); a limit of 150 selects the two
  // newest and keeps only whole lines of the newest.
  for (int file = 0; file < 3; ++file) {
    std::string text;
    for (int line = 0; line < 10; ++line) {
      text += "f" + std::to_string(file) + "line" + std::to_string(line) + "xx\n";
    }
    ASSERT_EQ(text.size(), 100u);
    addFile("vxPython_" + std::to_string(file) + ".log", text, 10 - file);
  }
  const std::string history = getLogHistory(150);
  // The header counts towards the limit, and so do the added carriage returns: a line of 10 bytes
  // in the file takes 11 here.
  EXPECT_LE(history.size(), 150u);
  ASSERT_TRUE(history.starts_with(header())) << history;
  const std::string body = history.substr(header().size());
  // How many lines fit depends on the length of the scratch path in the header, so the pattern
  // asks for one or more whole lines of file 2.
  EXPECT_TRUE(std::regex_match(body, std::regex(R"((f2line\dxx\r\n)+)"))) << body;
  EXPECT_TRUE(body.ends_with("f2line9xx\r\n"));

  // A limit below the header keeps the header alone.
  EXPECT_EQ(getLogHistory(5), header());
}

TEST_F(LogHistoryTest, StatisticsJson) {
  // Counters exist only between initLogs and closeLogs; outside that span the answer is the JSON
  // null, not a set of zeros.
  EXPECT_EQ(getLogStatisticsJson(), "null");
  setLogLevelConsole(Severity::fatal);
  ASSERT_TRUE(initLogs("vxPython", "", false, {}));
  LogRecord(Severity::warning) << "one";
  EXPECT_TRUE(std::regex_match(getLogStatisticsJson(),
                               std::regex(R"(\{"timestamp":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}",)"
                                          R"("counters":\{"trace":0,"debug":0,"info":0,"status":0,)"
                                          R"("warning":1,"error":0,"fatal":0\}\})")))
      << getLogStatisticsJson();
  closeLogs();
  EXPECT_EQ(getLogStatisticsJson(), "null");
}

TEST(StatisticsBackend, CountsBySeverityExceptFirmwareThreads) {
  auto sink = boost::make_shared<detail::StatisticsSink>();
  // Needed even though its text is not read: it switches the logging core on, without which no
  // record would reach the statistics sink.
  testing::LogCapture capture;
  detail::addSink(sink);
  struct Case {
    std::string threadName;
    bool counted;
  };
  // Thread names of a megabyte are answered at once (the check is linear in the name).
  const std::string mega(1 << 20, '5');
  // Only the exact form "fw_" plus one or more digits is left out of the counts. No digit, a
  // trailing letter, a sign, upper case or a leading character makes the name count again. That
  // gives 8 counted cases of 10, the debug value expected below.
  const Case cases[] = {{"fw_3", false},       {"fw_", true},          {"fw_3a", true},
                        {"firmware", true},    {"", true},             {"FW_3", true},
                        {"xfw_3", true},       {"fw_" + mega, false},  {"fw_" + mega + "a", true},
                        {"fw_-" + mega, true}};
  for (const auto& c : cases) {
    std::thread([&] {
      if (!c.threadName.empty()) {
        setThreadName(c.threadName);
      }
      LogRecord(Severity::debug) << "x";
    }).join();
  }
  LogRecord(Severity::info) << "x";
  LogRecord(Severity::error) << "x";
  LogRecord(Severity::error) << "x";
  // Detached before the counters are read, so later records cannot change them.
  detail::removeSink(sink);
  auto backend = sink->locked_backend();
  const auto counted = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.counted; });
  EXPECT_EQ(backend->counter(Severity::debug), static_cast<std::uint64_t>(counted));
  // A severity out of range reads as 0 instead of indexing past the counters.
  EXPECT_EQ(backend->counter(static_cast<Severity>(9)), 0u);
  EXPECT_EQ(boost::json::serialize(backend->countersJson()),
            R"({"trace":0,"debug":8,"info":1,"status":0,"warning":0,"error":2,"fatal":0})");
}

TEST(DebugLogJson, WritesOrRejects) {
  struct Case {
    std::string json;
    std::string line;  // empty: writeDebugLogJson throws
  };
  // The severity must be a JSON number with a whole value: 4.0 passes as 4, while 4.5 and the
  // string "4" are refused. The message must be a string, the outer value an object and the text
  // complete.
  const Case cases[] = {
      {R"({"severity": 4, "message": "from json"})", "[warning] from json"},
      {R"({"severity": 4.0, "message": "from json"})", "[warning] from json"},
      {R"({"severity": "4", "message": "x"})", ""},
      {R"({"message": "x"})", ""},
      {R"({"severity": 4.5, "message": "x"})", ""},
      {R"({"severity": 4, "message": 1})", ""},
      {R"([4, "x"])", ""},
      {R"({"severity": 4,)", ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture capture;
    if (c.line.empty()) {
      EXPECT_ANY_THROW(writeDebugLogJson(c.json)) << c.json;
      // The same input through the non-throwing variant: the error ends as a warning in the log,
      // so the caller goes on.
      tryWriteDebugLogJson(c.json);
      EXPECT_NE(capture.text().find("[warning] Failed to write debug log from JSON ("), std::string::npos)
          << capture.text();
    } else {
      writeDebugLogJson(c.json);
      EXPECT_TRUE(capture.text().ends_with(c.line + "\n")) << capture.text();
    }
  }
}

}  // namespace
}  // namespace oxmira::logging
