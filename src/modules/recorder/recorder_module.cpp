#include "modules/recorder/recorder_module.h"

#include <algorithm>
#include <cmath>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"
#include "utils/pather.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr const char* kRecorderNoDevice =
    "Device has not been set. The parameter 'trigger/device' must be set to a device ID in order for the "
    "recorder "
    "module to work.";
constexpr const char* kTriggerNodeParameter = "trigger/0/triggernode";

// A filter designed for no number would give no number forever.
[[noreturn]] void refuseBandwidth() {
  throwWithLocation(VXAPIException("The parameter 'trigger/0/bandwidth' must be a number."));
}

}  // namespace

RecorderModule::RecorderModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                               double requestedBufferSize, PollFlags flags, const std::string& directory,
                               const std::string& sessionDirectory)
    : SavingCoreModule("trigger", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout,
                       {"recorder", "recorder"}),
      bufferSize_(std::max(1.0, requestedBufferSize)),
      pollFlags_(static_cast<uint32_t>(flags)),
      windowStart_(std::chrono::steady_clock::now()),
      windowDeadline_(deadlineFrom(windowStart_)) {
  // Its saves are told as the recorder's, the module its user made (its own name is its kind's, "trigger").
  moduleSave().reportAs("recorder");
  registerParameters();
  trigger_.setting.endless = endless_;
  publishProgressFields();
}

RecorderModule::~RecorderModule() = default;

std::chrono::steady_clock::time_point RecorderModule::deadlineFrom(
    std::chrono::steady_clock::time_point start) const {
  // Whole microseconds, truncated; a window of absurd length ends at the far future.
  const double micros = bufferSize_ * 1e6;
  const auto limit = static_cast<double>(std::chrono::microseconds::max().count() / 2);
  return start + std::chrono::microseconds(static_cast<int64_t>(std::min(micros, limit)));
}

