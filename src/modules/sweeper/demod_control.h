#pragma once
// DemodulatorsMastermind: the lock-in sweeper's control of the demodulator filters whose samples a sweep
// records. At every grid point it works out the filter settings in force for every demodulator, writes to the
// devices what its mode requires and publishes the settings to the parameter hub, from which the averaging
// and settling calculators and the statistics sink take them. Three modes:
//
// - manual: the filters stay as the user set them; the control only reads them at the start of a sweep;
// - fixed: every demodulator gets the order and bandwidth of the module parameters at the start of a sweep;
// - automatic: the time constant is chosen anew at every point from the oscillator frequency, the omega
//   suppression, the spacing of the grid frequencies and the maximum bandwidth; written only when the
//   device's quantised value changes.
//
// The setters of the bandwidth parameters touch no device; they answer whether the current mode uses the
// value, that is whether the sweep must start over for it to take effect. Everything runs on the module
// thread, inside parameter handlers and notifications of the grid point index.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "device/types/device_family.h"
#include "modules/sweeper/demodulator_frequencies.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace oxmira {

class ClientSession;
class NodePath;

namespace detail {

struct ConstSweeperParameters;

enum class Bandwidth : int64_t { Manual = 0, Fixed = 1, Automatic = 2 };

struct DemodParameters {
  // noise-equivalent, Hz
  double bandwidth;
  // 0: keep each device's order
  int64_t order;
  // dB
  double omegaSuppression;
  // noise-equivalent, Hz
  double maxBandwidth;
  bool bandwidthOverlap;
};

using DemodulatorSet = std::set<DemodulatorKey>;

NodePath makeDemodRatePath(const DeviceSerial& device, size_t index);
NodePath makeDemodTimeConstantPath(const DeviceSerial& device, size_t index);
NodePath makeDemodOrderPath(const DeviceSerial& device, size_t index);

int64_t getDemodulatorOrderFromDevice(const DeviceSerial& device, size_t index, ClientSession& session);
// `order` unless it is 0, else the device's.
int64_t getDemodulatorOrder(int64_t order, const DeviceSerial& device, size_t index, ClientSession& session);
// The time constant the family's hardware realises when asked for `tc`.
double tcToHwTc(DeviceFamily family, double tc);

// The sinc filter of one demodulator at a time: only the families NX4, RMD and PZ have the node.
class SincFilter {
 public:
  explicit SincFilter(const ConstSweeperParameters& constParameters) : constParameters_(constParameters) {}

  // On when allowed and below 50 Hz (never for NaN); a write is pending when `current` differs.
  bool enable(bool allowed, bool current, double frequency);
  // Writes a pending decision on a device with the node.
  void setSinc(const DeviceSerial& device, size_t index, ClientSession& session);
  bool getSinc(const DeviceSerial& device, size_t index, ClientSession& session) const;
  bool deviceHasSincNode(const DeviceSerial& device) const;

 private:
  const ConstSweeperParameters& constParameters_;
  bool pendingWrite_ = false;
  bool enabled_ = false;
};

// The work common to the three modes: the grid point step and what it asks of a mode.
class DemodulatorsMastermindImpl {
 public:
  DemodulatorsMastermindImpl(const ConstSweeperParameters& constParameters, SweeperParameters& parameters,
                             const DemodulatorSet& demodulators, ClientSession& session);
  virtual ~DemodulatorsMastermindImpl();

  virtual void onChangeDemodulators() {}
  virtual void onChangeGridNode() { updateDemodulators(); }
  // Whether the mode uses the value.
  virtual bool onChangeBandwidth() { return false; }
  virtual bool onChangeOrder() { return false; }
  virtual bool onChangeOmegaSuppression() { return false; }
  virtual bool onChangeBandwidthOverlap() { return false; }
  virtual bool onChangeMaxBandwidth() { return false; }

 protected:
  virtual void getDemodSettingsFromDevice(const DemodulatorKey&, DemodulatorProperties&) {}
  virtual void updateSweeperControledDemodPropertiesPerPoint(const DemodulatorKey&, DemodulatorProperties&) {}
  virtual void updateSweeperControledDemodPropertiesAtStart(const DemodulatorKey&, DemodulatorProperties&) {}
  virtual void setDemodPropertiesToDeviceAtStart(const DemodulatorKey&, const DemodulatorProperties&) {}
  virtual void setDemodPropertiesToDevicePerPoint(const DemodulatorKey&, const DemodulatorProperties&) {}

  // At grid point 0 every demodulator's frequencies and device settings are taken anew; then each point's
  // settings are worked out, written and published. Nothing past the last point.
  void updateDemodulators();
  bool isStartOfSweep() const;
  const std::vector<DemodulatorFrequencies>& frequencies(const DemodulatorKey& key) const;
  DeviceFamily familyOf(const DemodulatorKey& key) const;

  const ConstSweeperParameters& constParameters_;
  SweeperParameters& parameters_;
  const DemodulatorSet& demodulators_;
  ClientSession& session_;
  SincFilter sincFilter_;
  DemodulatorsProperties properties_;
  std::map<DemodulatorKey, std::vector<DemodulatorFrequencies>> frequencies_;
};

class DemodulatorsMastermind {
 public:
  DemodulatorsMastermind(ClientSession& session, const ConstSweeperParameters& constParameters,
                         SweeperParameters& parameters);
  ~DemodulatorsMastermind();
  DemodulatorsMastermind(const DemodulatorsMastermind&) = delete;
  DemodulatorsMastermind& operator=(const DemodulatorsMastermind&) = delete;

  // Exception "Unsupported bandwidth mode." for a value other than 0, 1 or 2; the mode stays.
  void setMode(Bandwidth mode);
  // Each returns whether the sweep must start over for the value to take effect.
  bool setBandwidth(double bandwidth);
  bool setOrder(int64_t order);
  bool setOmegaSupression(double decibel);
  bool setBandwidthOverlap(bool overlap);
  bool setMaxBandwidth(double bandwidth);

  void addDemodulator(const DeviceSerial& device, size_t index);
  void removeDemodulator(const DeviceSerial& device, size_t index);
  void clearDemodulators();

  const DemodParameters& demodParameters() const { return demodParameters_; }
  const DemodulatorSet& demodulators() const { return demodulators_; }

 private:
  ClientSession& session_;
  const ConstSweeperParameters& constParameters_;
  SweeperParameters& parameters_;
  DemodParameters demodParameters_;
  DemodulatorSet demodulators_;
  std::unique_ptr<DemodulatorsMastermindImpl> impl_;
  ScopedSubscription gridPointSubscription_;
};

}  // namespace detail
}  // namespace oxmira
