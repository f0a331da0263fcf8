/*
 * Checks how exceptions become log lines and what happens when logging is off or the logging call
 * must not throw. An exception travels as an exception_ptr, is rethrown or inspected by the logger
 * and ends as one line with an optional context in front. The tests compare line ends, because the
 * start holds the time and thread, which change from run to run.
 */
#include "logging/exception_logging.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "log_capture.h"

namespace oxmira::logging {
namespace {

// Takes the argument by value with its own type, so a test can also store something that is not a
// std::exception, such as the int 42.
std::exception_ptr capture(auto exception) {
  return std::make_exception_ptr(exception);
}

TEST(ExceptionLogging, LogExceptionTexts) {
  struct Case {
    std::exception_ptr exception;
    std::string context;
    std::string expected;  // empty: nothing written
  };
  // A null pointer writes nothing. An exception with an empty text is treated like one of unknown
  // type, and an empty context also drops the colon that would follow it.
  const Case cases[] = {
      {nullptr, "x", ""},
      {capture(std::runtime_error("")), "ctx", "[error] ctx: Caught unknown exception."},
      {capture(42), "ctx", "[error] ctx: Caught unknown exception."},
      {capture(Exception("m")), "", "[error] Caught exception: m"},
      {capture(std::logic_error("boom")), "worker", "[error] worker: Caught exception: boom"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the line count below covers that case alone.
    testing::LogCapture log;
    logException(Severity::error, c.exception, c.context);
    const auto lines = log.lines();
    if (c.expected.empty()) {
      EXPECT_TRUE(lines.empty()) << log.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.expected;
      EXPECT_TRUE(lines[0].ends_with(c.expected)) << lines[0];
    }
  }
}

// No LogCapture is made here, so the core stays off. The message then goes to standard error,
// without the severity tag.
TEST(ExceptionLogging, GoesToStandardErrorWhileLoggingIsOff) {
  ::testing::internal::CaptureStderr();
  logException(Severity::error, capture(std::runtime_error("")), "ctx");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ctx: Caught unknown exception.\n");
}

TEST(ExceptionLogging, NoexceptWithNullContextLogsWithoutPrefix) {
  testing::LogCapture log;
  oxmira::detail::logExceptionNoexcept(Severity::warning, capture(std::runtime_error("m")), nullptr);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[warning] Caught exception: m")) << lines[0];
}

TEST(ExceptionLogging, LoggedScopeExitLogsAtDebugAndSwallows) {
  testing::LogCapture log;
  int runs = 0;
  {
    LoggedScopeExit guard([&] {
      ++runs;
      throw std::runtime_error("exit failed");
    });
    // The move hands the action over, so the moved-from guard has nothing to run and the count
    // stays 1. The empty guard must likewise do nothing. The action throws inside a destructor,
    // where an escaping exception would end the process.
    LoggedScopeExit moved(std::move(guard));
    LoggedScopeExit empty;
  }
  EXPECT_EQ(runs, 1);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[debug] LoggedScopeExit dtor: Caught exception: exit failed")) << lines[0];
}

TEST(ExceptionLogging, LogAndThrow) {
  testing::LogCapture log;
  try {
    // The one call writes the line and throws; the exception has the same text and the general
    // code 0x8000.
    logAndThrow("m");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "m");
    EXPECT_EQ(e.code().value(), 0x8000);
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with("[error] m")) << lines[0];
}

TEST(ExceptionLogging, TryLogHelpers) {
  testing::LogCapture log;
  ::testing::internal::CaptureStderr();
  tryLogError("bad thing");
  tryLog(Severity::status, "fine thing");
  // Both messages reach the log, but only the error is also written to standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "bad thing\n");
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("[error] bad thing"));
  EXPECT_TRUE(lines[1].ends_with("[status] fine thing"));
}

}  // namespace
}  // namespace oxmira::logging