void RecorderModule::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Self = RecorderModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto deprecated = ModuleParamTraits::Deprecated;
  const ParamLimits<double> reals;
  const ParamLimits<int64_t> integers;
  const ParamLimits<std::string> texts;
  TriggerSetting& s = trigger_.setting;

  factory.makeParam(bufferSizeParam_, "buffersize", bufferSize_, this, &Self::onChangeBufferSizeOrDuration,
                    reals, normal);
  factory.makeParam(flagsParam_, "flags", &pollFlags_, this, &Self::updateTriggerSettings, integers, normal);
  factory.makeParam(deviceParam_, "device", &device_, this, &Self::onChangeDevice, texts, normal);
  factory.makeParam(clearHistoryParam_, "clearhistory", &clearHistory, this, &Self::updateTriggerSettings,
                    integers, normal);
  factory.makeParam(historyLengthParam_, "historylength", &historyLength, this, &Self::updateTriggerSettings,
                    integers, normal);
  factory.makeParam(endlessParam_, "endless", &endless_, this, &Self::onChangeEndless, integers, normal);
  factory.makeParam(triggeredParam_, "triggered", int64_t{0}, integers, ModuleParamTraits::ReadOnly);
  factory.makeParam(forceTriggerParam_, "forcetrigger", int64_t{0}, this, &Self::onChangeForceTrigger,
                    integers, normal);
  factory.makeParam(awgControlParam_, "awgcontrol", &awgControl_, this, &Self::updateTriggerSettings,
                    integers, normal);
  factory.makeParam(triggerNodeParam_, "0/triggernode", std::string(), this, &Self::onChangeTriggerNode,
                    texts, normal);
  factory.makeParam(pathParam_, "0/path", std::string(), this, &Self::onChangeTriggerNode, texts, deprecated);
  factory.makeParam(sourceParam_, "0/source", int64_t{2}, this, &Self::onChangeTriggerNode, integers,
                    deprecated);
  factory.makeParam(typeParam_, "0/type", &s.type, this, &Self::doRestart, integers, normal);
  factory.makeParam(edgeParam_, "0/edge", &s.edge, this, &Self::updateTriggerSettings, integers, normal);
  factory.makeParam(countParam_, "0/count", &s.count, this, &Self::updateTriggerSettings, integers, normal);
  factory.makeParam(levelParam_, "0/level", &s.level, this, &Self::updateTriggerSettings, reals, normal);
  factory.makeParam(hysteresisParam_, "0/hysteresis", 0.0, this, &Self::onChangeHysteresis, reals, normal);
  factory.makeParam(findLevelParam_, "0/findlevel", &s.findLevel, this, &Self::updateTriggerSettings,
                    integers, normal);
  factory.makeParam(holdOffCountParam_, "0/holdoff/count", &s.holdOffCount, this,
                    &Self::updateTriggerSettings, integers, normal);
  factory.makeParam(holdOffTimeParam_, "0/holdoff/time", &s.holdOffTime, this, &Self::updateTriggerSettings,
                    reals, normal);
  factory.makeParam(delayParam_, "0/delay", &s.delay, this, &Self::updateTriggerSettings, reals, normal);
  factory.makeParam(durationParam_, "0/duration", s.duration, this, &Self::onChangeBufferSizeOrDuration,
                    reals, normal);
  factory.makeParam(bandwidthParam_, "0/bandwidth", s.bandwidth, this, &Self::onChangeBandwidth, reals,
                    normal);
  factory.makeParam(bitsParam_, "0/bits", &s.bits, this, &Self::updateTriggerSettings, integers, normal);
  factory.makeParam(bitMaskParam_, "0/bitmask", &s.bitMask, this, &Self::updateTriggerSettings, integers,
                    normal);
  factory.makeParam(hwTrigSourceParam_, "0/hwtrigsource", static_cast<int64_t>(s.hwTrigSource), integers,
                    deprecated);
  factory.makeParam(retriggerParam_, "0/retrigger", &s.retrigger, this, &Self::updateTriggerSettings,
                    integers, normal);
  factory.makeParam(pulseMinParam_, "0/pulse/min", &s.pulseMin, this, &Self::updateTriggerSettings, reals,
                    normal);
  factory.makeParam(pulseMaxParam_, "0/pulse/max", &s.pulseMax, this, &Self::updateTriggerSettings, reals,
                    normal);
  factory.makeParam(eventCountModeParam_, "0/eventcount/mode", &s.eventCountMode, this,
                    &Self::updateTriggerSettings, integers, normal);
  factory.makeParam(gridModeParam_, "0/grid/mode", int64_t{s.gridMode}, this, &Self::onChangeGridMode,
                    integers, normal);
  factory.makeParam(gridOperationParam_, "0/grid/operation", int64_t{s.gridOperation}, this,
                    &Self::onChangeGridOperation, integers, normal);
  factory.makeParam(gridColsParam_, "0/grid/cols", int64_t{s.gridCols}, this, &Self::onChangeGridCols,
                    integers, normal);
  factory.makeParam(gridRowsParam_, "0/grid/rows", int64_t{s.gridRows}, this, &Self::onChangeGridRows,
                    integers, normal);
  factory.makeParam(gridRepetitionsParam_, "0/grid/repetitions", int64_t{s.gridRepetitions}, this,
                    &Self::onChangeGridRepetitions, integers, normal);
  factory.makeParam(gridDirectionParam_, "0/grid/direction", int64_t{s.gridDirection}, this,
                    &Self::onChangeGridDirection, integers, normal);
  registerSetChecks();
}

void RecorderModule::registerSetChecks() {
  checkDeviceSets(*deviceParam_, DeviceSetRule{});
  triggerNodeParam_->setApiCheck([](const std::string& node) {
    if (!node.empty()) {
      absoluteTriggerNode(node, kTriggerNodeParameter);
    }
  });
  // The deprecated form: a path relative to the device needs the device, unless a trigger node is set.
  pathParam_->setApiCheck([this](const std::string& path) {
    if (!path.empty() && path.front() != '/' && requestedValue(*triggerNodeParam_).empty() &&
        requestedValue(*deviceParam_).empty()) {
      throwWithLocation(VXAPIException(kRecorderNoDevice));
    }
  });
  bandwidthParam_->setApiCheck([](double bandwidth) {
    if (std::isnan(bandwidth)) {
      refuseBandwidth();
    }
  });
}

ClientSession& RecorderModule::client() const {
  ClientSession* clientSession = session().clientSession();
  if (clientSession == nullptr) {
    throwWithLocation(VXInternalException("The recorder needs a client session."));
  }
  return *clientSession;
}

// ---- module operations ----

void RecorderModule::doTrigger() {
  forceTriggerPending_ = true;
}

