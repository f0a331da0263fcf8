// The stepped strategies of the RMD and WKFEB families: external clock, trigger-line delays (after
// discovering the trigger loop on WKFEB), phase synchronisation (RMD), timestamp preparation, arming and
// synchronisation, finalisation. One step per pass; every wait polls the ready bits of the devices.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "logging/log_record.h"
#include "modules/multi-device-sync/mds_strategies.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using Module = MultiDeviceSyncModule;

constexpr const char* kMeasure = "/$device$/raw/mds/measure";
constexpr const char* kTrigger = "/$device$/raw/mds/trigger";
constexpr const char* kIndex = "/$device$/raw/mds/index";
constexpr const char* kMdsMode = "/$device$/raw/system/mds/mode";
constexpr const char* kRefStatus = "/$device$/system/clocks/referenceclock/status";
constexpr const char* kRefSource = "/$device$/system/clocks/referenceclock/source";
// Equal to 137438953472. It is added to the largest time read from the devices, so that the
// timestamp written lies ahead of every reading it was derived from.
constexpr uint64_t kTimestampLead = uint64_t{1} << 37;

constexpr const char* kCalibrateTimeout =
    "Timeout during trigger cable delay calibration. Please check the trigger cables.";
constexpr const char* kMeasureTimeout = "Timeout during delay measurement.";
constexpr const char* kPrepareTimeout = "Timeout during prepare timestamp sync.";
constexpr const char* kArmTimeout = "Timeout during arming of timestamp synchronization.";
constexpr const char* kFinalizeTimeout = "Timeout during finalization.";
constexpr const char* kConnectionError = "Error: Check if devices are correctly connected! ";

// The product is formed in uint32_t because signed overflow is undefined behaviour, while the
// unsigned product wraps modulo 2^32.
int32_t wrappingMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace

// ---- shared by RMD and WKFEB ---

int32_t Module::takeMeasuredDelay(size_t index) {
  const auto delay = static_cast<int32_t>(readInt(index, kMeasure));
  // updateLists() keeps one result entry per listed device, so at() throws for an index outside
  // the list. The value kept is the node's value cut to 32 bits.
  measurementResults_.at(index).delay = delay;
  const std::string text = "Got delay of " + std::to_string(delay) + " for device " + std::to_string(index);
  printFeedback(text);
  LogRecord(Severity::status) << text;
  return delay;
}

// The devices are read one after another, so the result is only a lower bound for the clocks by
// the time it is used. Both timestamp steps add kTimestampLead to it for that reason.
uint64_t Module::largestDeviceTime() {
  uint64_t largest = 0;
  for (size_t i = 0; i < deviceCount(); ++i) {
    const int64_t time = readInt(i, mds_detail::kTimeNode);
    LogRecord(Severity::debug) << "Timestamp device " << deviceName(i) << ":" << time;
    largest = std::max(largest, static_cast<uint64_t>(time));
  }
  return largest;
}

// ---- RMD ---------------------------------------------------------------------------------------

template <class Strategy>
bool Module::MultiDeviceSyncStrategyBase::sharedStep(Strategy& self, int32_t state, int32_t& runState) {
  // Runs the steps whose code is the same in both families. Strategy supplies the state values and
  // the handlers; runState receives the module's next run state. The result is false for a state
  // that is not handled here, and the caller's own switch then takes it.
  auto& m = module();
  // Only Done and Error replace this value; every other shared step keeps the run in progress.
  runState = kSynchronizing;
  switch (state) {
    case Strategy::ExtLockStart:
      m.printFeedback("Wait until all devices are locked to external clock...");
      self.handleExtLockStart();
      return true;
    case Strategy::ExtLockWait:
      self.handleExtLockWait();
      return true;
    case Strategy::Calibrate:
      m.printFeedback("Trigger line delay calibration...");
      // The operation is started before the wait is armed. The wait carries both ways out of it:
      // the state that follows and the message for a timeout.
      m.startOperation(Module::CalibrateDelay);
      self.initializeWait(kCalibrateTimeout, Strategy::MeasureDelay, 5000);
      return true;
    case Strategy::MeasureDelay:
      m.printFeedback("Measuring trigger line delay...");
      m.startOperation(Module::MeasureDelay);
      self.initializeWait(kMeasureTimeout, Strategy::ApplyDelay, 5000);
      return true;
    case Strategy::PrepareTimestampSync:
      m.printFeedback("Preparing to synchronize timestamps...");
      m.prepareTimestampSync();
      self.initializeWait(kPrepareTimeout, Strategy::ArmTimestampSync, 5000);
      return true;
    case Strategy::ArmTimestampSync:
      m.printFeedback("Arming trigger...");
      m.armTimestampSync();
      self.initializeWait(kArmTimeout, Strategy::TimestampSync, 5000);
      return true;
    case Strategy::Wait:
      self.handleWait();
      return true;
    case Strategy::Finalize:
      m.printFeedback("Starting monitoring...");
      m.handleFinalize();
      self.initializeWait(kFinalizeTimeout, Strategy::Done, 5000);
      return true;
    case Strategy::Done:
      m.printFeedback("Synchronization done. Monitoring...");
      // Any value from 20 up makes the module's next pass call monitor(): the counter goes to
      // 1001, which reaches the limit of 21. The alive status is published by that check and not
      // here, so an immediate first check avoids a delay of 21 passes.
      m.monitoringCounter_ = 1000;
      runState = kMonitoring;
      return true;
    case Strategy::Error:
      // Nothing is undone here. The module's next pass sees the failed run state, disables the
      // devices and releases the group.
      runState = kFailed;
      return true;
    default:
      return false;
  }
}

