#pragma once
// SweeperParameters: the values of a lock-in sweep that change while it runs, shared by the small objects the
// lock-in sweeper is built from (bandwidth control, timing calculators, grid sequence executor, node data
// processors, device synchronisation, statistics sink). They never call each other: each writes its results
// here and subscribes to the values it depends on.
//
//   SweeperParameters hub;
//   ScopedSubscription s = hub.subscribeToSettlingTime([](double t) { ... });
//   hub.setSettlingTime(0.1);  // notifies
//   hub.setSettlingTime(0.1);  // unchanged: silent
//
// A setter notifies only when the value was never set or really changed (a NaN double always counts as a
// change). The new value is stored before the subscribers run; a subscriber that throws stops the
// notification and the exception reaches the setter's caller. Subscribers of the grid point index run by
// evaluation group, group 0 first; within a group in the order of subscription. A subscription is not called
// with the current value, only at later changes, and ends when its `ScopedSubscription` is destroyed.
//
// Everything runs on the module thread: no locks. A subscriber may call other setters; notifications nest.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>

#include <boost/signals2/connection.hpp>
#include <boost/signals2/dummy_mutex.hpp>
#include <boost/signals2/signal_type.hpp>

#include "device/types/device_serial.h"
#include "utils/typed_value.h"

namespace oxmira::detail {

struct DemodulatorIndexTag {};
using DemodulatorIndex = TypedValue<size_t, DemodulatorIndexTag>;

// One demodulator of a sweep. Ordered by the device's serial number, then by index: sets and maps keyed by
// demodulators visit them device by device.
struct DemodulatorKey {
  DeviceSerial device;
  DemodulatorIndex index;

  friend bool operator==(const DemodulatorKey& a, const DemodulatorKey& b) {
    return a.device == b.device && a.index == b.index;
  }
  friend bool operator<(const DemodulatorKey& a, const DemodulatorKey& b) {
    return a.device.number() != b.device.number() ? a.device.number() < b.device.number() : a.index < b.index;
  }
};

// The filter settings of one demodulator at the current grid point.
struct DemodulatorProperties {
  // seconds
  double timeConstant = std::numeric_limits<double>::quiet_NaN();
  // noise-equivalent bandwidth of `timeConstant` at `order`, Hz
  double bandwidth = std::numeric_limits<double>::quiet_NaN();
  int64_t order = 0;
  // samples per second
  double sampleRate = std::numeric_limits<double>::quiet_NaN();
  bool sinc = false;
  // Hz
  double oscillatorFrequency = std::numeric_limits<double>::quiet_NaN();
  // Hz; 0 while the demodulator's input works in baseband
  double centerFrequency = std::numeric_limits<double>::quiet_NaN();
};

// Doubles compare within one relative epsilon (NaN equals nothing), order and sinc exactly.
bool operator==(const DemodulatorProperties& a, const DemodulatorProperties& b);

using DemodulatorsProperties = std::map<DemodulatorKey, DemodulatorProperties>;
using DemodulatorSampleCounts = std::map<DemodulatorKey, size_t>;

// The order in which subscribers of the grid point index run: the device synchronisation reads the device
// clocks after everything else has reacted to a new point.
enum class EvalGroup : int { Default = 0, AfterOthers = 1 };

// Disconnects its subscription when destroyed.
class ScopedSubscription {
 public:
  ScopedSubscription() = default;
  explicit ScopedSubscription(const boost::signals2::connection& connection) : connection_(connection) {}
  ScopedSubscription(ScopedSubscription&&) = default;
  ScopedSubscription& operator=(ScopedSubscription&&) = default;

  bool connected() const { return connection_.connected(); }

 private:
  boost::signals2::scoped_connection connection_;
};

class SweeperParameters {
 public:
  SweeperParameters();
  ~SweeperParameters();
  SweeperParameters(const SweeperParameters&) = delete;
  SweeperParameters& operator=(const SweeperParameters&) = delete;

  // The grid point that the sweep has just set and now measures.
  size_t gridPointIndex() const { return gridPointIndex_.value; }
  void setGridPointIndex(size_t index);
  // Marks the index not set: the next `setGridPointIndex` notifies even for the same index.
  void resetGridPointIndex() { gridPointIndex_.set = false; }
  ScopedSubscription subscribeToGridPointIndex(std::function<void(size_t)> fn, EvalGroup group);

