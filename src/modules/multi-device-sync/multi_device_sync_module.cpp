/*
 * Synchronises a group of devices through a run state that moves one step per pass: idle,
 * synchronising, monitoring or failed. In idle it either mirrors a group held by another session
 * or checks the devices, picks the strategy for their family and claims the group on the data
 * server. The strategy then does the work on the devices, while the step around it publishes the
 * status, sends the keep-alive and reacts to a cleared start parameter. Failure and stop both
 * disable the strategy and release the group. The device list and the strategy are shared with the
 * strategies, which reach the nodes through the access methods at the end.
 */
#include "modules/multi-device-sync/multi_device_sync_module.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <limits>
#include <mutex>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_session.h"
#include "modules/multi-device-sync/mds_strategies.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/path/node_path.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// This module only reads the lock or writes 0 to it. The lock itself is expected from the data
// server in answer to a keep-alive write, as claimGroup() shows.
constexpr const char* kLocked = "/VX/MDS/GROUPS/$group$/LOCKED";
constexpr const char* kKeepAlive = "/VX/MDS/GROUPS/$group$/KEEPALIVE";
constexpr const char* kStatus = "/VX/MDS/GROUPS/$group$/STATUS";
constexpr const char* kDevices = "/VX/MDS/GROUPS/$group$/DEVICES";

// `monitor` runs every 21st pass while monitoring, the keep-alive goes every 11th pass.
constexpr uint16_t kMonitorPasses = 21;
constexpr uint16_t kKeepAlivePasses = 11;

const char* statusName(long long status) {
  switch (status) {
    case MultiDeviceSyncModule::kStatusError:
      return "STATUS_ERROR";
    case MultiDeviceSyncModule::kStatusNew:
      return "STATUS_NEW";
    case MultiDeviceSyncModule::kStatusSync:
      return "STATUS_SYNC";
    case MultiDeviceSyncModule::kStatusAlive:
      return "STATUS_ALIVE";
    default:
      return "unknown status";
  }
}