int32_t Module::MultiDeviceSyncStrategyRMD::synchronize() {
  auto& m = module();
  // State 2 is taken as the delay calibration.
  const int32_t state = wait_.state == 2 ? int32_t{Calibrate} : wait_.state;
  int32_t runState = kSynchronizing;
  // The handlers write wait_.state and not the local copy, so a new state is acted on in the next
  // pass.
  if (sharedStep(*this, state, runState)) return runState;
  switch (state) {
    case ApplyDelay:
      applyDelay();
      wait_.state = PhaseSync;
      break;
    case PhaseSync:
      m.printFeedback("Synchronizing slower clocks...");
      m.startPhaseSync();
      // This wait gets 12000 ms, where the other steps get 5000 ms.
      initializeWait("Timeout during phase synchronization.", PrepareTimestampSync, 12000);
      break;
    case TimestampSync:
      m.printFeedback("Synchronizing timestamps...");
      handleTimestampSync();
      initializeWait("Timeout during timestamp synchronization.", Finalize, 5000);
      break;
    default:
      break;
  }
  return kSynchronizing;
}

void Module::MultiDeviceSyncStrategyRMD::initializeWait(const std::string& message, InternalStateRMD_t next,
                                                        unsigned timeoutMs) {
  module().armWait(wait_, Wait, message, next, timeoutMs);
}

void Module::MultiDeviceSyncStrategyRMD::handleWait() {
  module().serveWait(wait_, Error);
}

void Module::MultiDeviceSyncStrategyRMD::handleExtLockStart() {
  auto& m = module();
  for (size_t i = 0; i < m.deviceCount(); ++i) m.syncSetInt(i, "/$device$/system/extclk", 1);
  m.passCounter_ = 0;
  wait_.state = ExtLockWait;
}

void Module::MultiDeviceSyncStrategyRMD::handleExtLockWait() {
  // Only a true result moves on to the calibration. Otherwise the state stays with extLockWait(),
  // which is given both the state and the Error value.
  if (module().extLockWait(wait_.state, 50, Error)) wait_.state = Calibrate;
}

// Each device gets the sum of the delays measured from device 1 up to itself. With delays 5, 10
// and 20, device 1 is set to 10 and device 2 to 30. The delay of device 0 is read and reported,
// but it enters no sum and its delay node is not written.
void Module::MultiDeviceSyncStrategyRMD::applyDelay() {
  auto& m = module();
  int32_t sum = 0;
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    const int32_t delay = m.takeMeasuredDelay(i);
    if (i >= 1) {
      sum = mds_detail::wrappingAdd(sum, delay);
      m.syncSetInt(i, mds_detail::kTrigDelayNode, sum);
    }
  }
}

