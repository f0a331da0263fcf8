#include "logging/throttle.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace oxmira::logging::detail {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TrackedMessage at(const std::string& key, std::int64_t period, Clock::duration offset) {
  static const Clock::time_point origin = Clock::now();
  return TrackedMessage(std::hash<std::string_view>{}(key), period, origin + offset);
}

TEST(MessageTracker, OnePerPeriodStrictlyAfter) {
  struct Step {
    std::string key;
    Clock::duration offset;
    bool fresh;
  };
  const Step steps[] = {
      {"a.cpp:1", 0s, true}, {"a.cpp:1", 1s, false},  {"b.cpp:1", 1s, true},        {"a.cpp:1", 5s, false},
      {"a.cpp:1", 6s, true}, {"a.cpp:1", 11s, false}, {"a.cpp:1", 11s + 1ns, true},
  };
  MessageTracker tracker;
  for (const auto& step : steps) {
    EXPECT_EQ(tracker.isFresh(at(step.key, 5, step.offset)), step.fresh)
        << step.key << " at " << std::chrono::duration<double>(step.offset).count();
  }
}

TEST(MessageTracker, ShorterPeriodLeavesLongerStampInPlace) {
  MessageTracker tracker;
  EXPECT_TRUE(tracker.isFresh(at("k", 10, 0s)));
  EXPECT_TRUE(tracker.isFresh(at("k", 1, 2s)));
  // The stamp is still the one at 0 s: 2.5 s later than it, a 1 s period has passed again.
  EXPECT_TRUE(tracker.isFresh(at("k", 1, 2500ms)));
  EXPECT_FALSE(tracker.isFresh(at("k", 10, 9s)));
  tracker.clear();
  EXPECT_TRUE(tracker.isFresh(at("k", 10, 9s)));
}

TEST(ThrottledLogRecord, KeyIsFileAndLine) {
  EXPECT_EQ(SeverityWithLocation(Severity::error, boost::source_location("statsd_client", 91, "send"))
                .throttleKey(),
            "statsd_client:91");
  EXPECT_EQ(SeverityWithLocation(Severity::error, boost::source_location()).throttleKey(), ":0");
  const int line = __LINE__ + 1;
  const SeverityWithLocation here(Severity::info);
  EXPECT_EQ(here.throttleKey(), std::string(__FILE__) + ":" + std::to_string(line));
}

TEST(ThrottledLogRecord, WritesOncePerSourceLineAndPeriod) {
  testing::LogCapture capture({}, Severity::warning);
  int written = 0;
  // The trace record is below the sink's level but still stamps the line's key.
  for (Severity severity : {Severity::trace, Severity::warning, Severity::error}) {
    ThrottledLogRecord record({severity}, 5);
    record << "repeated " << static_cast<int>(severity);
    written += record.isLet() ? 1 : 0;
  }
  ThrottledLogRecord({Severity::error}, 5) << "other line";
  EXPECT_EQ(written, 1);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u) << capture.text();
  EXPECT_NE(lines[0].find("[error] other line"), std::string::npos) << lines[0];

  LoggerThrottle::clear();
  for (int i = 0; i < 2; ++i) {
    ThrottledLogRecord({Severity::warning}, 5) << "after clear";
  }
  EXPECT_EQ(capture.lines().size(), 2u);
}

}  // namespace
}  // namespace oxmira::logging::detail
