/*
 * Does arithmetic on device ticks, runs interval timers on a shared clock reading, and formats
 * durations and calendar times. A timer compares its expiry point with the tracker's last reading,
 * so time stands still for it until someone updates the tracker. The calendar overloads funnel
 * into the one that takes a C string pattern.
 */
#include "utils/time.h"

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time_io.hpp>
#include <cmath>
#include <iostream>
#include <sstream>
#include <thread>

namespace oxmira {
namespace {

// Timestamps at or above this are treated as invalid by castDoubleTimestampReferenced.
constexpr uint64_t kTimestampLimit = uint64_t{1} << 60;
// Sleeps from this many milliseconds up are capped to the longest nanosecond duration.
constexpr int64_t kLongestSleepMs = 9223372036000;

}  // namespace

// The unsigned subtraction wraps, so a counter overflow between the two readings does no harm:
// from 2^64-1 to 4 gives 5, and from 10 to 7 gives -3.
int64_t deltaTimestamp(DeviceTimestamp start, DeviceTimestamp end) noexcept {
  return static_cast<int64_t>(end - start);
}

int64_t deltaTime(DeviceTimestamp start, DeviceTimestamp end) noexcept {
  return deltaTimestamp(start, end);
}

// The subtraction happens in integers; large tick counts turned into double first would lose their
// low digits. 500 ticks at a clockbase of 1000 give 0.5.
double deltaTimestampToSeconds(DeviceTimestamp start, DeviceTimestamp end, double clockbase) noexcept {
  return static_cast<double>(deltaTimestamp(start, end)) * (1.0 / clockbase);
}

DeviceTimestamp castDoubleTimestamp(double value) noexcept {
  // Converting NaN or a value outside the int64 range is undefined; such values give 0.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Written as a negated range test so that NaN, which fails both comparisons, is caught too.
  if (!(value > -kLimit && value < kLimit)) return 0;
  return static_cast<DeviceTimestamp>(static_cast<int64_t>(value));
}

DeviceTimestamp castDoubleTimestampReferenced(double value, DeviceTimestamp reference) noexcept {
  // A negative value wraps and the addition wraps back: -1.5 with reference 100 gives 99. A sum
  // below zero ends up near 2^64 and is turned into 0 by the limit.
  const DeviceTimestamp t = castDoubleTimestamp(value) + reference;
  return t < kTimestampLimit ? t : 0;
}

int64_t timestamp() noexcept {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

MsOrSec toHigherRep(std::chrono::milliseconds duration) noexcept {
  // 999 ms stays in milliseconds, while 1500 ms becomes 1.5 s; the sign does not matter.
  if (duration.count() > -1000 && duration.count() < 1000) return duration;
  return std::chrono::duration<double>(static_cast<double>(duration.count()) / 1000.0);
}

std::ostream& operator<<(std::ostream& out, const MsOrSec& duration) {
  if (const auto* ms = std::get_if<std::chrono::milliseconds>(&duration)) return out << ms->count() << "ms";
  return out << std::get<std::chrono::duration<double>>(duration).count() << "s";
}

std::string toString(const MsOrSec& duration) {
  std::ostringstream out;
  out << duration;
  return out.str();
}

bool equal(std::chrono::duration<double> a, std::chrono::duration<double> b) noexcept {
  return a.count() == b.count();
}

bool almostEqual(std::chrono::duration<double> a, std::chrono::duration<double> b) noexcept {
  // NaN gives false, and so do two equal infinities, because their difference is NaN.
  return std::abs(a.count() - b.count()) < 1e-9;
}

IntervalTimer::IntervalTimer() : tracker_(TimeTracker::makeShared()), expiry_(tracker_->lastUpdateTime()) {}

IntervalTimer::IntervalTimer(std::shared_ptr<TimeTracker> tracker, std::chrono::nanoseconds interval,
                             uint64_t updatePeriod)
    : tracker_(std::move(tracker)), interval_(interval), updatePeriod_(updatePeriod) {
  updateExpiryPoint();
}

bool IntervalTimer::expired() const noexcept {
  // `expired_` holds the last evaluated answer, so stopping freezes that answer, not the state at
  // the moment of stopping.
  if (stopped_) return expired_;
  expired_ = tracker_->lastUpdateTime() > expiry_;
  return expired_;
}

bool IntervalTimer::expiredAfterUpdate() noexcept {
  if (stopped_) return expired_;
  // With a period of 2, two calls only count and the third reads the clock; with 0 every call
  // reads it.
  if (callCounter_ == updatePeriod_) {
    callCounter_ = 0;
    tracker_->updateTime();
    if (stopped_) return expired_;
  } else {
    ++callCounter_;
  }
  return expired();
}

void IntervalTimer::restart() noexcept {
  stopped_ = false;
  callCounter_ = 0;
  // Counts from the tracker's last reading, not from now; update the tracker first if that reading
  // may be old.
  expiry_ = tracker_->lastUpdateTime() + interval_;
}

void steadySleep(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  // The limit is 9.223372036e18 ns, just inside int64_t; longer durations would overflow when
  // expressed in nanoseconds.
  if (duration.count() >= kLongestSleepMs) {
    std::this_thread::sleep_for(std::chrono::nanoseconds::max());
  } else {
    std::this_thread::sleep_for(duration);
  }
}

std::string formatTime(const boost::posix_time::ptime& time, const char* pattern) {
  std::ostringstream out;
  // The facet is owned by the locale it is installed in.
  out.imbue(std::locale(std::cout.getloc(), new boost::posix_time::time_facet(pattern)));
  out << time;
  return out.str();
}

std::string formatTime(const boost::posix_time::ptime& time, const std::string& pattern) {
  return formatTime(time, pattern.c_str());
}

std::string formatTime(const boost::posix_time::ptime& time, bool compact) {
  // The conditional yields a const char*, which selects the pattern overload and not this one
  // again.
  return formatTime(time, compact ? "%Y%m%d_%H%M%S" : "%Y/%m/%d %H:%M:%S");
}

std::string formatTime(int64_t seconds, bool compact, bool local) {
  const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  auto time = epoch + boost::posix_time::seconds(seconds);
  if (local) time = boost::date_time::c_local_adjustor<boost::posix_time::ptime>::utc_to_local(time);
  return formatTime(time, compact);
}

}  // namespace oxmira