// A device identifier names one node level: letters, digits and underscores only, so that no text from the
// user or the server can make a device path reach another node.
bool isPlainIdentifier(const std::string& name) {
  // all_of() is true for an empty range, so the empty name needs its own test. The lambda takes
  // unsigned char because isalnum() is undefined for negative character values.
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// Text made only of whitespace gives an empty string, which updateLists() then drops. Once a first
// character is found, a last one must exist too, so it needs no check.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

MultiDeviceSyncModule::MultiDeviceSyncModule(ExceptionCarrier& carrier,
                                             std::shared_ptr<ModuleSession> session,
                                             const std::string& directory,
                                             const std::string& sessionDirectory)
    : BasicCoreModule("multiDeviceSyncModule", carrier, std::move(session), directory, sessionDirectory,
                      kJoinTimeout) {
  ModuleParamFactory factory = paramFactory();
  using Self = MultiDeviceSyncModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto readOnly = ModuleParamTraits::ReadOnly;
  const ParamLimits<std::string> text;
  const ParamLimits<int64_t> flag(0, 1);
  factory.makeParam(groupParam_, "group", int64_t{-1}, this, &Self::onChangeGroup,
                    ParamLimits<int64_t>(-1, std::numeric_limits<int64_t>::max()), normal);
  factory.makeParam(devicesParam_, "devices", &devicesText_, this, &Self::onChangeDevices, text, normal);
  factory.makeParam(startParam_, "start", int64_t{0}, &start_, flag, normal);
  // The limits span all of int64_t because handleIdle() copies the status found on the server into
  // this parameter, whatever its value.
  factory.makeParam(
      statusParam_, "status", int64_t{0},
      ParamLimits<int64_t>(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
      readOnly);
  factory.makeParam(messageParam_, "message", std::string(), text, readOnly);
  factory.makeParam(recoverParam_, "recover", int64_t{0}, flag, normal);
  factory.makeParam(phasesyncParam_, "phasesync", int64_t{0}, &phasesync_, flag, normal);
}

MultiDeviceSyncModule::~MultiDeviceSyncModule() = default;

// ---- the pass ----------------------------------------------------------------------------------

void MultiDeviceSyncModule::run() {
  handleExternalRequests();
  // A finished module touches no node; the short sleep keeps its loop from spinning.
  if (isFinished()) {
    steadySleep(std::chrono::milliseconds(10));
    return;
  }
  try {
    step();
    // Clearing the text after a good pass lets the same error be logged again if it comes back
    // later. While it repeats in consecutive passes it is logged once.
    lastPassError_.clear();
  } catch (const std::exception& e) {
    // A failed node access (an unreachable device or server, a bad path) ends the pass, not the module:
    // a synchronisation in progress fails and the group is released on the next pass.
    const std::string error = e.what();
    if (error != lastPassError_) {
      LogRecord(Severity::warning) << "multiDeviceSyncModule: " << error;
      lastPassError_ = error;
    }
    messageParam_->set("Error: " + error);
    // Idle and failed are left as they are. An error while idle is simply tried again, and a
    // failed run whose status could not be written stays failed, so the next pass repeats the
    // clean-up.
    if (runState_ == kSynchronizing || runState_ == kMonitoring) runState_ = kFailed;
  }
  steadySleep(timings_.pass);
}

void MultiDeviceSyncModule::step() {
  // The stop test below uses the state at the start of the pass, so a run that was only begun or
  // recovered in this pass is not stopped by it.
  const int32_t oldState = runState_;
  switch (runState_) {
    case kIdle:
      handleIdle();
      break;
    case kSynchronizing: {
      const int32_t next = strategy_ ? strategy_->synchronize() : kFailed;
      // A device's error bit seen inside the step has failed the run already.
      if (runState_ != kFailed) runState_ = next;
      break;
    }
    case kFailed:
      // The group is released last, so that the status is written and the devices are reset while
      // this session still holds it.
      updateStatus(kStatusError);
      disableStrategy();
      // Without this reset the next idle pass would start the synchronisation again.
      startParam_->set(int64_t{0});
      runState_ = kIdle;
      releaseGroup();
      break;
    case kMonitoring:
      if (++monitoringCounter_ >= kMonitorPasses) {
        monitoringCounter_ = 0;
        // A missing strategy counts as a failed check. This is also where a newly synchronised
        // group first gets the alive status.
        if (strategy_ && strategy_->monitor()) {
          updateStatus(kStatusAlive);
        } else {
          runState_ = kFailed;
        }
      }
      break;
    default:
      break;
  }
  // A stop wins over a failure in the same pass: the status becomes new instead of error, and the
  // failed state is replaced by idle.
  if (oldState != kIdle && oldState != kFailed && !start_) {
    printFeedback("");
    updateStatus(kStatusNew);
    disableStrategy();
    releaseGroup();
    runState_ = kIdle;
  }
  // Looks at the state this pass ended in, so no keep-alive is sent for a run that has just failed
  // or stopped.
  if (runState_ != kIdle && runState_ != kFailed && ++keepAliveCounter_ >= kKeepAlivePasses) {
    client().setInt(groupPath(kKeepAlive), 1);
    keepAliveCounter_ = 0;
  }
  if (phasesync_) {
    if (strategy_) strategy_->syncOscPhases();
    // The request is answered once and then cleared, even if there is no strategy to carry it out.
    phasesyncParam_->set(int64_t{0});
  }
}

// Decides in a fixed order: a locked group is only observed, then a group left behind is recovered
// if asked for, and only then is the start parameter acted on.
void MultiDeviceSyncModule::handleIdle() {
  auto& session = client();
  if (session.getInt(groupPath(kLocked)) != 0) {
    printFeedback("Devices are synchronized by another session.");
    statusParam_->set(session.getInt(groupPath(kStatus)));
    devicesParam_->set(session.getString(groupPath(kDevices)));
    steadySleep(timings_.observer);
    return;
  }
  const int64_t s = session.getInt(groupPath(kStatus));
  // A synchronisation that another session left behind; any status outside -1 to 2 counts as an error
  // status, so that the group can still be claimed.
  const bool cutOff = s == kStatusSync || s == kStatusAlive;
  if (recoverParam_->getInt() != 0 && cutOff) {
    // claimGroup() has already set the failed state if it timed out; after a stop request the
    // module stays idle.
    if (!claimGroup()) return;
    LogRecord(Severity::debug) << "Regaining group control.";
    // The list stored by the previous session replaces the local one before checkDevices() looks
    // at it.
    devicesParam_->set(session.getString(groupPath(kDevices)));
    // A synchronisation cut off halfway is not resumed, only cleaned up by the failed state. Only
    // a group that was already alive goes back to monitoring.
    if (s == kStatusSync) {
      printFeedback("Error during synchronization.");
      runState_ = kFailed;
    } else if (checkDevices()) {
      // The stop test in step() ends a monitored run whose start parameter is 0, so recovery has
      // to set it.
      startParam_->set(int64_t{1});
      updateStatus(kStatusAlive);
      printFeedback("Multi-Device Sync done. Monitoring...");
      runState_ = kMonitoring;
      monitoringCounter_ = 1000;
    } else {
      runState_ = kFailed;
    }
    return;
  }
  if (!start_ && s == kStatusNew && !messageParam_->getString().empty()) messageParam_->set(std::string());
  if (!start_) return;
  // cutOff keeps the value from the start of the pass. After this reset the pass therefore ends
  // without a claim, and the next one finds the new status and starts the synchronisation.
  if (recoverParam_->getInt() == 0 && cutOff) updateStatus(kStatusNew);
  if (!checkDevices()) {
    runState_ = kFailed;
    return;
  }
  printFeedback("Starting Multi-Device Sync.");
  if (!cutOff) {
    if (!claimGroup()) return;
    updateStatus(kStatusSync);
    // The list is stored on the server because observers and a recovering session read it from
    // there.
    session.syncSetString(groupPath(kDevices), devicesText_);
    runState_ = kSynchronizing;
    // The state is set before init(), because run() turns an exception into a failure only while
    // synchronising or monitoring. checkDevices() returned true, so the strategy exists.
    strategy_->init();
  }
}

// The write is skipped only if the parameter and the server both hold the status already. An error
// while start is set is written again regardless.
void MultiDeviceSyncModule::updateStatus(long long status) {
  if (status == statusParam_->getInt()) {
    const int64_t server = client().getInt(groupPath(kStatus));
    if (server == status && !(status == kStatusError && start_)) return;
  }
  {
    // Callers' reads of `status` never see it between the log and the change.
    std::lock_guard lock(moduleMutex());
    LogRecord(Severity::debug) << "New Status " << statusName(status);
    statusParam_->set(static_cast<int64_t>(status));
  }
  // Written after the lock is released, so that a slow server does not hold up readers of the
  // parameters.
  client().setInt(groupPath(kStatus), status);
}

bool MultiDeviceSyncModule::checkDevices() {
  // Every refusal below leaves the strategy empty, so disableStrategy() then has nothing to do. A
  // true result means that a new one was made.
  strategy_.reset();
  if (devices_.size() < 2) {
    printFeedback("Error: Too few devices detected!");
    return false;
  }
  DeviceFamily family = DeviceFamily::None;
  // The device that set the group's family, and its type, for the refusal of one of another family.
  std::string first;
  DeviceType firstType;
  try {
    for (size_t i = 0; i < devices_.size(); ++i) {
      const std::string name = deviceName(i);
      // Tested before the name is used for any server access. The exception is caught below, so
      // the user sees the general connection message and the details go only to the debug log.
      if (!isPlainIdentifier(name)) {
        throwWithLocation(VXAPIException("The device identifier '" + name + "' is not valid."));
      }
      const DeviceType type = getDeviceType(client(), name);
      const DeviceFamily own = type.family();
      if (family == DeviceFamily::None) {
        family = own;
        first = name;
        firstType = type;
      } else if (own != family) {
        printFeedback(fmt::format("Error: Devices are of incompatible types! {} is of type {} (family {}), {} of "
                                  "type {} (family {}); the devices of a group are of one family.",
                                  first, toString(firstType), toString(family), name, toString(type),
                                  toString(own)));
        return false;
      }
    }
  } catch (const std::exception& e) {
    LogRecord(Severity::debug) << "Device check failed: " << e.what();
    printFeedback("Error: Could not connect all devices.");
    return false;
  }
  groupFamily_ = family;
  // Only device 0 is asked. This read lies outside the try block, so a failure is reported by
  // run().
  timebase_ = client().getDouble(devicePath(0, "/$device$/system/properties/timebase"));
  switch (family) {
    case DeviceFamily::Nx4:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyNX4>(*this);
      break;
    case DeviceFamily::Rmd:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyRMD>(*this);
      break;
    case DeviceFamily::Pz:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyPZ>(*this);
      break;
    case DeviceFamily::Wkfeb:
      strategy_ = std::make_shared<MultiDeviceSyncStrategyWKFEB>(*this);
      break;
    default:
      printFeedback("Error: Unkown device family " +
                    (family == DeviceFamily::None ? std::string() : toString(family)));
      return false;
  }
  return true;
}

// Splits the text at commas and skips empty pieces: "dev1, ,dev2," gives two devices. Repeated
// names are kept. Both lists grow together, because takeMeasuredDelay() uses the same index for
// each.
void MultiDeviceSyncModule::updateLists() {
  devices_.clear();
  measurementResults_.clear();
  size_t start = 0;
  // After a trailing comma, start equals the size. substr() accepts that position and returns an
  // empty piece, and the loop then ends at the break.
  while (start <= devicesText_.size()) {
    const auto comma = devicesText_.find(',', start);
    const std::string piece =
        trimmed(devicesText_.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!piece.empty()) {
      devices_.emplace_back("device", piece);
      measurementResults_.emplace_back();
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

void MultiDeviceSyncModule::onChangeGroup() {
  groupPather_ = Pather("group", std::to_string(groupParam_->getInt()));
}

// The rebuild also drops the measured delays and any cable order that the WKFEB strategy gave to
// the list.
void MultiDeviceSyncModule::onChangeDevices() {
  updateLists();
}

// The strategy object is kept, so a phasesync request can still reach it until the next
// checkDevices() replaces it.
void MultiDeviceSyncModule::disableStrategy() {
  if (!strategy_) return;
  try {
    strategy_->disable();
  } catch (const std::exception& e) {
    // A device that cannot be reset must not keep the group from being released.
    LogRecord(Severity::warning)
        << "multiDeviceSyncModule: the devices' synchronisation could not be disabled: " << e.what();
  }
}

// Asks for the group with a keep-alive write and polls until the server shows the lock. False has
// two meanings: a stop request, which leaves the run state alone, or a timeout, which sets it to
// failed.
bool MultiDeviceSyncModule::claimGroup() {
  auto& session = client();
  session.setInt(groupPath(kKeepAlive), 1);
  const auto deadline = std::chrono::steady_clock::now() + timings_.lockWait;
  while (session.getInt(groupPath(kLocked)) == 0) {
    if (isStopRequested()) return false;
    if (std::chrono::steady_clock::now() >= deadline) {
      printFeedback("Error: The data server did not lock the group.");
      runState_ = kFailed;
      return false;
    }
    steadySleep(timings_.lockPoll);
  }
  return true;
}

void MultiDeviceSyncModule::releaseGroup() {
  client().setInt(groupPath(kLocked), 0);
}

// ---- reports and node access -------------------------------------------------------------------

void MultiDeviceSyncModule::printFeedback(const std::string& text) {
  LogRecord(Severity::debug) << text;
  messageParam_->set(text);
}

// Only the added part is logged; the message keeps its earlier text, whereas printFeedback()
// replaces it.
void MultiDeviceSyncModule::printFeedbackAppend(const std::string& text) {
  LogRecord(Severity::debug) << text;
  messageParam_->set(messageParam_->getString() + text);
}

// Looks the session up on every call and throws if there is none, so callers can use the reference
// without a check. run() catches the exception.
ClientSession& MultiDeviceSyncModule::client() const {
  ClientSession* client = session().clientSession();
  if (client == nullptr)
    throwWithLocation(Exception("The multi-device sync module's session reaches no data server."));
  return *client;
}

NodePath MultiDeviceSyncModule::groupPath(const char* node) const {
  return NodePath(groupPather_.expand(node));
}

// at() throws for an index outside the device list, and run() reports that like any other failed
// access.
NodePath MultiDeviceSyncModule::devicePath(size_t index, const std::string& node) const {
  return NodePath(devices_.at(index).expand(node));
}

int64_t MultiDeviceSyncModule::readInt(size_t index, const std::string& node) {
  return client().getInt(devicePath(index, node));
}

void MultiDeviceSyncModule::setInt(size_t index, const std::string& node, int64_t value) {
  client().setInt(devicePath(index, node), value);
}

void MultiDeviceSyncModule::syncSetInt(size_t index, const std::string& node, int64_t value) {
  client().syncSetInt(devicePath(index, node), value);
}

// If timings_.strategySleep is set, it replaces every nominal pause of the strategies, whatever
// its length. That also changes how long their counted polling loops last.
void MultiDeviceSyncModule::strategySleep(std::chrono::milliseconds nominal) const {
  steadySleep(timings_.strategySleep.value_or(nominal));
}

}  // namespace oxmira
