#pragma once
// Time helpers: device timestamp arithmetic, a duration that prints in milliseconds or seconds,
// a shared clock reading (`TimeTracker`) with cheap interval timers on top (`IntervalTimer`),
// a sleep, and the formatting of calendar times.

#include <boost/date_time/posix_time/ptime.hpp>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <variant>

#include "utils/shared_only.h"

namespace oxmira {

// Unsigned tick count of an instrument's clock.
using DeviceTimestamp = uint64_t;

// end - start with wrap-around, read as a signed number (negative when start is later).
int64_t deltaTimestamp(DeviceTimestamp start, DeviceTimestamp end) noexcept;
int64_t deltaTime(DeviceTimestamp start, DeviceTimestamp end) noexcept;
// The signed difference in seconds for a clock of `clockbase` ticks per second.
double deltaTimestampToSeconds(DeviceTimestamp start, DeviceTimestamp end, double clockbase) noexcept;
// The value truncated toward zero; NaN and values outside the signed 64-bit range give 0.
DeviceTimestamp castDoubleTimestamp(double value) noexcept;
// Truncated value plus reference (wrapping); 0 unless the sum is below 2^60.
DeviceTimestamp castDoubleTimestampReferenced(double value, DeviceTimestamp reference) noexcept;
// Wall-clock seconds since 1970-01-01 UTC.
int64_t timestamp() noexcept;

// A whole number of milliseconds (below one second) or a floating number of seconds.
using MsOrSec = std::variant<std::chrono::milliseconds, std::chrono::duration<double>>;

MsOrSec toHigherRep(std::chrono::milliseconds duration) noexcept;
// "<count>ms" or "<seconds>s" (default stream notation, six significant digits).
std::string toString(const MsOrSec& duration);
std::ostream& operator<<(std::ostream& out, const MsOrSec& duration);

bool equal(std::chrono::duration<double> a, std::chrono::duration<double> b) noexcept;
// |a - b| strictly below 1 ns.
bool almostEqual(std::chrono::duration<double> a, std::chrono::duration<double> b) noexcept;

class IntervalTimer;

// One steady-clock reading shared by many interval timers: the owner updates it once per pass
// of its loop and each timer's expired() is then a comparison of two numbers.
class TimeTracker : public std::enable_shared_from_this<TimeTracker>, public SharedOnly<TimeTracker> {
 public:
  using Clock = std::chrono::steady_clock;

  void updateTime() noexcept { lastUpdate_ = Clock::now(); }
  Clock::time_point lastUpdateTime() const noexcept { return lastUpdate_; }

  // A timer sharing this tracker; throws std::bad_weak_ptr when the tracker is not shared.
  template <class Duration>
  IntervalTimer startIntervalTimer(Duration interval, uint64_t updatePeriod);

 protected:
  friend class SharedOnly<TimeTracker>;
  TimeTracker() : lastUpdate_(Clock::now()) {}

 private:
  Clock::time_point lastUpdate_;
};

class IntervalTimer {
 public:
  // Creates a tracker of its own; interval 0, so it expires once the tracker moves on.
  IntervalTimer();
  IntervalTimer(std::shared_ptr<TimeTracker> tracker, std::chrono::nanoseconds interval,
                uint64_t updatePeriod);
  IntervalTimer(IntervalTimer&&) noexcept = default;
  IntervalTimer& operator=(IntervalTimer&&) noexcept = default;

  // Tracker time strictly past the expiry point; never reads the clock.
  bool expired() const noexcept;
  // Reads the clock on every (updatePeriod+1)-th call, then answers like expired().
  bool expiredAfterUpdate() noexcept;
  void updateTime() noexcept { tracker_->updateTime(); }
  void stop() noexcept { stopped_ = true; }
  void updateExpiryPoint() noexcept { expiry_ = tracker_->lastUpdateTime() + interval_; }
  void restart() noexcept;
  TimeTracker::Clock::time_point lastUpdateTime() const noexcept { return tracker_->lastUpdateTime(); }
  bool stopped() const noexcept { return stopped_; }

 private:
  std::shared_ptr<TimeTracker> tracker_;
  std::chrono::nanoseconds interval_{0};
  TimeTracker::Clock::time_point expiry_;
  uint64_t updatePeriod_ = 0;
  uint64_t callCounter_ = 0;
  bool stopped_ = false;
  mutable bool expired_ = false;
};

template <class Duration>
IntervalTimer TimeTracker::startIntervalTimer(Duration interval, uint64_t updatePeriod) {
  return IntervalTimer(shared_from_this(), std::chrono::duration_cast<std::chrono::nanoseconds>(interval),
                       updatePeriod);
}

// A timer on a new tracker of its own.
template <class Duration>
IntervalTimer makeStandAloneIntervalTimer(Duration interval) {
  return IntervalTimer(TimeTracker::makeShared(),
                       std::chrono::duration_cast<std::chrono::nanoseconds>(interval), 0);
}

// Suspends the calling thread for at least `duration`; returns at once for 0 or less.
void steadySleep(std::chrono::milliseconds duration);

// Formats with Boost date-time facet flags (%Y %m %d %H %M %S, %f for microseconds).
std::string formatTime(const boost::posix_time::ptime& time, const char* pattern);
std::string formatTime(const boost::posix_time::ptime& time, const std::string& pattern);
// "%Y%m%d_%H%M%S" when compact, else "%Y/%m/%d %H:%M:%S".
std::string formatTime(const boost::posix_time::ptime& time, bool compact);
// Seconds since 1970-01-01 UTC, optionally converted to local time.
std::string formatTime(int64_t seconds, bool compact, bool local);

}  // namespace oxmira
