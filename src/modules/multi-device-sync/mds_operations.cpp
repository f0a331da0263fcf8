// The operations that the family strategies share: firmware operations, the timestamp preparation, the
// checks of ready bits and external clocks, the timestamp comparison and the stepped waits.

#include <boost/multiprecision/cpp_bin_float.hpp>

#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "logging/log_record.h"
#include "modules/multi-device-sync/mds_strategies.h"
#include "modules/multi-device-sync/multi_device_sync_module.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/saturating_cast.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using Quad = boost::multiprecision::cpp_bin_float_quad;

constexpr const char* kReady = "/$device$/raw/mds/ready";
constexpr int64_t kErrorBit = 8;

}  // namespace

void MultiDeviceSyncModule::startOperation(Firmware_op_enum op) {
  for (size_t i = 0; i < deviceCount(); ++i) syncSetInt(i, mds_detail::kStartNode, op);
}

void MultiDeviceSyncModule::startPhaseSync() {
  syncSetInt(0, mds_detail::kStartNode, PhaseSyncFirst);
  for (size_t i = 1; i < deviceCount(); ++i) syncSetInt(i, mds_detail::kStartNode, PhaseSyncOthers);
}

void MultiDeviceSyncModule::prepareTimestampSync() {
  const size_t n = deviceCount();
  int32_t delay = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t j = n - 1 - i;
    if (groupFamily_ == DeviceFamily::Rmd) {
      delay = mds_detail::wrappingAdd(delay, measurementResults_.at((j + 1) % n).delay);
      if (j != 0) {
        LogRecord(Severity::status) << "Setting delay for device " << j << " to " << delay;
        setInt(j, mds_detail::kTrigDelayNode, delay);
      } else {
        setInt(0, mds_detail::kTrigDelayNode, 0);
      }
    }
    syncSetInt(j, mds_detail::kStartNode, PrepareTimestampSync);
  }
}

void MultiDeviceSyncModule::armTimestampSync() {
  if (deviceCount() == 0) return;
  syncSetInt(0, mds_detail::kStartNode, ArmFirst);
  for (size_t i = 1; i < deviceCount(); ++i) syncSetInt(i, mds_detail::kStartNode, ArmOthers);
}

void MultiDeviceSyncModule::handleFinalize() {
  startOperation(Finalize);
}

bool MultiDeviceSyncModule::deviceExtClockLocked(unsigned long index) {
  // Every device of a checked group is of the group's family.
  if (groupFamily_ == DeviceFamily::Wkfeb) {
    const int64_t status = readInt(index, "/$device$/system/clocks/referenceclock/status");
    const int64_t source = readInt(index, "/$device$/system/clocks/referenceclock/source");
    return status == 0 && source == 1;
  }
  return readInt(index, "/$device$/system/extclk") == 1;
}

bool MultiDeviceSyncModule::allHaveState(unsigned long long mask, bool includeFirst) {
  bool result = true;
  for (size_t i = includeFirst ? 0 : 1; i < deviceCount(); ++i) {
    const int64_t ready = readInt(i, kReady);
    const auto low = static_cast<unsigned long long>(ready) & 0xffu;
    if ((mask & 0xffu & low) == 0) {
      LogRecord(Severity::debug) << devices_[i].expand("$device$ does not have the state ") << mask
                                 << " - has " << low << " (" << ready << ")";
      result = false;
    }
    if ((ready & kErrorBit) != 0) {
      LogRecord(Severity::debug) << devices_[i].expand("Error received from $device$");
      runState_ = kFailed;
      result = false;
    }
  }
  return result;
}

bool MultiDeviceSyncModule::checkTsMismatch(double toleranceSeconds) {
  if (deviceCount() < 2) return true;
  try {
    const Quad timebase(timebase_);
    for (size_t k = 0; k + 1 < deviceCount(); ++k) {
      const Quad first = Quad(readInt(k, mds_detail::kTimeNode)) * timebase;
      const Quad second = Quad(readInt(k + 1, mds_detail::kTimeNode)) * timebase;
      const double difference = std::fabs(static_cast<double>(first - second));
      if (!std::isfinite(difference)) {
        // A timebase the device reported as infinite or not a number gives no comparable times.
        printFeedback("Unable to get timestamp from all devices.");
        return false;
      }
      if (difference > toleranceSeconds) {
        // In 64 bits: a device time far off (ticks near 2^63) is still written as the milliseconds it is off.
        const auto m = saturatingCast<int64_t>(std::round(difference * 1000.0));
        printFeedback("Timestamp mismatch detected (" + std::to_string(m) + " ms).");
        return false;
      }
    }
  } catch (const std::exception& e) {
    LogRecord(Severity::debug) << "Timestamp read failed: " << e.what();
    printFeedback("Unable to get timestamp from all devices.");
    return false;
  }
  return true;
}

// ---- the step machine of the RMD and WKFEB strategies -------------------------------------------

void MultiDeviceSyncModule::armWait(mds_detail::ArmedWait& wait, int32_t waitState,
                                    const std::string& message, int32_t next, unsigned timeoutMs) {
  wait.timeoutMessage = message;
  wait.timeoutMs = timeoutMs;
  wait.nextState = next;
  wait.state = waitState;
  passCounter_ = 0;
}

void MultiDeviceSyncModule::serveWait(mds_detail::ArmedWait& wait, int32_t errorState) {
  if (allHaveState(4, true)) {
    wait.state = wait.nextState;
    return;
  }
  if (passCounter_ > wait.timeoutMs / 100) {
    printFeedback(wait.timeoutMessage);
    wait.state = errorState;
  }
  ++passCounter_;
}

bool MultiDeviceSyncModule::extLockWait(int32_t& state, uint64_t limit, int32_t errorState) {
  if (passCounter_ <= limit) {
    ++passCounter_;
    for (size_t i = 0; i < deviceCount(); ++i) {
      if (!deviceExtClockLocked(i)) return false;
    }
    return true;
  }
  printFeedback("Timeout during external lock wait. The following device(s) did not lock in time:");
  for (size_t i = 0; i < deviceCount(); ++i) {
    if (!deviceExtClockLocked(i)) printFeedbackAppend("\nDevice " + deviceName(i));
  }
  state = errorState;
  return false;
}

}  // namespace oxmira
