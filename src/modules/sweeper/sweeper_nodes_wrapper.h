#pragma once
// SweeperNodesWrapper: the lock-in sweeper's bridge from its module parameters to its sweep state. It
// registers the sweeper parameters, owns the parameter hub, the constant parameters, the bandwidth control
// and the timing calculators, and turns every parameter change into updates of them: the device set, the
// subscribed paths, the grid and its node settings, and the refusals of what the lock-in sweeper cannot
// serve. When a change invalidates the running sweep it writes NaN to "remainingtime" and calls the owner's
// restart callback. Everything runs on the module thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/demod_control.h"
#include "modules/sweeper/sweep_timing.h"
#include "modules/sweeper/sweeper_parameters.h"

namespace oxmira {

class ClientSession;
class ModuleParamDouble;
class ModuleParamFactory;
class ModuleParamInt;
class ModuleParamString;

namespace detail {

// VXAPIException "Sinc filter is not implemented for KVT and BLQ.": the lock-in sweeper's devices have none.
[[noreturn]] void refuseSincFilter();

class SweeperNodesWrapper {
 public:
  SweeperNodesWrapper(ModuleParamFactory factory, std::string moduleName, ClientSession& session,
                      std::function<void()> restart,
                      RemainingSweepTime::Clock clock = &std::chrono::steady_clock::now);
  ~SweeperNodesWrapper();
  SweeperNodesWrapper(const SweeperNodesWrapper&) = delete;
  SweeperNodesWrapper& operator=(const SweeperNodesWrapper&) = delete;

  const ConstSweeperParameters& immutables() const { return constParameters_; }
  SweeperParameters& mutables() { return parameters_; }
  uint64_t numLoops() const { return loopCount_; }
  bool endless() const { return endless_; }
  uint64_t historyLength() const { return historyLength_; }
  const std::string& gridNode() const { return gridNode_; }
  // The time-out of each poll of a pass; 500 ms unless a test shortens it.
  void setPollTimeout(std::chrono::milliseconds timeout) { constParameters_.pollTimeout = timeout; }

  // True when a clear was requested; resets the request through its parameter (which restarts the sweep).
  bool clearHistory();
  void updateRemainingTime() { remainingTime_.updatePeriodically(); }
  void setDevice(const DeviceSerial& serial);
  // True when the serial is new. VXAPIException for a device type the lock-in sweeper cannot serve; the
  // serial stays in the set.
  bool addDevice(const DeviceSerial& serial);
  // False for the named device and for a device with subscribed paths left.
  bool removeDevice(const DeviceSerial& serial);
  void addSubscribedPath(const NodePath& path);
  void removeSubscribedPath(const NodePath& path);
  void clearSubscribedPaths();
  void updateDevices();
  std::vector<double> makeRawGridPoints() const;
  std::vector<double> makeGridPoints() const;
  bool isAnyDeviceOfType(DeviceTypeCode code) const;
  void notifyRestart();

 private:
  void registerParameters(ModuleParamFactory& factory);
  void onChangeDevice();
  void onChangeGridNode();
  void onChangeGridPoints();
  void onChangeSettlingTc();
  void onChangeSettlingInaccuracy();
  void onChangeOrder();
  void onChangeSincFilter();
  void onChangeStartDelay();
  void updateSettlingTc();
  void restartIf(bool needed);

  SweeperParameters parameters_;
  ConstSweeperParameters constParameters_;
  std::function<void()> restart_;
  std::string moduleName_;
  std::string gridNode_;
  uint64_t loopCount_;
  uint64_t historyLength_;
  bool endless_;
  // Mirrors of the parameters whose handlers need their values.
  struct Values {
    double settlingTime;
    double bandwidth;
    double maxBandwidth;
    double omegaSuppression;
    double averagingTc;
    double averagingTime;
    int64_t averagingSample;
    int64_t bandwidthOverlap;
    int64_t phaseUnwrap;
    int64_t order;
    int64_t sincFilter;
  } values_{};
  DemodulatorsMastermind bandwidthControl_;
  SettlingTime settlingTime_;
  Averaging averaging_;
  SweeperDelay startDelay_;
  RemainingSweepTime remainingTime_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamDouble> startParam_;
  std::shared_ptr<ModuleParamDouble> stopParam_;
  std::shared_ptr<ModuleParamInt> sampleCountParam_;
  std::shared_ptr<ModuleParamDouble> settlingTcParam_;
  std::shared_ptr<ModuleParamDouble> settlingInaccuracyParam_;
  std::shared_ptr<ModuleParamInt> xMappingParam_;
  std::shared_ptr<ModuleParamInt> orderParam_;
  std::shared_ptr<ModuleParamInt> sincFilterParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamDouble> remainingTimeParam_;
  std::shared_ptr<ModuleParamDouble> startDelayParam_;
  ScopedSubscription remainingTimeSubscription_;
};

}  // namespace detail
}  // namespace oxmira