double RecorderModule::doProgress() const {
  const uint64_t rows = progressRows_.load();
  const double rowPart = rows >= 2 ? static_cast<double>(activeRow_.load()) / static_cast<double>(rows) : 0.0;
  if (progressEndless_.load()) {
    return rowPart;
  }
  const double progress =
      (rowPart + static_cast<double>(completedCount_.load())) / static_cast<double>(progressCount_.load());
  return std::isnan(progress) ? 1.0 : std::min(progress, 1.0);
}

bool RecorderModule::doTimestamp(uint64_t& timestamp) {
  return getTimeStampImpl(timestamp, resultTimestamp_.load());
}

void RecorderModule::onExecute() {
  // Every conversion of seconds into ticks needs the device's time base: a run without a device would divide
  // by zero.
  if (device_.empty() || !(timeBase_ > 0)) {
    setFinished(true);
    throwWithLocation(VXAPIException(kRecorderNoDevice));
  }
}

void RecorderModule::resetState() {
  continuousGridStarted_ = false;
  nextGridTimestamp_ = 0;
  frameCount_ = 0;
  completedCount_ = 0;
  activeRow_ = 0;
  gridStates_.clear();
  triggers_.clear();
  // The echo goes out from the loop, on a worker of its own (`RecorderEcho`): nothing on the module thread waits
  // for it.
  echoPending_ = !device_.empty();
}

// ---- change handlers ----

void RecorderModule::onChangeBufferSizeOrDuration() {
  TriggerSetting& s = trigger_.setting;
  const double requested = bufferSizeParam_->getDouble();
  const bool bufferChanged = significantDifference(bufferSize_, requested);
  bufferSize_ = requested;
  if (bufferChanged) {
    if (!(bufferSize_ >= kMinBufferSize)) {
      tellParameterMove(*bufferSizeParam_, bufferSize_, kMinBufferSize,
                        fmt::format(": a recording buffer holds at least {} s", kMinBufferSize));
      bufferSize_ = kMinBufferSize;
      bufferSizeParam_->setWithoutCallback(bufferSize_);
    }
    windowDeadline_ = deadlineFrom(windowStart_);
  }
  if (s.delay < -(bufferSize_ - kMinBufferSize)) {
    delayParam_->setWithoutCallback(-(bufferSize_ - kMinBufferSize));
  }
  const double duration = durationParam_->getDouble();
  const bool durationChanged = significantDifference(s.duration, duration);
  s.duration = duration;
  if (durationChanged) {
    if (!(s.duration > 0)) {
      tellParameterMove(*durationParam_, s.duration, 1e-6, ": a recording lasts longer than 0 s",
                        "Duration must not be smaller or equal zero. Will change it to 1 us.");
      s.duration = 1e-6;
      durationParam_->setWithoutCallback(s.duration);
    }
    if (!bufferChanged) {
      const double needed =
          std::max(kMinBufferSize, (std::max(0.0, s.delay) + s.duration) * 1.05 + kMinBufferSize);
      double resized = bufferSize_;
      if (needed > 1.0) {
        resized = needed;
      } else if (bufferSize_ > 1.0) {
        resized = 1.0;
      }
      if (resized != bufferSize_) {
        bufferSize_ = resized;
        bufferSizeParam_->setWithoutCallback(bufferSize_);
        windowDeadline_ = deadlineFrom(windowStart_);
        LogRecord(Severity::status) << "Updated the SW trigger buffer size automatically to " << bufferSize_
                                    << "s in order to match the requested recording time.";
      }
    }
  }
  const double available = bufferSize_ - kMinBufferSize;
  if (s.delay + s.duration > available) {
    s.duration = std::min(s.duration, available);
    durationParam_->setWithoutCallback(s.duration);
    delayParam_->setWithoutCallback(std::min(available - s.duration, s.delay));
  }
  updateTriggerSettings();
}

bool RecorderModule::transferModuleParam(std::string& target, const ModuleParamString& param) {
  std::string value = param.getString();
  const bool changed = value != target;
  target = std::move(value);
  return changed;
}

void RecorderModule::onChangeTriggerNode() {
  TriggerSetting& s = trigger_.setting;
  const bool nodeChanged = transferModuleParam(s.triggerNode, *triggerNodeParam_);
  if (s.triggerNode.empty()) {
    s.source = static_cast<uint64_t>(std::max<int64_t>(0, sourceParam_->getInt()));
    s.hwTrigSource = static_cast<uint64_t>(std::max<int64_t>(0, hwTrigSourceParam_->getInt()));
    const bool pathChanged = transferModuleParam(s.path, *pathParam_);
    if (!nodeChanged && !pathChanged) {
      return;
    }
  } else if (!nodeChanged) {
    return;
  }
  doRestart();
}