  // Device timestamp from which data belongs to the current point.
  uint64_t lastGridPointSettingTimestamp() const { return lastGridPointSettingTimestamp_.value; }
  void setLastGridPointSettingTimestamp(uint64_t timestamp);
  ScopedSubscription subscribeToLastGridPointSettingTimestamp(std::function<void(uint64_t)> fn);

  // The latest device time read at the last change of the grid point index: the point's settling counts
  // from it at the earliest, whatever data it is first marked by. 0 while none was read.
  uint64_t gridPointDeviceTime() const { return gridPointDeviceTime_.value; }
  void setGridPointDeviceTime(uint64_t timestamp);

  // Newest device timestamp of data seen.
  uint64_t lastMeasuredTimestamp() const { return lastMeasuredTimestamp_.value; }
  void setLastMeasuredTimestamp(uint64_t timestamp);
  ScopedSubscription subscribeToLastMeasuredTimestamp(std::function<void(uint64_t)> fn);

  // Seconds to wait after a grid change before data counts.
  double settlingTime() const { return settlingTime_.value; }
  void setSettlingTime(double seconds);
  ScopedSubscription subscribeToSettlingTime(std::function<void(double)> fn);

  const DemodulatorsProperties& demodulatorsProperties() const { return demodulatorsProperties_.value; }
  void setDemodulatorsProperties(const DemodulatorsProperties& properties);
  ScopedSubscription subscribeToDemodulatorsProperties(std::function<void(const DemodulatorsProperties&)> fn);

  // Seconds to wait, beyond the settling time, before the current point's data counts.
  double measurementDelay() const { return measurementDelay_.value; }
  void setMeasurementDelay(double seconds);
  ScopedSubscription subscribeToMeasurementDelay(std::function<void(double)> fn);

  double remainingSweepTime() const { return remainingSweepTime_.value; }
  void setRemainingSweepTime(double seconds);
  ScopedSubscription subscribeToRemainingSweepTime(std::function<void(double)> fn);

  double maxAveragingTime() const { return maxAveragingTime_.value; }
  void setMaxAveragingTime(double seconds);
  ScopedSubscription subscribeToMaxAveragingTime(std::function<void(double)> fn);

  const DemodulatorSampleCounts& numAveragingSamplesForDemods() const {
    return numAveragingSamplesForDemods_.value;
  }
  void setNumAveragingSamplesForDemods(const DemodulatorSampleCounts& counts);
  ScopedSubscription subscribeToNumAveragingSamplesForDemods(
      std::function<void(const DemodulatorSampleCounts&)> fn);

  // Samples per point of data that are not demodulator samples.
  size_t numAveragingSamples() const { return numAveragingSamples_.value; }
  void setNumAveragingSamples(size_t count);
  ScopedSubscription subscribeToNumAveragingSamples(std::function<void(size_t)> fn);

  // Largest effective time constant of all demodulators, seconds.
  double maxTimeConstant() const { return maxTimeConstant_.value; }
  void setMaxTimeConstant(double seconds);
  ScopedSubscription subscribeToMaxTimeConstant(std::function<void(double)> fn);

 private:
  template <typename T>
  struct Parameter {
    using Signal = typename boost::signals2::signal_type<
        void(const T&), boost::signals2::keywords::mutex_type<boost::signals2::dummy_mutex>>::type;

    // Stores `v` and notifies unless it is set and `same(value, v)`.
    template <typename Same>
    void update(const T& v, Same same);
    ScopedSubscription subscribe(std::function<void(const T&)> fn, int group = 0);

    T value{};
    bool set = false;
    Signal changed;
  };

  Parameter<size_t> gridPointIndex_;
  Parameter<uint64_t> lastGridPointSettingTimestamp_;
  Parameter<uint64_t> gridPointDeviceTime_;
  Parameter<uint64_t> lastMeasuredTimestamp_;
  Parameter<double> settlingTime_;
  Parameter<DemodulatorsProperties> demodulatorsProperties_;
  Parameter<double> measurementDelay_;
  Parameter<double> remainingSweepTime_;
  Parameter<double> maxAveragingTime_;
  Parameter<DemodulatorSampleCounts> numAveragingSamplesForDemods_;
  Parameter<size_t> numAveragingSamples_;
  Parameter<double> maxTimeConstant_;
};

}  // namespace oxmira::detail
