#include "logging/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/host_name.hpp>
#include <boost/filesystem.hpp>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "logging/logger_state.h"
#include "logging/rotating_file_backend.h"
#include "logging/search_domains.h"
#include "support/scoped_environment.h"
#include "udp_listener.h"

namespace oxmira::logging {
namespace {

namespace fs = boost::filesystem;
using detail::LogRecord;
using namespace std::chrono_literals;

std::string readFile(const fs::path& path) {
  std::ifstream in(path.string(), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path.string()) << text;
}

std::vector<fs::path> logFilesIn(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with(prefix)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Gives each test its own HOME, USER, application name and scratch folder, and removes the
// default log folder it made in /tmp.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / fs::unique_path("oxlog-%%%%%%%%");
    fs::create_directories(scratch_ / "home");
    env_.set("HOME", (scratch_ / "home").string());
    user_ = "user" + std::to_string(::getpid());
    env_.set("USER", user_);
    appName_ = "vxPython";
    defaultFolder_ = fs::path("/tmp") / (appName_ + "Log_" + user_);
    savedSearchDomains_ = setSearchDomainsSource([] { return std::vector<std::string>{"example.org"}; });
    savedLevels_ = {getLogLevel(), getLogLevel(LogSink::console), getLogLevel(LogSink::file),
                    getLogLevel(LogSink::syslog)};
    savedPath_ = getLogPathApplication();
  }
  void TearDown() override {
    closeLogs();
    setSearchDomainsSource(savedSearchDomains_);
    setLogLevel(savedLevels_[0], LogSink::all);
    setLogLevel(savedLevels_[1], LogSink::console);
    setLogLevel(savedLevels_[2], LogSink::file);
    setLogLevel(savedLevels_[3], LogSink::syslog);
    setLogPathApplication(savedPath_);
    boost::system::error_code error;
    fs::remove_all(scratch_, error);
    fs::remove_all(defaultFolder_, error);
    fs::remove(defaultFolder_, error);
  }

  LogConfig fileConfig(const std::string& path) {
    LogConfig config;
    config.appName = appName_;
    config.consoleSink.emplace();
    config.fileSink.emplace();
    config.fileSink->path = path;
    config.fileSink->minFreeSpace = 0;
    return config;
  }

