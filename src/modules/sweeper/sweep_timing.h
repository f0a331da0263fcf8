#pragma once
// The timing of a lock-in sweep, worked out from the module parameters and the demodulator filter settings
// by four small calculators that publish to the parameter hub:
//
// - `Averaging`: how many samples each point averages per demodulator (at least the minimum count, the
//   minimum time and a number of the largest effective time constant), and how long that takes;
// - `SettlingTime`: how long to wait after a point is set, from the filters' settling to the inaccuracy
//   (two oscillator periods at least while a sinc filter is on), never below the minimum settling time;
// - `SweeperDelay`: the extra wait before the first point of a pass;
// - `RemainingSweepTime`: the estimate of the time left, from the points done so far.
//
// All on the module thread; times in seconds.

#include <chrono>
#include <cstdint>
#include <functional>

#include "modules/sweeper/sweeper_parameters.h"

namespace oxmira::detail {

struct ConstSweeperParameters;

// ceil(x) as a whole count: 0 for NaN and values not above 0, the largest count for what does not fit. Waits
// in seconds become device ticks this way, sample times sample counts.
uint64_t ceilToCount(double x);

// Its time constant, or at least one oscillator period while the sinc filter is on.
double effectiveTimeConstant(const DemodulatorProperties& properties);

class Averaging {
 public:
  explicit Averaging(SweeperParameters& parameters);

  void setMinTime(double seconds);
  void setMinSamples(uint64_t count);
  // Minimum averaging duration in time constants.
  void setTcFactor(double factor);
  void onChangeDemodulatorProperties();
  void update();

 private:
  double minTime_;
  uint64_t minSamples_;
  double tcFactor_;
  double maxTimeConstant_ = 0.0;
  SweeperParameters& parameters_;
  ScopedSubscription subscription_;
};

class SettlingTime {
 public:
  explicit SettlingTime(SweeperParameters& parameters);

  void setMinSettlingTime(double seconds);
  void setMaxSettlingInaccuracy(double inaccuracy);
  // The longest filter settling of all demodulators; 0 without demodulators.
  double maxSettlingTimeFromInaccuracy() const;

 private:
  void update();

  SweeperParameters& parameters_;
  double minSettlingTime_;
  double maxSettlingInaccuracy_;
  ScopedSubscription subscription_;
};

class SweeperDelay {
 public:
  explicit SweeperDelay(SweeperParameters& parameters);

  // Reaches the hub when the grid point index next becomes 0.
  void setStartDelay(double seconds) { startDelay_ = seconds; }
  double startDelay() const { return startDelay_; }
  void onChangeGridPointIndex(size_t index);

 private:
  double startDelay_;
  SweeperParameters& parameters_;
  ScopedSubscription gridPointSubscription_;
};

class RemainingSweepTime {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RemainingSweepTime(SweeperParameters& parameters, const ConstSweeperParameters& constParameters,
                     Clock clock = &std::chrono::steady_clock::now);

  void setStartDelay(double seconds) { startDelay_ = seconds; }
  // At point 0 the estimate from the settling and averaging times (NaN when that is 0); later from the time
  // per point so far, less the start delay.
  void updateOnChangeGridPointIndex(size_t index);
  // Counts the published estimate down once more than a second has passed since it was published.
  void updatePeriodically();
  void setRemainingSweepTime(double seconds);

 private:
  Clock clock_;
  std::chrono::steady_clock::time_point startTime_;
  std::chrono::steady_clock::time_point lastUpdate_;
  double remainingTime_;
  double startDelay_ = 0.0;
  SweeperParameters& parameters_;
  const ConstSweeperParameters& constParameters_;
  ScopedSubscription gridPointSubscription_;
};

}  // namespace oxmira::detail