void Module::MultiDeviceSyncStrategyRMD::handleTimestampSync() {
  auto& m = module();
  const size_t n = m.deviceCount();
  const uint64_t first = m.largestDeviceTime() + kTimestampLead;
  for (size_t k = 0; k < n; ++k) {
    // The offsets are rotated by one place, so that device 1 gets the base value and device 0 the
    // largest. For three devices they are 16, 0 and 8. Adding n before subtracting 1 keeps the
    // unsigned expression from wrapping at k = 0.
    const uint64_t value = first + 8 * ((k + n - 1) % n);
    const std::string path = m.devices_[k].expand("/$device$/raw/mds/timestamp");
    m.syncSetInt(k, path, static_cast<int64_t>(value));
    LogRecord(Severity::debug) << path << " = " << value;
    if (k >= 1) m.syncSetInt(k, mds_detail::kStartNode, TimestampSyncOthers);
  }
  // Device 0 is started last, after all the others have their timestamp and their start operation.
  // Moving this into the loop would start it before the others are prepared.
  m.syncSetInt(0, mds_detail::kStartNode, TimestampSyncFirst);
}

bool Module::MultiDeviceSyncStrategyRMD::monitor() {
  auto& m = module();
  // A false result from monitor() fails the whole run in the module's step, so the timestamps and
  // every external clock lock must hold at each check.
  if (!m.checkTsMismatch(0.5)) return false;
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    if (!m.deviceExtClockLocked(i)) {
      m.printFeedback("Lost external clock with " + m.deviceName(i) + ".");
      return false;
    }
  }
  return true;
}

void Module::MultiDeviceSyncStrategyRMD::disable() {
  module().startOperation(Module::Disable);
}

// The module calls this once the group is claimed and before the first synchronisation step. Ready
// and start values left from earlier use are cleared on all devices first, then each device is
// given its position in the list as its index.
void Module::MultiDeviceSyncStrategyRMD::init() {
  auto& m = module();
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    m.syncSetInt(i, "/$device$/raw/mds/ready", 0);
    m.syncSetInt(i, mds_detail::kStartNode, 0);
  }
  for (size_t k = 0; k < m.deviceCount(); ++k) m.setInt(k, kIndex, static_cast<int64_t>(k));
}

void Module::MultiDeviceSyncStrategyRMD::syncOscPhases() {
  module().printFeedback("Osc sync not supported on RMD.");
}

// ---- WKFEB -------------------------------------------------------------------------------------

int32_t Module::MultiDeviceSyncStrategyWKFEB::synchronize() {
  auto& m = module();
  int32_t runState = kSynchronizing;
  if (sharedStep(*this, wait_.state, runState)) return runState;
  switch (wait_.state) {
    case Connectivity:
      // The next state is set inside: Calibrate when the search runs to its end, Error when one of
      // its checks fails.
      handleConnectivity();
      break;
    case ApplyDelay:
      applyDelay();
      wait_.state = PhaseSync;
      break;
    case PhaseSync:
      // This family does nothing for the phase step; the state only passes through it on the way
      // to the timestamp preparation.
      wait_.state = PrepareTimestampSync;
      break;
    case TimestampSync:
      m.printFeedback("Synchronizing timestamps...");
      handleTimestampSync();
      // No wait is armed for this step. handleTimestampSync() pauses after its last write instead,
      // and Finalize follows in the next pass.
      wait_.state = Finalize;
      break;
    default:
      break;
  }
  return kSynchronizing;
}

void Module::MultiDeviceSyncStrategyWKFEB::initializeWait(const std::string& message,
                                                          InternalStateWKFEB_t next, unsigned timeoutMs) {
  module().armWait(wait_, Wait, message, next, timeoutMs);
}

void Module::MultiDeviceSyncStrategyWKFEB::handleWait() {
  module().serveWait(wait_, Error);
}

// Unlike the other waits, this one blocks inside a single pass. It makes up to 102 checks with a
// nominal 100 ms after each, about 10 seconds in all, and goes on only when the status node reads
// 0 on every device in the same check.
void Module::MultiDeviceSyncStrategyWKFEB::handleExtLockStart() {
  auto& m = module();
  constexpr int kChecks = 102;
  for (int check = 1;; ++check) {
    bool ready = true;
    for (size_t i = 0; i < m.deviceCount(); ++i) {
      if (m.readInt(i, kRefStatus) != 0) {
        LogRecord(Severity::debug) << "Waiting for reference clock to finish.";
        ready = false;
        break;
      }
    }
    m.strategySleep(std::chrono::milliseconds(100));
    // Success is tested before the stop request and the limit, so a 102nd check that finds all
    // devices ready still counts.
    if (ready) break;
    // A stop leaves the state at ExtLockStart and reports no error.
    if (m.isStopRequested()) return;
    if (check >= kChecks) {
      m.printFeedback("Timeout while waiting for extclock to be ready.");
      wait_.state = Error;
      return;
    }
  }
  // monitor() later expects this same value 1 in the source node and takes anything else as a lost
  // clock.
  for (size_t i = 0; i < m.deviceCount(); ++i) m.syncSetInt(i, kRefSource, 1);
  m.passCounter_ = 0;
  wait_.state = ExtLockWait;
}

