#include "utils/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace oxmira {
namespace {

using namespace std::chrono_literals;

TEST(Time, Timestamps) {
  EXPECT_EQ(deltaTimestamp(10, 4), -6);
  EXPECT_EQ(deltaTimestamp(4, 10), 6);
  EXPECT_EQ(deltaTime(0, UINT64_MAX), -1);
  EXPECT_DOUBLE_EQ(deltaTimestampToSeconds(0, 60, 60.0), 1.0);
  EXPECT_EQ(castDoubleTimestamp(2.9), 2u);
  constexpr uint64_t k60 = uint64_t{1} << 60;
  EXPECT_EQ(castDoubleTimestampReferenced(-1.0, 0), 0u);
  EXPECT_EQ(castDoubleTimestampReferenced(5.5, k60 - 6), k60 - 1);
  EXPECT_EQ(castDoubleTimestampReferenced(5.5, k60 - 5), 0u);
  // Values a 64-bit integer cannot hold give 0 instead of undefined behaviour.
  for (double bad :
       {std::nan(""), 1e300, -1e300, std::numeric_limits<double>::infinity(), 9223372036854775808.0})
    EXPECT_EQ(castDoubleTimestamp(bad), 0u) << bad;
  EXPECT_EQ(castDoubleTimestampReferenced(std::nan(""), 7), 7u);
  EXPECT_GT(timestamp(), 1'600'000'000);
}

TEST(Time, Durations) {
  const struct {
    int64_t ms;
    const char* text;
    bool seconds;
  } cases[] = {{999, "999ms", false},        {1000, "1s", true},      {-1500, "-1.5s", true},
               {123456789, "123457s", true}, {-999, "-999ms", false}, {0, "0ms", false}};
  for (const auto& c : cases) {
    const auto d = toHigherRep(std::chrono::milliseconds(c.ms));
    EXPECT_EQ(d.index() == 1, c.seconds) << c.ms;
    EXPECT_EQ(toString(d), c.text);
  }
  std::ostringstream out;
  out.precision(2);
  out << toHigherRep(1234ms);
  EXPECT_EQ(out.str(), "1.2s");
  EXPECT_TRUE(almostEqual(1.0s, std::chrono::duration<double>(1.0 + 5e-10)));
  EXPECT_FALSE(equal(1.0s, std::chrono::duration<double>(1.0 + 5e-10)));
  EXPECT_FALSE(almostEqual(1.0s, std::chrono::duration<double>(1.0 + 1e-9)));
}

TEST(Time, IntervalTimers) {
  IntervalTimer own;
  EXPECT_FALSE(own.expired());
  steadySleep(2ms);
  own.updateTime();
  EXPECT_TRUE(own.expired());

  auto tracker = TimeTracker::makeShared();
  auto timer = tracker->startIntervalTimer(1h, 0);
  tracker->updateTime();
  EXPECT_FALSE(timer.expired());
  timer.stop();
  EXPECT_TRUE(timer.stopped());
  EXPECT_FALSE(timer.expiredAfterUpdate());

  auto quick = tracker->startIntervalTimer(0ms, 0);
  steadySleep(1ms);
  tracker->updateTime();
  EXPECT_TRUE(quick.expired());
  quick.stop();
  quick.restart();
  EXPECT_FALSE(quick.expired());
  EXPECT_FALSE(quick.stopped());
}

TEST(Time, ExpiredAfterUpdateReadsTheClockEveryPeriodPlusOne) {
  auto tracker = TimeTracker::makeShared();
  auto timer = tracker->startIntervalTimer(0ns, 2);
  std::vector<int> readings;
  for (int call = 1; call <= 9; ++call) {
    const auto before = tracker->lastUpdateTime();
    steadySleep(1ms);
    timer.expiredAfterUpdate();
    if (tracker->lastUpdateTime() != before) readings.push_back(call);
  }
  EXPECT_EQ(readings, (std::vector<int>{3, 6, 9}));
}

TEST(Time, StandAloneTimerAndSleep) {
  auto timer = makeStandAloneIntervalTimer(std::chrono::seconds(100));
  timer.updateTime();
  EXPECT_FALSE(timer.expired());
  const auto start = std::chrono::steady_clock::now();
  steadySleep(0ms);
  steadySleep(-5ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(Time, FormatTime) {
  EXPECT_EQ(formatTime(int64_t{0}, true, false), "19700101_000000");
  EXPECT_EQ(formatTime(int64_t{0}, false, false), "1970/01/01 00:00:00");
  const boost::posix_time::ptime t(boost::gregorian::date(2024, 1, 2),
                                   boost::posix_time::time_duration(3, 4, 5));
  EXPECT_EQ(formatTime(t, "%Y-%m-%d %H:%M:%S.%f"), "2024-01-02 03:04:05.000000");
  EXPECT_EQ(formatTime(boost::posix_time::ptime(), true), "not-a-date-time");
}

}  // namespace
}  // namespace oxmira