void RecorderModule::doRestart() {
  clearHistory = true;
  restart();
  updateTriggerSettings();
}

void RecorderModule::onChangeDevice() {
  // The device's type and time base are read once per device: a user's parameter battery sets the same device
  // again and again, and each read would be three round trips inside the set.
  if (!device_.empty() && device_ != deviceRead_) {
    ClientSession& session = client();
    deviceRead_.clear();
    deviceType_ = deviceType(device_);
    deviceFamily_ = deviceType_.family();
    timeBase_ =
        session.getDouble(NodePath(Pather("device", device_).expand("/$device$/system/properties/timebase")));
    deviceRead_ = device_;
  }
  updateTriggerSettings();
}

void RecorderModule::onChangeEndless() {
  trigger_.setting.endless = endless_;
  updateTriggerSettings();
}

void RecorderModule::onChangeForceTrigger() {
  if (forceTriggerParam_->getInt() != 0) {
    forceTriggerPending_ = true;
    forceTriggerParam_->setWithoutCallback(int64_t{0});
  }
}

void RecorderModule::onChangeHysteresis() {
  trigger_.setting.updateHysteresis(hysteresisParam_->getDouble());
  updateTriggerSettings();
}

void RecorderModule::onChangeBandwidth() {
  const double bandwidth = bandwidthParam_->getDouble();
  if (std::isnan(bandwidth)) {
    // A filter designed for no number would give no number forever: keep the bandwidth in force.
    bandwidthParam_->setWithoutCallback(trigger_.setting.bandwidth);
    refuseBandwidth();
  }
  trigger_.setting.bandwidth = bandwidth;
  updateTriggerSettings();
}

void RecorderModule::onChangeGridMode() {
  trigger_.setting.gridMode = toGridField(gridModeParam_->getInt());
  updateTriggerSettings();
}

void RecorderModule::onChangeGridOperation() {
  trigger_.setting.gridOperation = toGridField(gridOperationParam_->getInt());
  updateTriggerSettings();
}

int32_t RecorderModule::positiveGridValue(ModuleParamInt& param) {
  if (param.getInt() <= 0) {
    param.setWithoutCallback(int64_t{1});
  }
  return toGridField(param.getInt(), 1);
}

void RecorderModule::onChangeGridCols() {
  trigger_.setting.gridCols = positiveGridValue(*gridColsParam_);
  updateTriggerSettings();
}

void RecorderModule::onChangeGridRows() {
  trigger_.setting.gridRows = positiveGridValue(*gridRowsParam_);
  updateTriggerSettings();
}

void RecorderModule::onChangeGridRepetitions() {
  trigger_.setting.gridRepetitions = positiveGridValue(*gridRepetitionsParam_);
  updateTriggerSettings();
}

void RecorderModule::onChangeGridDirection() {
  trigger_.setting.gridDirection = toGridField(gridDirectionParam_->getInt());
  updateTriggerSettings();
}

// ---- trigger settings ----

void RecorderModule::updateTriggerSettings() {
  transferTriggerNodeSettings();
  trigger_.pendingTriggers.clear();
  publishProgressFields();
}

void RecorderModule::publishProgressFields() {
  progressEndless_ = endless_;
  progressRows_ = static_cast<uint64_t>(std::max(0, trigger_.setting.gridRows));
  progressCount_ = trigger_.setting.count;
}

void RecorderModule::transferTriggerNodeSettings() {
  TriggerSetting& s = trigger_.setting;
  if (!s.triggerNode.empty()) {
    const PathSignalPair node(s.triggerNode);
    s.sourceNode = absoluteTriggerNode(s.triggerNode, kTriggerNodeParameter);
    s.source = signalIndexFromNode(node);
    s.hwTrigSource = s.source == 254 ? hwTriggerIndexFromNode(node) : 0;
    return;
  }
  if (!s.path.empty() && s.path.front() != '/') {
    if (device_.empty()) {
      throwWithLocation(VXAPIException(kRecorderNoDevice));
    }
    Pather pather("device", device_);
    pather.arg("relativepath", s.path);
    s.sourceNode = boost::algorithm::to_lower_copy(pather.expand("/$device$/$relativepath$"));
    return;
  }
  s.sourceNode = boost::algorithm::to_lower_copy(s.path);
}

}  // namespace oxmira