void Module::MultiDeviceSyncStrategyWKFEB::handleExtLockWait() {
  auto& m = module();
  if (!m.extLockWait(wait_.state, 200, Error)) return;
  // The mode is switched on only after the lock is reached; disable() sets it back to 0.
  for (size_t i = 0; i < m.deviceCount(); ++i) m.syncSetInt(i, kMdsMode, 1);
  wait_.state = Connectivity;
}

// Finds the order in which the trigger cables link the devices. Starting at device 0, it raises
// the trigger of one device, looks for the one device that sees it, appends that device to the
// chain and lets it send next. If 0 feeds 2 and 2 feeds 1, the chain becomes 0, 2, 1.
void Module::MultiDeviceSyncStrategyWKFEB::handleConnectivity() {
  auto& m = module();
  const size_t n = m.deviceCount();
  const auto clearTriggers = [&] {
    for (size_t i = 0; i < n; ++i) m.setInt(i, kTrigger, 0);
  };
  const auto fail = [&](const char* reason) {
    m.printFeedback(std::string(kConnectionError) + reason);
    wait_.state = Error;
  };
  std::vector<size_t> chain{0};
  std::vector<bool> inChain(n, false);
  inChain[0] = true;
  size_t sender = 0;
  while (chain.size() < n) {
    for (size_t i = 0; i < n; ++i) {
      m.setInt(i, mds_detail::kStartNode, TriggerLoopTest);
      m.setInt(i, kTrigger, 0);
    }
    // The loop above clears device 0 while later devices are not yet in the loop test, so all
    // triggers are cleared again once every device has been switched.
    clearTriggers();
    m.setInt(sender, kTrigger, 1);
    m.strategySleep(std::chrono::milliseconds(500));
    std::optional<size_t> active;
    for (size_t i = 0; i < n; ++i) {
      // The node that was written to send is also the one that shows activity, in bit 0. The
      // sender is examined like the rest, and since it is in the chain, activity there ends the
      // search.
      if ((m.readInt(i, kTrigger) & 1) == 0) continue;
      if (active) return fail("(activity found at more than 1 device)");
      // A trigger that comes back to a device already in the chain closes a loop that leaves others out.
      if (inChain[i]) return fail("(activity found at a device already in the chain)");
      active = i;
    }
    if (!active) return fail("(no activity found)");
    // Each round adds exactly one new device or fails, so the search ends after at most n - 1
    // rounds.
    chain.push_back(*active);
    inChain[*active] = true;
    sender = *active;
  }
  clearTriggers();
  clearTriggers();
  m.syncSetInt(chain.back(), kTrigger, 1);
  m.strategySleep(std::chrono::milliseconds(500));
  const bool firstActive = (m.readInt(0, kTrigger) & 1) != 0;
  for (size_t i = 1; i < n; ++i) {
    if ((m.readInt(i, kTrigger) & 1) != 0) {
      return fail(firstActive ? "(activity found at more than 1 device)" : "(loop not closed)");
    }
  }
  std::vector<Pather> ordered;
  for (size_t k = 0; k < chain.size(); ++k) {
    // chain holds positions in the old list, so devices_ must stay unchanged until this loop has
    // finished.
    m.setInt(chain[k], kIndex, static_cast<int64_t>(k));
    ordered.push_back(m.devices_[chain[k]]);
  }
  // From here on, index k means the k-th device along the cables, which the delay and timestamp
  // steps rely on. Device 0 keeps its place because the chain starts with it.
  m.devices_ = std::move(ordered);
  wait_.state = Calibrate;
  m.strategySleep(std::chrono::milliseconds(100));
}