  oxmira::testing::ScopedEnvironment env_;
  SearchDomainsSource savedSearchDomains_;
  std::array<Severity, 4> savedLevels_{};
  std::string savedPath_;
  fs::path scratch_;
  std::string user_;
  std::string appName_;
  fs::path defaultFolder_;
};

TEST_F(LoggerTest, LevelsBeforeInitAndPerSink) {
  EXPECT_FALSE(isLoggingEnabled());
  EXPECT_EQ(getLogLevelConsole(), Severity::status);
  EXPECT_EQ(getLogLevel(LogSink::syslog), Severity::warning);
  setLogLevel(Severity::error, LogSink::all);
  for (LogSink sink : {LogSink::console, LogSink::file, LogSink::syslog}) {
    EXPECT_EQ(getLogLevel(sink), Severity::error);
  }
  setLogLevel(Severity::debug, LogSink::console);
  EXPECT_EQ(getLogLevel(), Severity::error);
  EXPECT_EQ(getLogLevelConsole(), Severity::debug);
  setLogLevel(Severity::trace, static_cast<LogSink>(7));
  EXPECT_EQ(getLogLevel(), Severity::error);
  EXPECT_EQ(getLogLevel(LogSink::file), Severity::error);

  struct Case {
    LogSink sink;
    std::string message;
  };
  for (const auto& c : {Case{LogSink::all, "getLogLevel for sink=all is not supported."},
                        Case{static_cast<LogSink>(7), "getLogLevel for sink=7 is not supported."}}) {
    try {
      getLogLevel(c.sink);
      ADD_FAILURE() << c.message;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(LoggerTest, LogSinkFromString) {
  EXPECT_EQ(fromString<LogSink>("syslog"), LogSink::syslog);
  EXPECT_EQ(fromString<LogSink>("all"), LogSink::all);
  EXPECT_EQ(fromString<LogSink>("Syslog"), std::nullopt);
  EXPECT_EQ(fromString<LogSink>(""), std::nullopt);
}

TEST_F(LoggerTest, ScopedLevelChangeRestoresAndHoldsSetters) {
  setLogLevel(Severity::info, LogSink::all);
  std::future<void> setter;
  {
    ScopedLogLevelChange change(Severity::trace);
    EXPECT_EQ(getLogLevel(), Severity::trace);
    EXPECT_EQ(getLogLevelFile(), Severity::info);
    setter = std::async(std::launch::async, [] { setLogLevelFile(Severity::error); });
    EXPECT_EQ(setter.wait_for(100ms), std::future_status::timeout);
  }
  setter.get();
  EXPECT_EQ(getLogLevel(), Severity::info);
  EXPECT_EQ(getLogLevelFile(), Severity::error);
}

TEST_F(LoggerTest, DefaultFolderIsPrivateAndAnnounced) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initLogs(fileConfig("")));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Will log to directory '" + defaultFolder_.string() + "'.\n");
  EXPECT_EQ(getLogPathApplication(), defaultFolder_.string());
  struct stat status {};
  ASSERT_EQ(::lstat(defaultFolder_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_TRUE(isLoggingEnabled());

  LogRecord(Severity::warning) << "to the file";
  const auto files = logFilesIn(defaultFolder_, appName_ + "_");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(vxPython_\d{8}_00000\.log)")));
  EXPECT_NE(readFile(files[0]).find("[warning] to the file\n"), std::string::npos);
  // The probe file is gone again.
  EXPECT_FALSE(fs::exists(defaultFolder_ / "vxPythonLog.log"));
}

TEST_F(LoggerTest, UntrustedDefaultFolderFallsBackUnderHome) {
  const fs::path elsewhere = scratch_ / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path homeFolder = scratch_ / "home" / "Oxmira" / "Kestro" / "vxPythonLog";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { fs::create_directory_symlink(elsewhere, defaultFolder_); }},
      {"open to others",
       [&] {
         fs::create_directory(defaultFolder_);
         ::chmod(defaultFolder_.c_str(), 0777);
       }},
      {"plain file", [&] { writeFile(defaultFolder_, "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initLogs(fileConfig("")));
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("is not safe to use"), std::string::npos);
    EXPECT_EQ(getLogPathApplication(), homeFolder.string());
    LogRecord(Severity::warning) << "safe";
    EXPECT_EQ(logFilesIn(homeFolder, "vxPython_").size(), 1u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    closeLogs();
    fs::remove_all(homeFolder);
    fs::remove(defaultFolder_);
  }
}

TEST_F(LoggerTest, UntrustedDefaultFolderWithoutHomeRefusesFileLogging) {
  env_.unset("HOME");
  fs::create_directory_symlink(scratch_, defaultFolder_);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(initLogs(fileConfig("")));
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Will not log to file."), std::string::npos);
  EXPECT_EQ(getLogPathApplication(), "");
  EXPECT_TRUE(isLoggingEnabled());
}

TEST_F(LoggerTest, UserNameIsSanitisedIntoTheFolderName) {
  struct Case {
    std::string user;
    std::string folder;
  };
  const Case cases[] = {
      {"../../etc" + user_, "/tmp/vxPythonLog_etc" + user_},
      {"a/b:" + user_, "/tmp/vxPythonLog_ab" + user_},
  };
  for (const auto& c : cases) {
    env_.set("USER", c.user);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initLogs(fileConfig("")));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(getLogPathApplication(), c.folder);
    closeLogs();
    fs::remove_all(c.folder);
  }
}

TEST_F(LoggerTest, StartingNeverTouchesExistingFilesOrLinks) {
  const fs::path folder = scratch_ / "logs";
  fs::create_directories(folder);
  writeFile(folder / "vxPythonLog.log", "keep me");
  const fs::path target = scratch_ / "target.txt";
  writeFile(target, "target");
  // A link planted at the name of the next log file, for today and for tomorrow: the logger may start
  // after midnight.
  const auto dateText = [](int days) {
    char text[16];
    const std::time_t when = std::time(nullptr) + days * 24 * 3600;
    std::strftime(text, sizeof(text), "%Y%m%d", std::localtime(&when));
    return std::string(text);
  };
  const std::vector<std::string> dates = {dateText(0), dateText(1)};
  for (const auto& date : dates) {
    fs::create_symlink(target, folder / ("vxPython_" + date + "_00000.log"));
  }
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initLogs(fileConfig(folder.string())));
  ::testing::internal::GetCapturedStdout();
  LogRecord(Severity::error) << "written";
  EXPECT_EQ(readFile(folder / "vxPythonLog.log"), "keep me");
  EXPECT_EQ(readFile(target), "target");
  bool found = false;
  for (const auto& date : dates) {
    const auto file = folder / ("vxPython_" + date + "_00001.log");
    found = found || (fs::exists(file) && readFile(file).find("written") != std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_F(LoggerTest, RotationKeepsTheNewestFiles) {
  const fs::path folder = scratch_ / "logs";
  LogConfig config = fileConfig(folder.string());
  config.fileSink->rotationSize = 300;
  config.fileSink->maxFiles = 3;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initLogs(config));
  ::testing::internal::GetCapturedStdout();
  for (int i = 0; i < 40; ++i) {
    LogRecord(Severity::error) << "record number " << i;
  }
  const auto files = logFilesIn(folder, "vxPython_");
  // Three closed files and the one being written.
  ASSERT_EQ(files.size(), 4u);
  for (const auto& file : files) {
    EXPECT_LE(fs::file_size(file), 300u) << file;
  }
  EXPECT_NE(readFile(files.back()).find("record number 39"), std::string::npos);
  EXPECT_EQ(readFile(files.front()).find("record number 0\n"), std::string::npos);
}

TEST_F(LoggerTest, CounterContinuesAfterExistingFiles) {
  const fs::path folder = scratch_ / "logs";
  fs::create_directories(folder);
  writeFile(folder / "vxPython_20260301_00041.log", "old\n");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initLogs(fileConfig(folder.string())));
  ::testing::internal::GetCapturedStdout();
  LogRecord(Severity::error) << "new";
  const auto files = logFilesIn(folder, "vxPython_");
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[1].filename().string().ends_with("_00042.log")) << files[1];
}

// Which names in the folder are this application's log files. The application's name is plain text (dots
// and brackets mean themselves), and names or application names of a megabyte are answered at once.
TEST(RotatingFileNames, CounterOfTheApplicationsLogFilesOnly) {
  const std::string mega(1 << 20, '4');
  const std::string megaName(1 << 20, 'a');
  struct Case {
    std::string fileName;
    std::string appName;
    std::optional<std::string> counter;
  };
  const Case cases[] = {
      {"vxPython_20260301_00041.log", "vxPython", "00041"},
      {"vxPython_20260301_1234567890123456789012.log", "vxPython", "1234567890123456789012"},
      {"vxPython_20260301_0004.log", "vxPython", std::nullopt},
      {"vxPython_2026030_00041.log", "vxPython", std::nullopt},
      {"vxPython_202603011_00041.log", "vxPython", std::nullopt},
      {"vxPython_20260301-00041.log", "vxPython", std::nullopt},
      {"vxPython_20260301_00041.log.1", "vxPython", std::nullopt},
      {"vxPython_20260301_00041.LOG", "vxPython", std::nullopt},
      {"vxPython_20260301_0004x.log", "vxPython", std::nullopt},
      {"vxPython20260301_00041.log", "vxPython", std::nullopt},
      {"VXPYTHON_20260301_00041.log", "vxPython", std::nullopt},
      {"xvxPython_20260301_00041.log", "vxPython", std::nullopt},
      {"vxPythonLog_20260301_00041.log", "vxPython", std::nullopt},
      {"a.b_20260301_00041.log", "a.b", "00041"},
      {"axb_20260301_00041.log", "a.b", std::nullopt},
      {"a+[_20260301_00041.log", "a+[", "00041"},
      {"_.log", "", std::nullopt},
      {"_20260301_00041.log", "", "00041"},
      {"vxPython_20260301_" + mega + ".log", "vxPython", mega},
      {"vxPython_20260301_" + mega + "x.log", "vxPython", std::nullopt},
      {megaName + "_20260301_00041.log", megaName, "00041"},
      {megaName + "_20260301_00041.log", megaName + "a", std::nullopt},
      {megaName + ".log", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto counter = detail::logFileCounter(c.fileName, c.appName);
    EXPECT_EQ(counter ? std::optional<std::string>(*counter) : std::nullopt, c.counter)
        << c.fileName.substr(0, 60) << " / " << c.appName.substr(0, 20);
  }
}

TEST_F(LoggerTest, RetentionDeletesOnlyTheOldestFilesOfTheApplication) {
  const fs::path folder = scratch_ / "logs";
  fs::create_directories(folder / "vxPython_dir");
  const std::time_t base = std::time(nullptr) - 10000;
  for (int i = 0; i < 515; ++i) {
    const fs::path file = folder / fmt::format("vxPython_20260301_{:05}.log", i);
    writeFile(file, "x");
    fs::last_write_time(file, base + i);
  }
  for (const char* other : {"VXPYTHON_x.log", "other_20260301_00000.log", "vxPythonLog.txt"}) {
    writeFile(folder / other, "o");
    fs::last_write_time(folder / other, base - 100);
  }
  detail::enforceMaxLogFilesLimit("vxPython", folder.string(), 512);
  for (int i = 0; i < 515; ++i) {
    EXPECT_EQ(fs::exists(folder / fmt::format("vxPython_20260301_{:05}.log", i)), i >= 3) << i;
  }
  for (const char* kept : {"VXPYTHON_x.log", "other_20260301_00000.log", "vxPythonLog.txt", "vxPython_dir"}) {
    EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  }
}

TEST_F(LoggerTest, MissingConsoleSettingsFailTheStart) {
  LogConfig config;
  config.appName = appName_;
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(initLogs(config));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Error: Caught exception '")) << err;
  EXPECT_TRUE(err.ends_with("' during console logging start.\n")) << err;
}

TEST_F(LoggerTest, ConsoleLinesDoubleOnlyWithoutClose) {
  auto consoleLines = [] {
    ::testing::internal::CaptureStderr();
    LogRecord(Severity::error) << "line";
    const std::string err = ::testing::internal::GetCapturedStderr();
    return std::count(err.begin(), err.end(), '\n');
  };
  ASSERT_TRUE(initLogs(appName_, "", false, {}));
  EXPECT_EQ(consoleLines(), 1);
  ASSERT_TRUE(initLogs(appName_, "", false, {}));
  EXPECT_EQ(consoleLines(), 2);
  closeLogs();
  EXPECT_EQ(consoleLines(), 0);
  ASSERT_TRUE(initLogs(appName_, "", false, {}));
  EXPECT_EQ(consoleLines(), 1);
}

TEST_F(LoggerTest, DefaultSyslogSettingsFollowSearchDomains) {
  struct Case {
    std::vector<std::string> domains;
    std::string host;
    std::uint16_t port;
  };
  const Case cases[] = {
      {{"example.org"}, "", 514},
      {{}, "", 514},
      {{"lab.corp.oxmira.internal"}, "", 514},
      {{"example.org", kMakerSearchDomain}, kMakerSyslogHost, 1514},
  };
  for (const auto& c : cases) {
    setSearchDomainsSource([&] { return c.domains; });
    const auto settings = getDefaultSyslogSink();
    EXPECT_EQ(settings.host, c.host);
    EXPECT_EQ(settings.port, c.port);
    EXPECT_EQ(settings.logLevel, Severity::warning);
  }
  // With the default settings of an ordinary network no syslog sink is built.
  setSearchDomainsSource([] { return std::vector<std::string>{"example.org"}; });
  LogConfig config;
  config.appName = appName_;
  config.consoleSink.emplace();
  config.syslogSink = getDefaultSyslogSink();
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(initLogs(config));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

class SyslogTest : public LoggerTest {
 protected:
  LogConfig syslogConfig(const std::string& host) {
    LogConfig config;
    config.appName = appName_;
    config.consoleSink.emplace();
    config.syslogSink = LogConfig::SyslogSink{host, listener_.port(), Severity::trace};
    return config;
  }
  void start(const LogConfig& config) {
    setLogLevelConsole(Severity::fatal);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(initLogs(config));
    announced_ = ::testing::internal::GetCapturedStdout();
  }

  oxmira::testing::UdpListener listener_;
  std::string announced_;
};

TEST_F(SyslogTest, DatagramsCarryPriorityHostAndClassicLine) {
  start(syslogConfig("127.0.0.1"));
  EXPECT_EQ(announced_, "Will log to Syslog server '127.0.0.1:" + std::to_string(listener_.port()) + "'.\n");
  EXPECT_EQ(getLogLevel(LogSink::syslog), Severity::trace);
  struct Case {
    Severity severity;
    int priority;  // facility user (1) * 8 + syslog level
  };
  const Case cases[] = {{Severity::trace, 15},  {Severity::debug, 15},   {Severity::info, 14},
                        {Severity::status, 13}, {Severity::warning, 12}, {Severity::error, 11},
                        {Severity::fatal, 10}};
  const std::string host = boost::asio::ip::host_name();
  for (const auto& c : cases) {
    LogRecord(c.severity) << "to syslog";
    const auto datagram = listener_.receive();
    ASSERT_TRUE(datagram.has_value()) << toString(c.severity);
    const std::regex layout(
        "<" + std::to_string(c.priority) + R"(>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d )" + host +
        R"( \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[0x[0-9a-f]{16}/main {11}\] \[\d+\] \[)" +
        toString(c.severity) + R"(\] to syslog\n?)");
    EXPECT_TRUE(std::regex_match(*datagram, layout)) << *datagram;
  }
}

TEST_F(SyslogTest, SinkLevelAndReplacement) {
  start(syslogConfig("127.0.0.1"));
  setLogLevel(Severity::error, LogSink::syslog);
  LogRecord(Severity::warning) << "dropped";
  LogRecord(Severity::error) << "sent";
  auto datagrams = listener_.receiveAll();
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_NE(datagrams[0].find("sent"), std::string::npos);

  // A configuration without syslog settings keeps the sink.
  LogConfig withoutSyslog;
  withoutSyslog.appName = appName_;
  withoutSyslog.consoleSink.emplace();
  ASSERT_TRUE(initLogs(withoutSyslog));
  LogRecord(Severity::error) << "still sent";
  EXPECT_EQ(listener_.receiveAll().size(), 1u);

  // An empty host removes it.
  ASSERT_TRUE(initLogs(syslogConfig("")));
  LogRecord(Severity::fatal) << "not sent";
  EXPECT_TRUE(listener_.receiveAll().empty());
}

TEST_F(SyslogTest, ServerSurvivesLogFolderChange) {
  ASSERT_TRUE(initLogs(appName_, "", false, {}));
  ::testing::internal::CaptureStdout();
  setSyslogServer("127.0.0.1", listener_.port());
  ::testing::internal::GetCapturedStdout();
  LogRecord(Severity::error) << "before";
  EXPECT_EQ(listener_.receiveAll().size(), 1u);

  ::testing::internal::CaptureStdout();
  setLogPathApplication((scratch_ / "moved").string());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Will log to Syslog server '127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("Will log to directory '" + (scratch_ / "moved").string() + "'."), std::string::npos)
      << out;
  LogRecord(Severity::error) << "after";
  const auto datagrams = listener_.receiveAll();
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_NE(datagrams[0].find("after"), std::string::npos);
}

}  // namespace
}  // namespace oxmira::logging

namespace oxmira::logging {
namespace {

// The application folder and name are process-wide settings that any thread may read and write.
TEST(LoggerSettings, ConcurrentWritersAndReadersSeeWholeValues) {
  const std::string saved = getLogPathApplication();
  const std::vector<std::string> paths = {std::string(200, 'a'), std::string(300, 'b'), "/tmp/x"};
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          setLogPathApplication(paths[static_cast<size_t>(i) % paths.size()]);
        } else {
          const auto seen = getLogPathApplication();
          if (!seen.empty() && std::find(paths.begin(), paths.end(), seen) == paths.end() && seen != saved)
            ++torn;
          (void)detail::lastAppName();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  setLogPathApplication(saved);
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace oxmira::logging
