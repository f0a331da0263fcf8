/*
 * Keeps the hub's values and tells subscribers when one changes. Setters and subscriptions alike
 * are thin wrappers around `Parameter<T>`: a setter goes through `update`, which compares, stores
 * and then notifies, and a subscription goes through `subscribe`. The comparison is chosen per
 * value type by the setter. Parameters share no state with each other, so they influence one
 * another only through subscribers that call further setters.
 */
#include "modules/sweeper/sweeper_parameters.h"

#include <boost/signals2/signal.hpp>

#include "utils/numbers.h"

namespace oxmira::detail {

namespace {

// Decides whether a setter of a plain double stays silent. When it holds, `update` keeps the old
// value and drops the new one.
bool sameDouble(double a, double b) {
  return floatEqual(a, b);
}
// Used for integers and for whole maps. For `DemodulatorsProperties` the map comparison ends in
// the `operator==` below, so the doubles inside are still compared with a tolerance.
template <typename T>
bool sameExactly(const T& a, const T& b) {
  return a == b;
}

}  // namespace

// NaN equals nothing here, so a default-constructed object is unequal even to itself, and a map
// that holds one notifies at every set.
bool operator==(const DemodulatorProperties& a, const DemodulatorProperties& b) {
  return almostEqual(a.timeConstant, b.timeConstant) && almostEqual(a.bandwidth, b.bandwidth) &&
         a.order == b.order && almostEqual(a.sampleRate, b.sampleRate) && a.sinc == b.sinc &&
         almostEqual(a.oscillatorFrequency, b.oscillatorFrequency) &&
         almostEqual(a.centerFrequency, b.centerFrequency);
}

template <typename T>
template <typename Same>
void SweeperParameters::Parameter<T>::update(const T& v, Same same) {
  // Without the test of `set`, a first value equal to the default would be lost: on a new hub,
  // index 0 matches the initial 0 but must still notify.
  if (set && same(value, v)) {
    return;
  }
  // Value and flag are both stored before the signal fires, so a subscriber that sets the same
  // value again is stopped by the check above instead of recursing.
  value = v;
  set = true;
  // A subscriber may set this value again while it is notified: each one sees the value of this change.
  const T copy = value;
  // With nested sets a later subscriber sees the newer value first. If A reacts to 1 by setting 2,
  // B is called with 2 and then with 1, while the getter already returns 2.
  changed(copy);
}

template <typename T>
ScopedSubscription SweeperParameters::Parameter<T>::subscribe(std::function<void(const T&)> fn, int group) {
  // The result must be kept: a discarded `ScopedSubscription` disconnects at once.
  return ScopedSubscription(changed.connect(group, std::move(fn)));
}

SweeperParameters::SweeperParameters() = default;
SweeperParameters::~SweeperParameters() = default;

void SweeperParameters::setGridPointIndex(size_t index) {
  gridPointIndex_.update(index, sameExactly<size_t>);
}

ScopedSubscription SweeperParameters::subscribeToGridPointIndex(std::function<void(size_t)> fn,
                                                                EvalGroup group) {
  // The enum's number is the signal's group number, and lower groups run first.
  return gridPointIndex_.subscribe(std::move(fn), static_cast<int>(group));
}

void SweeperParameters::setLastGridPointSettingTimestamp(uint64_t timestamp) {
  lastGridPointSettingTimestamp_.update(timestamp, sameExactly<uint64_t>);
}

ScopedSubscription SweeperParameters::subscribeToLastGridPointSettingTimestamp(
    std::function<void(uint64_t)> fn) {
  return lastGridPointSettingTimestamp_.subscribe(std::move(fn));
}

// The class offers no subscription for this value; it is only read through its getter.
void SweeperParameters::setGridPointDeviceTime(uint64_t timestamp) {
  gridPointDeviceTime_.update(timestamp, sameExactly<uint64_t>);
}

void SweeperParameters::setLastMeasuredTimestamp(uint64_t timestamp) {
  lastMeasuredTimestamp_.update(timestamp, sameExactly<uint64_t>);
}

ScopedSubscription SweeperParameters::subscribeToLastMeasuredTimestamp(std::function<void(uint64_t)> fn) {
  return lastMeasuredTimestamp_.subscribe(std::move(fn));
}

void SweeperParameters::setSettlingTime(double seconds) {
  settlingTime_.update(seconds, sameDouble);
}

ScopedSubscription SweeperParameters::subscribeToSettlingTime(std::function<void(double)> fn) {
  return settlingTime_.subscribe(std::move(fn));
}

// Replaces the whole map: a demodulator missing from `properties` is gone afterwards, and
// subscribers get the complete new map.
void SweeperParameters::setDemodulatorsProperties(const DemodulatorsProperties& properties) {
  demodulatorsProperties_.update(properties, sameExactly<DemodulatorsProperties>);
}

ScopedSubscription SweeperParameters::subscribeToDemodulatorsProperties(
    std::function<void(const DemodulatorsProperties&)> fn) {
  return demodulatorsProperties_.subscribe(std::move(fn));
}

void SweeperParameters::setMeasurementDelay(double seconds) {
  measurementDelay_.update(seconds, sameDouble);
}

ScopedSubscription SweeperParameters::subscribeToMeasurementDelay(std::function<void(double)> fn) {
  return measurementDelay_.subscribe(std::move(fn));
}

void SweeperParameters::setRemainingSweepTime(double seconds) {
  remainingSweepTime_.update(seconds, sameDouble);
}

ScopedSubscription SweeperParameters::subscribeToRemainingSweepTime(std::function<void(double)> fn) {
  return remainingSweepTime_.subscribe(std::move(fn));
}

void SweeperParameters::setMaxAveragingTime(double seconds) {
  maxAveragingTime_.update(seconds, sameDouble);
}

ScopedSubscription SweeperParameters::subscribeToMaxAveragingTime(std::function<void(double)> fn) {
  return maxAveragingTime_.subscribe(std::move(fn));
}

void SweeperParameters::setNumAveragingSamplesForDemods(const DemodulatorSampleCounts& counts) {
  numAveragingSamplesForDemods_.update(counts, sameExactly<DemodulatorSampleCounts>);
}

ScopedSubscription SweeperParameters::subscribeToNumAveragingSamplesForDemods(
    std::function<void(const DemodulatorSampleCounts&)> fn) {
  return numAveragingSamplesForDemods_.subscribe(std::move(fn));
}

void SweeperParameters::setNumAveragingSamples(size_t count) {
  numAveragingSamples_.update(count, sameExactly<size_t>);
}

ScopedSubscription SweeperParameters::subscribeToNumAveragingSamples(std::function<void(size_t)> fn) {
  return numAveragingSamples_.subscribe(std::move(fn));
}

void SweeperParameters::setMaxTimeConstant(double seconds) {
  maxTimeConstant_.update(seconds, sameDouble);
}

ScopedSubscription SweeperParameters::subscribeToMaxTimeConstant(std::function<void(double)> fn) {
  return maxTimeConstant_.subscribe(std::move(fn));
}

}  // namespace oxmira::detail