// Works from the delays still ahead of a device, where RMD sums those behind it. With delays 5, 10
// and 20 the total is 35. Device 1 gets 3333 * 2 + 35 - 10 = 6691, device 2 gets 3333 * 1 + 35 -
// 30 = 3338, and device 0 is set to 0.
void Module::MultiDeviceSyncStrategyWKFEB::applyDelay() {
  auto& m = module();
  const size_t n = m.deviceCount();
  std::vector<int32_t> delays;
  int32_t total = 0;
  for (size_t i = 0; i < n; ++i) {
    delays.push_back(m.takeMeasuredDelay(i));
    total = mds_detail::wrappingAdd(total, delays.back());
  }
  int32_t passed = 0;
  for (size_t k = 0; k < n; ++k) {
    int32_t value = 0;
    if (k > 0) {
      // delays[0] is counted in the total but never in passed, so it stays in the value of every
      // device after the first.
      passed = mds_detail::wrappingAdd(passed, delays[k]);
      value = mds_detail::wrappingAdd(wrappingMul(3333, static_cast<int32_t>(n - k)),
                                      mds_detail::wrappingAdd(total, -passed));
    }
    m.syncSetInt(k, mds_detail::kTrigDelayNode, value);
    LogRecord(Severity::status) << "Set delay of " << value << " for device " << k;
  }
}

void Module::MultiDeviceSyncStrategyWKFEB::handleTimestampSync() {
  auto& m = module();
  const uint64_t first = m.largestDeviceTime() + kTimestampLead;
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    const std::string path = m.devices_[i].expand("/$device$/RAW/SYSTEM/MDS/TIMESTAMP");
    // All devices get the same timestamp here, without the per-device offsets used for RMD, and
    // only device 0 receives a start operation.
    m.syncSetInt(i, "/$device$/RAW/SYSTEM/MDS/TIMESTAMP", static_cast<int64_t>(first));
    LogRecord(Severity::debug) << path << " = " << first;
  }
  m.strategySleep(std::chrono::milliseconds(500));
  m.syncSetInt(0, mds_detail::kStartNode, TimestampSyncFirst);
  // Stands in for a wait on the devices, since the caller goes straight on to Finalize.
  m.strategySleep(std::chrono::milliseconds(500));
}

bool Module::MultiDeviceSyncStrategyWKFEB::monitor() {
  auto& m = module();
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    if (m.readInt(i, kRefSource) != 1) {
      m.printFeedback("Lost external clock with " + m.deviceName(i) + ".");
      return false;
    }
  }
  return true;
}

void Module::MultiDeviceSyncStrategyWKFEB::disable() {
  auto& m = module();
  for (size_t i = 0; i < m.deviceCount(); ++i) m.syncSetInt(i, kMdsMode, 0);
  m.startOperation(Module::Disable);
}

// The module calls this on a phasesync request in any run state as long as a strategy exists, so
// the devices' own state has to be checked first.
void Module::MultiDeviceSyncStrategyWKFEB::syncOscPhases() {
  auto& m = module();
  const size_t n = m.deviceCount();
  m.printFeedback("");
  bool allFinalized = true;
  for (size_t i = 0; i < n; ++i) {
    // The qualifier matters: Module::Finalize is the operation written to the devices, while plain
    // Finalize in this class is a state of the strategy.
    if (m.readInt(i, mds_detail::kStartNode) != Module::Finalize) allFinalized = false;
  }
  if (!allFinalized) {
    m.printFeedback("Not all devices were ready for oscillator linking, stopped\n");
    return;
  }
  for (size_t i = 0; i < n; ++i)
    m.syncSetInt(i, mds_detail::kStartNode, i == 0 ? OscLinkFirst : OscLinkOthers);
  m.strategySleep(std::chrono::milliseconds(500));
  m.syncSetInt(0, mds_detail::kStartNode, OscLinkPulse);
  m.strategySleep(std::chrono::milliseconds(500));
  bool allPulsed = true;
  for (size_t i = 0; i < n; ++i) {
    // The pulse shows in bit 1 of the trigger node; the loop test uses bit 0 of the same node.
    if ((m.readInt(i, kTrigger) & 2) == 0) allPulsed = false;
  }
  if (allPulsed) {
    m.printFeedback("Osc phase sync done.\n");
  } else {
    m.printFeedback("Not all devices received sync. pulse, review cabling and retry!\n");
    for (size_t i = 0; i < n; ++i) m.syncSetInt(i, mds_detail::kStartNode, OscLinkFailed);
  }
  // Done after success and failure alike. A later request is refused unless every start node holds
  // this value, so a retry depends on it.
  for (size_t i = 0; i < n; ++i) m.syncSetInt(i, mds_detail::kStartNode, Module::Finalize);
  // Appended so that the result printed just before stays visible in the message.
  m.printFeedbackAppend("Monitoring...");
}

}  // namespace oxmira
