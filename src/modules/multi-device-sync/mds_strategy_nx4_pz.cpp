// The strategies of the NX4 family (one step: a common sync time one second after the latest device time)
// and of the PZ family (configure, wait for valid sync pulses, set the timestamps on the next pulse, wait for
// completion).

#include <boost/multiprecision/cpp_bin_float.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "modules/multi-device-sync/mds_strategies.h"
#include "nodes/common/core_node_tree.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace {

using Quad = boost::multiprecision::cpp_bin_float_quad;
using Module = MultiDeviceSyncModule;

constexpr const char* kExtClk = "/$device$/system/extclk";
constexpr const char* kMdsEnable = "/$device$/raw/mds/enable";
constexpr const char* kMdsSource = "/$device$/raw/mds/source";
constexpr const char* kMdsDrive = "/$device$/raw/mds/drive";
constexpr const char* kMdsTimestamp = "/$device$/raw/mds/timestamp";

// A decimal integer as strtol reads it: leading white space and a sign, trailing characters ignored; none
// when there are no digits or the value leaves the 32-bit range.
std::optional<int32_t> leadingInt(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

namespace mds_detail {

bool isOldBoardRevision(const std::string& revision) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const auto dot = revision.find('.', start);
    pieces.push_back(revision.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  int32_t major = -1;
  int32_t minor = -1;
  if (pieces.size() >= 2) {
    const auto a = leadingInt(pieces[0]);
    const auto b = leadingInt(pieces[1]);
    if (a && b) {
      major = *a;
      minor = *b;
    }
  }
  return major <= 1 && (major != 1 || minor < 4);
}

}  // namespace mds_detail

// ---- NX4 ---------------------------------------------------------------------------------------

int32_t Module::MultiDeviceSyncStrategyNX4::synchronize() {
  auto& m = module();
  auto& session = m.client();
  m.setInt(0, kExtClk, 0);
  m.setInt(0, "/$device$/system/syncenable", 0);
  session.sync();
  // In 113 bits, so that device times of many years keep their ticks.
  Quad latest = 0;
  const Quad timebase(m.timebase_);
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    const Quad t = Quad(m.readInt(i, mds_detail::kTimeNode)) * timebase;
    if (t > latest) latest = t;
  }
  const double syncTime = static_cast<double>(latest + 1);
  for (size_t i = 1; i < m.deviceCount(); ++i) {
    m.setInt(i, kExtClk, 1);
    m.setInt(i, "/$device$/system/syncenable", 1);
    session.setDouble(m.devicePath(i, "/$device$/system/synctime"), syncTime);
  }
  session.sync();
  session.setDouble(m.devicePath(0, "/$device$/system/synctime"), syncTime);
  m.setInt(0, "/$device$/system/syncreset", 1);
  session.sync();
  m.setInt(0, "/$device$/system/syncreset", 0);
  session.sync();
  m.printFeedback("Sync Done. Monitoring...");
  m.monitoringCounter_ = 100;
  return kMonitoring;
}

bool Module::MultiDeviceSyncStrategyNX4::monitor() {
  return module().checkTsMismatch(0.1);
}

void Module::MultiDeviceSyncStrategyNX4::syncOscPhases() {
  module().printFeedback("Osc sync not supported on NX4.");
}

// ---- PZ ----------------------------------------------------------------------------------------

int32_t Module::MultiDeviceSyncStrategyPZ::synchronize() {
  switch (state) {
    case 0:
      handleTimestampSyncPZ();
      return kSynchronizing;
    case 1:
      handleTimestampSyncWaitValid();
      return kSynchronizing;
    case 2:
      handleTimestampSyncWaitTs();
      return kSynchronizing;
    case 3:
      if (handleWaitCompletePZ()) {
        checkHardwareRevisions();
        return kMonitoring;
      }
      return kSynchronizing;
    default:
      return kSynchronizing;
  }
}

void Module::MultiDeviceSyncStrategyPZ::handleTimestampSyncPZ() {
  auto& m = module();
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    m.setInt(i, kMdsEnable, 0);
    m.setInt(i, kMdsSource, 1);
  }
  for (size_t i = 1; i < m.deviceCount(); ++i) m.setInt(i, kExtClk, 1);
  m.setInt(0, kMdsDrive, 1);
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    m.setInt(i, kMdsEnable, 1);
    m.setInt(i, "/$device$/raw/mds/epsilonlow", 15);
    m.setInt(i, "/$device$/raw/mds/epsilonhigh", 15);
  }
  m.printFeedback("Waiting for sync pulse on all devices.");
  state = 1;
}

