/*
 * Works out the averaging, settling, start delay and remaining time of a sweep and publishes them
 * to the shared SweeperParameters. Averaging and SettlingTime recompute when a setter runs or the
 * demodulator properties change, while SweeperDelay and RemainingSweepTime react to the grid point
 * index. At index 0 RemainingSweepTime reads the settling and averaging times back from the hub,
 * so these have to be published before a pass starts.
 */
#include "modules/sweeper/sweep_timing.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "modules/common/demodulator_filter.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "utils/numbers.h"

namespace oxmira::detail {

namespace {

double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

}  // namespace

uint64_t ceilToCount(double x) {
  // Written as a negation so that NaN, for which x > 0.0 is false, also ends here.
  if (!(x > 0.0)) {
    return 0;
  }
  const double up = std::ceil(x);
  // The literal rounds to 2^64 as a double, so everything from 2^64 up takes the limit and the
  // cast sees only values that fit; casting a larger one would be undefined.
  return up >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(up);
}

double effectiveTimeConstant(const DemodulatorProperties& p) {
  // The zero check avoids an infinite result at 0 Hz. With sinc on at 10 Hz and a time constant of
  // 0.01 s the result is 0.1 s.
  if (p.sinc && !almostEqual(p.oscillatorFrequency, 0.0)) {
    return std::max(p.timeConstant, 1.0 / p.oscillatorFrequency);
  }
  return p.timeConstant;
}

Averaging::Averaging(SweeperParameters& parameters)
    : minTime_(SweeperNodes::averagingTime.defaultValue),
      minSamples_(static_cast<uint64_t>(SweeperNodes::averagingSample.defaultValue)),
      tcFactor_(SweeperNodes::averagingTc.defaultValue),
      parameters_(parameters) {
  subscription_ = parameters_.subscribeToDemodulatorsProperties(
      [this](const DemodulatorsProperties&) { onChangeDemodulatorProperties(); });
  parameters_.setMaxAveragingTime(0.0);
  parameters_.setMaxTimeConstant(0.0);
  parameters_.setNumAveragingSamplesForDemods({});
  parameters_.setNumAveragingSamples(minSamples_);
}

void Averaging::setMinTime(double seconds) {
  minTime_ = seconds;
  update();
}

void Averaging::setMinSamples(uint64_t count) {
  minSamples_ = count;
  update();
}

void Averaging::setTcFactor(double factor) {
  tcFactor_ = factor;
  update();
}

// The setters go straight to update, which reuses the cached maxTimeConstant_; a property change
// has to come through here, or the counts would rest on the old maximum.
void Averaging::onChangeDemodulatorProperties() {
  maxTimeConstant_ = 0.0;
  for (const auto& [key, p] : parameters_.demodulatorsProperties()) {
    maxTimeConstant_ = std::max(maxTimeConstant_, effectiveTimeConstant(p));
  }
  parameters_.setMaxTimeConstant(maxTimeConstant_);
  update();
}

void Averaging::update() {
  DemodulatorSampleCounts counts;
  double averagingTime = 0.0;
  // The largest time constant of all demodulators counts for each of them. With 0.5 s, a factor of
  // 3, a minimum time of 2 s and 32 minimum samples, a rate of 100 Hz gives max(32, 150, 200) =
  // 200 samples or 2 s, and 10 Hz gives max(32, 15, 20) = 32 samples or 3.2 s. The longer time,
  // 3.2 s, is published.
  for (const auto& [key, p] : parameters_.demodulatorsProperties()) {
    const double r = p.sampleRate;
    const uint64_t a = ceilToCount(maxTimeConstant_ * r * tcFactor_);
    const uint64_t b = ceilToCount(minTime_ * r);
    const uint64_t n = std::max({minSamples_, a, b});
    counts[key] = n;
    averagingTime = std::max(averagingTime, static_cast<double>(n) / r);
  }
  parameters_.setMaxAveragingTime(averagingTime);
  parameters_.setNumAveragingSamplesForDemods(counts);
  parameters_.setNumAveragingSamples(minSamples_);
}

SettlingTime::SettlingTime(SweeperParameters& parameters)
    : parameters_(parameters),
      minSettlingTime_(SweeperNodes::settlingTime.defaultValue),
      maxSettlingInaccuracy_(SweeperNodes::settlingInaccuracy.defaultValue) {
  subscription_ =
      parameters_.subscribeToDemodulatorsProperties([this](const DemodulatorsProperties&) { update(); });
  parameters_.setSettlingTime(0.0);
}

void SettlingTime::setMinSettlingTime(double seconds) {
  minSettlingTime_ = seconds;
  update();
}

void SettlingTime::setMaxSettlingInaccuracy(double inaccuracy) {
  maxSettlingInaccuracy_ = inaccuracy;
  update();
}

double SettlingTime::maxSettlingTimeFromInaccuracy() const {
  double longest = 0.0;
  for (const auto& [key, p] : parameters_.demodulatorsProperties()) {
    const double filter =
        DemodulatorFilter(static_cast<uint64_t>(p.order)).inaccuracy2tc(maxSettlingInaccuracy_) *
        p.timeConstant;
    longest = std::max(longest, filter);
    // At 10 Hz this asks for 0.2 s even if the filter alone settles in 0.05 s.
    if (p.sinc && !almostEqual(p.oscillatorFrequency, 0.0)) {
      longest = std::max(longest, 2.0 / p.oscillatorFrequency);
    }
  }
  return longest;
}

void SettlingTime::update() {
  parameters_.setSettlingTime(std::max(maxSettlingTimeFromInaccuracy(), minSettlingTime_));
}

SweeperDelay::SweeperDelay(SweeperParameters& parameters)
    : startDelay_(SweeperNodes::startDelay.defaultValue), parameters_(parameters) {
  gridPointSubscription_ = parameters_.subscribeToGridPointIndex(
      [this](size_t index) { onChangeGridPointIndex(index); }, EvalGroup::Default);
  parameters_.setMeasurementDelay(0.0);
}

void SweeperDelay::onChangeGridPointIndex(size_t index) {
  parameters_.setMeasurementDelay(index == 0 ? startDelay_ : 0.0);
}

// The parameter is moved from first, so the start times are read through the member; clock_ must
// stay declared before them.
RemainingSweepTime::RemainingSweepTime(SweeperParameters& parameters,
                                       const ConstSweeperParameters& constParameters, Clock clock)
    : clock_(std::move(clock)),
      startTime_(clock_()),
      lastUpdate_(clock_()),
      remainingTime_(std::numeric_limits<double>::quiet_NaN()),
      parameters_(parameters),
      constParameters_(constParameters) {
  gridPointSubscription_ = parameters_.subscribeToGridPointIndex(
      [this](size_t index) { updateOnChangeGridPointIndex(index); }, EvalGroup::Default);
}

void RemainingSweepTime::updateOnChangeGridPointIndex(size_t index) {
  const auto now = clock_();
  const double n = static_cast<double>(constParameters_.gridPoints.size());
  double estimate;
  if (index != 0) {
    const double i = static_cast<double>(index);
    // The start delay occurs once per pass and is taken out of the time per point. At point 5 of
    // 20, 12 s after the start with a 2 s delay: (12 - 2) / 5 * 15 = 30 s.
    estimate = (secondsBetween(startTime_, now) - startDelay_) / i * (n - i);
  } else {
    startTime_ = now;
    // Nothing is measured yet: with 0.25 s settling, 0.75 s averaging, 20 points and a 2 s delay
    // this gives 22 s.
    estimate = (parameters_.settlingTime() + parameters_.maxAveragingTime()) * n + startDelay_;
    if (estimate == 0.0) {
      estimate = std::numeric_limits<double>::quiet_NaN();
    }
  }
  setRemainingSweepTime(estimate);
}

void RemainingSweepTime::updatePeriodically() {
  const auto now = clock_();
  const double elapsed = secondsBetween(lastUpdate_, now);
  if (!(elapsed > 1.0)) {
    return;
  }
  const double left = remainingTime_ - elapsed;
  // Stops at 0 when a point takes longer than estimated. From 30 s, a call 1.5 s after the last
  // update leaves 28.5 s.
  remainingTime_ = left > 0.0 ? left : 0.0;
  parameters_.setRemainingSweepTime(remainingTime_);
  // Moves the reference on, so the time just subtracted is not subtracted again by the next call.
  lastUpdate_ = now;
}

void RemainingSweepTime::setRemainingSweepTime(double seconds) {
  parameters_.setRemainingSweepTime(seconds);
  remainingTime_ = seconds;
  lastUpdate_ = clock_();
}

}  // namespace oxmira::detail