void Module::MultiDeviceSyncStrategyPZ::handleTimestampSyncWaitValid() {
  auto& m = module();
  bool allValid = true;
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    if (m.readInt(i, "/$device$/raw/mds/syncvalid") != 1) allValid = false;
  }
  if (!allValid) return;
  m.largestTimestamp_ = 0;
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    m.largestTimestamp_ = std::max(m.largestTimestamp_, m.readInt(i, kMdsTimestamp));
  }
  m.client().subscribe(m.devicePath(0, kMdsTimestamp));
  m.printFeedback("Waiting for pulse to start sync.");
  state = 2;
}

void Module::MultiDeviceSyncStrategyPZ::handleTimestampSyncWaitTs() {
  auto& m = module();
  auto& session = m.client();
  CoreNodeTree tree;
  pollAndAppend(session, Seconds(0.02), std::chrono::milliseconds(20), tree, PollFlags{});
  if (tree.empty()) return;
  session.unsubscribe(m.devicePath(0, kMdsTimestamp));
  // Two seconds in ticks; a timebase that gives no such count, or a sum beyond 64 bits, is the device's
  // fault.
  const double ticks = std::trunc(2.0 / m.timebase_);
  int64_t value = 0;
  if (!std::isfinite(ticks) || std::fabs(ticks) >= 9.2e18 ||
      __builtin_add_overflow(m.largestTimestamp_, static_cast<int64_t>(ticks), &value)) {
    throwWithLocation(VXAPIException("The devices' timestamps and timebase give no common timestamp."));
  }
  for (size_t i = 0; i < m.deviceCount(); ++i) m.setInt(i, kMdsTimestamp, value);
  for (size_t i = 0; i < m.deviceCount(); ++i) m.setInt(i, "/$device$/raw/mds/dspreset", 1);
  m.printFeedback("Waiting for synchronization to complete.");
  m.passCounter_ = 0;
  state = 3;
}

bool Module::MultiDeviceSyncStrategyPZ::handleWaitCompletePZ() {
  auto& m = module();
  if (m.passCounter_ <= 50) {
    ++m.passCounter_;
    return false;
  }
  m.printFeedback("Sync Done. Monitoring...");
  m.monitoringCounter_ = 100;
  return true;
}

void Module::MultiDeviceSyncStrategyPZ::checkHardwareRevisions() {
  auto& m = module();
  const size_t n = m.deviceCount();
  size_t count = 0;
  std::vector<std::string> revisions;
  for (size_t i = 0; i < n; ++i) {
    revisions.push_back(m.client().getString(m.devicePath(i, "/$device$/system/boardrevisions/0")));
    if (mds_detail::isOldBoardRevision(revisions.back())) ++count;
  }
  bool allEqual = true;
  for (size_t i = 1; i < n; ++i) {
    if (revisions[i] != revisions[i - 1]) allEqual = false;
  }
  if (count > 0 && !allEqual) {
    m.printFeedbackAppend("\nWarning: found " + std::to_string(count) + " out of " + std::to_string(n) +
                          " devices with hardware revision < 1.4. Degraded precision is expected.");
  }
}

bool Module::MultiDeviceSyncStrategyPZ::monitor() {
  auto& m = module();
  if (!m.checkTsMismatch(0.5)) return false;
  try {
    for (size_t i = 0; i < m.deviceCount(); ++i) {
      if (m.readInt(i, "/$device$/raw/mds/armed") != 1) {
        m.printFeedback("Device " + m.deviceName(i) + " not able to synchronize.");
        return false;
      }
    }
  } catch (const std::exception&) {
    m.printFeedback("Unable to get armed state from all devices.");
    return false;
  }
  return true;
}

void Module::MultiDeviceSyncStrategyPZ::disable() {
  auto& m = module();
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    m.setInt(i, kMdsEnable, 0);
    m.setInt(i, kMdsSource, 0);
    m.setInt(i, kMdsDrive, 0);
  }
}

void Module::MultiDeviceSyncStrategyPZ::syncOscPhases() {
  auto& m = module();
  for (size_t i = 0; i < m.deviceCount(); ++i) {
    m.setInt(i, "/$device$/raw/mds/oscresetmask", int64_t{4294967295});
    m.setInt(i, "/$device$/raw/mds/oscreset", 1);
  }
  m.strategySleep(std::chrono::milliseconds(1000));
}

}  // namespace oxmira
