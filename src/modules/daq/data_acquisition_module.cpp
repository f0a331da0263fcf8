#include "modules/daq/data_acquisition_module.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "logging/exception_logging.h"
#include "logging/log_record.h"
#include "logging/throttle.h"
#include "modules/common/module_param.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_save.h"
#include "modules/common/save_background.h"
#include "modules/common/module_session.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "modules/daq/recording_losses.h"
#include "nodes/common/container/vx_data.h"
#include "session/client_session.h"
#include "telemetry/metrics/counter_set.h"
#include "tracing/trace_provider.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"
#include "utils/pather.h"
#include "utils/time.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr const char* kTracer = "daq";
constexpr const char* kNoDevice =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for the data acquisition "
    "module to work.";
constexpr const char* kForceFailed = "Failed to force device nodes for spectrum operation.";
// The largest column count of a spectrum, and of a time-domain grid.
constexpr int64_t kMaxSpectrumCols = 8388608;
constexpr int64_t kMaxGridCols = 1073741824;

constexpr const char* kTriggerNodeParameter = "trigger/triggernode";
// The longest a poll of the loop waits for the stream once it found it empty.
constexpr std::chrono::milliseconds kStreamWait{10};
// The longest a recording that is told of a loss goes on reading what its stream brought before it.
constexpr std::chrono::milliseconds kDrainWait{1000};
// The longest a recording that a loss ended waits for its saver to write what it received, unless it is stopped.
constexpr std::chrono::milliseconds kEndSaveWait{60000};
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// The most buffers a recording spans (delay and duration together); every subscribed node holds that many.
constexpr double kMostFrames = 1000000;

// The demodulator's settings that the module watches: its filter and its rate.
constexpr const char* kDemodWatched[] = {"order", "timeconstant", "rate"};

std::string demodNode(const std::string& device, uint64_t demod, const char* leaf) {
  Pather pather("device", device);
  pather.arg("demod", demod);
  pather.arg("leaf", leaf);
  return pather.expand("/$device$/demods/$demod$/$leaf$");
}

}  // namespace

DataAcquisitionModule::DataAcquisitionModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                             const std::string& directory, const std::string& sessionDirectory)
    : SavingCoreModule(kModuleName, carrier, std::move(session), directory, sessionDirectory, kJoinTimeout,
                       {kModuleName, "DAQ"}),
      readyQueue_(std::make_shared<detail::MetaDataReadyQueue>()),
      fftCalc_(detail::FftCalc::makeShared(readyQueue_, carrier)),
      output_(makeOutputDataHandler()) {
  registerParameters();
  makeInputBufferHandler();
  settings_.trigger.endless = settings_.endless;
}

void DataAcquisitionModule::makeInputBufferHandler() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::makeInputBufferHandler");
  ClientSession* clientSession = session().clientSession();
  const VXAPIVersion_enum apiLevel = clientSession != nullptr ? clientSession->apiLevel() : VX_API_LEVEL6;
  inputBuffer_ = detail::makeInputBufferHandler(settings_.trigger.type, data_.bufferSize, data_.bufferCount,
                                                data_.timeBase, settings_, pathSubscriptions(), apiLevel);
  inputBuffer_->setCounterSet(&session().counterSet());
  inputBuffer_->keepEveryFrame(!recordsFor_.empty());
}

void DataAcquisitionModule::recordFor(const std::string& module) {
  recordsFor_ = module;
  inputBuffer_->keepEveryFrame(true);
}

std::unique_ptr<detail::OutputDataHandler> DataAcquisitionModule::makeOutputDataHandler() {
  return std::make_unique<detail::OutputDataHandler>(chunkNameGenerator(), settings_, pathSubscriptions(),
                                                     data_.timeBase, historyLength);
}

void DataAcquisitionModule::renewOutputDataHandler() {
  output_->resizeNodeTree(0);
  CoreNodeTree kept;
  kept.swap(output_->nodeTree());
  output_ = makeOutputDataHandler();
  output_->nodeTree().swap(kept);
  fftCalc_->clearQueue();
}

DataAcquisitionModule::~DataAcquisitionModule() {
  tryAndLog([this] { fftCalc_->requestStop(); }, "DataAcquisitionModule dtor");
  tryAndLog([this] { fftCalc_->stop(); }, "DataAcquisitionModule dtor");
}

void DataAcquisitionModule::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Self = DataAcquisitionModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto readOnly = ModuleParamTraits::ReadOnly;
  const ParamLimits<double> reals;
  const ParamLimits<double> nonNegative(0.0, std::numeric_limits<double>::max());
  const ParamLimits<int64_t> integers;
  const ParamLimits<int64_t> flag(0, 1);
  const ParamLimits<int64_t> positive(1, kInt64Max);
  const ParamLimits<int64_t> counts(0, kInt64Max);
  const ParamLimits<std::string> texts;
  detail::ModuleSettings& s = settings_;
  TriggerSetting& t = s.trigger;

  factory.makeParam(enableParam_, "enable", int64_t{0}, this, &Self::onChangeEnable, flag, normal);
  factory.makeParam(bufferSizeParam_, "buffersize", &data_.bufferSize, reals, readOnly);
  factory.makeParam(bufferCountParam_, "buffercount", &data_.bufferCount, integers, readOnly);
  factory.makeParam(refreshRateParam_, "refreshrate", &s.refreshRate, this, &Self::onChangeRefreshRate,
                    ParamLimits<double>(0.1, 200.0,
                                        "A refresh rate smaller than %3$.1f Hz is not beneficial due to long refresh "
                                        "times. Will clamp refresh rate.",
                                        "A refresh rate larger than %3$.1f Hz is not beneficial due to large "
                                        "processing load. Will clamp refresh rate."),
                    normal);
  factory.makeParam(flagsParam_, "flags", int64_t{s.flags}, this, &Self::onChangeFlags, integers, normal);
  factory.makeParam(deviceParam_, "device", &s.device, this, &Self::onChangeDevice, texts, normal);
  factory.makeParam(clearHistoryParam_, "clearhistory", &clearHistory, flag, normal);
  factory.makeParam(historyLengthParam_, "historylength", &historyLength, ParamLimits<int64_t>(0, 1000000), normal);
  factory.makeParam(endlessParam_, "endless", &s.endless, this, &Self::onChangeEndless, flag, normal);
  factory.makeParam(triggeredParam_, "triggered", int64_t{0}, flag, readOnly);
  factory.makeParam(forceTriggerParam_, "forcetrigger", &s.forceTrigger, this, &Self::onChangeForceTrigger, flag,
                    normal);
  factory.makeParam(awgControlParam_, "awgcontrol", &s.awgControl, flag, normal);
  factory.makeParam(previewParam_, "preview", &s.preview, flag, normal);
  factory.makeParam(fftAbsoluteParam_, "fft/absolute", &s.fftAbsolute, flag, normal);
  factory.makeParam(fftWindowParam_, "fft/window", int64_t{s.fftWindow}, this, &Self::onChangeFftWindow, counts,
                    normal);
  factory.makeParam(fftPowerCompensationParam_, "fft/powercompensation", &s.fftPowerCompensation, this,
                    &Self::onChangeFftWindowCompensation, flag, normal);
  factory.makeParam(spectrumEnableParam_, "spectrum/enable", &s.spectrumEnable, this, &Self::onChangeSpectrumEnable,
                    flag, normal);
  factory.makeParam(frequencySpanParam_, "spectrum/frequencyspan", &s.frequencySpan, this,
                    &Self::onChangeSpectrumFrequencySpan, ParamLimits<double>(0.1, 600000000.0), normal);
  factory.makeParam(autoBandwidthParam_, "spectrum/autobandwidth", &s.spectrumAutoBandwidth, this,
                    &Self::onChangeSpectrumAutoBandwidth, flag, normal);
  factory.makeParam(overlappedParam_, "spectrum/overlapped", &s.spectrumOverlapped, this,
                    &Self::onChangeSpectrumOverlapped, flag, normal);
  factory.makeParam(triggerNodeParam_, "triggernode", &t.triggerNode, static_cast<BasicCoreModule*>(this),
                    &BasicCoreModule::restart, texts, normal);
  factory.makeParam(typeParam_, "type", &t.type, this, &Self::onChangeTriggerType, ParamLimits<int64_t>(0, 9),
                    normal);
  factory.makeParam(edgeParam_, "edge", &t.edge, ParamLimits<int64_t>(1, 3), normal);
  factory.makeParam(countParam_, "count", &t.count,
                    ParamLimits<int64_t>(1, kInt64Max,
                                         "Module parameter %1% clamped from %2% to %3%: an acquisition counts at "
                                         "least 1 grid (an endless data streaming recording, of duration 0, sets "
                                         "its inner acquisition's count to 0 and records on all the same)"),
                    normal);
  factory.makeParam(levelParam_, "level", &t.level, reals, normal);
  factory.makeParam(hysteresisParam_, "hysteresis", 0.0, this, &Self::onChangeTriggerHysteresis, reals, normal);
  factory.makeParam(findLevelParam_, "findlevel", &t.findLevel, flag, normal);
  factory.makeParam(holdOffCountParam_, "holdoff/count", &t.holdOffCount, counts, normal);
  factory.makeParam(holdOffTimeParam_, "holdoff/time", &t.holdOffTime, nonNegative, normal);
  factory.makeParam(delayParam_, "delay", &t.delay, this, &Self::adaptDelayAndDuration, reals, normal);
  factory.makeParam(durationParam_, "duration", &t.duration, this, &Self::onChangeDuration, nonNegative, normal);
  factory.makeParam(bandwidthParam_, "bandwidth", &t.bandwidth, nonNegative, normal);
  factory.makeParam(bitsParam_, "bits", &t.bits, integers, normal);
  factory.makeParam(bitMaskParam_, "bitmask", &t.bitMask, integers, normal);
  factory.makeParam(pulseMinParam_, "pulse/min", &t.pulseMin, nonNegative, normal);
  factory.makeParam(pulseMaxParam_, "pulse/max", &t.pulseMax, nonNegative, normal);
  factory.makeParam(eventCountModeParam_, "eventcount/mode", &t.eventCountMode, integers, normal);
  factory.makeParam(gridModeParam_, "grid/mode", int64_t{t.gridMode}, this, &Self::onChangeGridMode,
                    ParamLimits<int64_t>(1, 4), normal);
  factory.makeParam(gridColsParam_, "grid/cols", &t.gridCols, this, &Self::onChangeGridCols,
                    ParamLimits<int64_t>(1, kMaxSpectrumCols), normal);
  factory.makeParam(gridRowsParam_, "grid/rows", &t.gridRows, this, &Self::onChangeGridRows,
                    ParamLimits<int64_t>(1, 16381), normal);
  factory.makeParam(gridRepetitionsParam_, "grid/repetitions", &t.gridRepetitions, this,
                    &Self::onChangeGridRepetitions, positive, normal);
  factory.makeParam(gridRowRepetitionParam_, "grid/rowrepetition", &t.gridRowRepetition, this,
                    &Self::onChangeGridWaterfall, flag, normal);
  factory.makeParam(gridDirectionParam_, "grid/direction", int64_t{t.gridDirection}, this,
                    &Self::onChangeGridDirection, ParamLimits<int64_t>(0, 2), normal);
  factory.makeParam(gridWaterfallParam_, "grid/waterfall", &s.gridWaterfall, this, &Self::onChangeGridWaterfall, flag,
                    normal);
  factory.makeParam(gridOverwriteParam_, "grid/overwrite", &s.gridOverwrite, flag, normal);
  factory.makeParam(pauseOutputParam_, "raw/pauseoutput", int64_t{0}, flag, normal);
  factory.makeParam(startTimeParam_, "raw/starttime", int64_t{0}, this, &Self::onChangeStartTime, integers, normal);

  checkDeviceSets(*deviceParam_, DeviceSetRule{});
  triggerNodeParam_->setApiCheck([](const std::string& node) {
    if (!node.empty()) {
      absoluteTriggerNode(node, kTriggerNodeParameter);
    }
  });

  // The module starts in exact mode, through the handler.
  gridModeParam_->set(static_cast<int64_t>(GridMode::exact));
  pauseOutputParam_->unsubscribe();
  startTimeParam_->unsubscribe();
}

ClientSession& DataAcquisitionModule::client() const {
  ClientSession* clientSession = session().clientSession();
  if (clientSession == nullptr) {
    throwWithLocation(VXInternalException("The data acquisition module needs a client session."));
  }
  return *clientSession;
}

bool DataAcquisitionModule::isOutputDataPaused() const {
  return pauseOutputParam_->getInt() != 0;
}

// ---- change handlers ----

void DataAcquisitionModule::onChangeEnable() {
  settings_.enable = enableParam_->getInt() != 0;
  if (!settings_.enable) {
    setFinished(true);
    return;
  }
  setFinished(false);
  restart();
}

void DataAcquisitionModule::onChangeFlags() {
  using detail::SoftwareTrigger;
  settings_.flags = static_cast<int32_t>(flagsParam_->getInt());
  const auto has = [this](SoftwareTrigger bit) { return (settings_.flags & static_cast<int32_t>(bit)) != 0; };
  if (has(SoftwareTrigger::Align)) {
    LogRecord(Severity::warning) << "Flag 'align' (" << SoftwareTrigger::Align << ") is not supported by "
                                 << kModuleName << " and will be ignored.";
  }
  if (has(SoftwareTrigger::Fill)) {
    LogRecord(Severity::warning) << "Flag 'fill' (" << SoftwareTrigger::Fill << ") is not supported by "
                                 << kModuleName << " and will be ignored.";
  }
  if (!has(SoftwareTrigger::Detect)) {
    settings_.flags |= static_cast<int32_t>(SoftwareTrigger::Detect);
    flagsParam_->set(int64_t{settings_.flags});
  }
}

void DataAcquisitionModule::onChangeDevice() {
  const std::string& device = settings_.device;
  // A set through the API was refused by its check already.
  if (devicesOf(device, DeviceSetRule{}).empty()) {
    return;
  }
  settings_.deviceType = deviceType(device);
  settings_.deviceFamily = settings_.deviceType.family();
  data_.timeBase =
      client().getDouble(NodePath(Pather("device", device).expand("/$device$/system/properties/timebase")));
  session().counterSet().increment(
      "connected_devices_total", {{"module_name", kModuleName}, {"device_code", toString(settings_.deviceType)}});
}

void DataAcquisitionModule::onChangeEndless() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::onChangeEndless");
  settings_.trigger.endless = settings_.endless;
}

void DataAcquisitionModule::onChangeForceTrigger() {
  if (settings_.forceTrigger) {
    forceTriggerPending_ = true;
    settings_.forceTrigger = false;
    forceTriggerParam_->set(int64_t{0});
  }
}

void DataAcquisitionModule::onChangeFftWindow() {
  settings_.fftWindow = static_cast<int32_t>(std::min<int64_t>(fftWindowParam_->getInt(), INT32_MAX));
}

void DataAcquisitionModule::onChangeFftWindowCompensation() {
  if (settings_.spectrumEnable) {
    restart();
  }
}

void DataAcquisitionModule::onChangeSpectrumEnable() {
  if (settings_.spectrumEnable) {
    if (gridColsParam_->getInt() > kMaxSpectrumCols) {
      gridColsParam_->set(kMaxSpectrumCols);
    }
    updateColSize();
    restart();
  } else if (gridColsParam_->getInt() > kMaxGridCols) {
    gridColsParam_->set(kMaxGridCols);
  }
}

void DataAcquisitionModule::onChangeSpectrumFrequencySpan() {
  if (settings_.refreshRate > settings_.frequencySpan) {
    refreshRateParam_->set(settings_.frequencySpan * 0.5);
  }
  if (settings_.spectrumEnable) {
    restart();
  }
}

void DataAcquisitionModule::onChangeSpectrumAutoBandwidth() {
  autoBandwidth();
  const bool requested = settings_.spectrumAutoBandwidth;
  settings_.spectrumAutoBandwidth = false;
  autoBandwidthParam_->setWithoutCallback(int64_t{0});
  if (requested) {
    restart();
  }
}

void DataAcquisitionModule::onChangeSpectrumOverlapped() {
  inputBuffer_->onChangeSpectrumOverlapped();
}

void DataAcquisitionModule::onChangeTriggerType() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::onChangeTriggerType");
  triggerTypeChanged_ = true;
  restart();
}

void DataAcquisitionModule::onChangeTriggerHysteresis() {
  settings_.trigger.updateHysteresis(hysteresisParam_->getDouble());
}

void DataAcquisitionModule::onChangeRefreshRate() {
  onChangeDuration();
}

void DataAcquisitionModule::onChangeDuration() {
  clampMinDuration();
  if (settings_.refreshRate > 0) {
    bufferSizeParam_->set(std::max(0.1, 1.0 / settings_.refreshRate));
  }
  const TriggerSetting& t = settings_.trigger;
  // Counted in doubles: a long recording is held to the most buffers (the duration then shrinks to their span,
  // with a warning), and the count is never cast from a number out of its range.
  const double needed = std::ceil((std::fabs(t.delay) + t.duration) / data_.bufferSize);
  const auto frames = needed >= 1 ? static_cast<uint64_t>(std::min(needed, kMostFrames)) : uint64_t{1};
  const uint64_t count = frames + 2;
  if (count != data_.bufferCount) {
    bufferCountParam_->set(static_cast<int64_t>(count));
    if (inputBuffer_) {
      inputBuffer_->onChangeBufferCount(data_.bufferCount);
    }
  }
  adaptDelayAndDuration();
  if (inputBuffer_) {
    inputBuffer_->onChangeBufferSize(data_.bufferSize);
  }
  LogRecord(Severity::debug) << "Updated the Data Acquisition Module buffer size automatically to "
                             << data_.bufferSize
                             << "s in order to match the requested recording time. Buffer count = "
                             << data_.bufferCount;
}

void DataAcquisitionModule::adaptDelayAndDuration() {
  const TriggerSetting& t = settings_.trigger;
  const double span = static_cast<double>(data_.bufferCount - 1) * data_.bufferSize;
  // The buffers of the span: all but the one being filled.
  const std::string why = fmt::format(": a recording spans at most {} buffers of {} s", data_.bufferCount - 1,
                                      data_.bufferSize);
  if (t.delay < -span) {
    tellParameterMove(*delayParam_, t.delay, -span, why);
    delayParam_->set(-span);
  }
  if (t.delay + t.duration > span) {
    LogRecord(Severity::status) << "Readjustment of duration " << span << " " << t.delay + t.duration;
    const double duration = std::min(t.duration, span);
    const double delay = std::min(span - duration, t.delay);
    tellParameterMove(*delayParam_, t.delay, delay, why);
    tellParameterMove(*durationParam_, t.duration, duration, why);
    delayParam_->set(delay);
    durationParam_->set(duration);
  }
}

void DataAcquisitionModule::clampMinDuration() {
  const double minimum = static_cast<double>(settings_.trigger.gridCols) * data_.timeBase;
  if (minimum > settings_.trigger.duration) {
    tellParameterMove(*durationParam_, settings_.trigger.duration, minimum,
                      fmt::format(": a recording lasts at least one device time base ({} s) per grid column ({})",
                                  data_.timeBase, settings_.trigger.gridCols),
                      fmt::format("Duration must not be smaller or equal to zero and must be at least the device "
                                  "time base times the number of grid columns. Will change it to {}.",
                                  minimum));
    durationParam_->set(minimum);
  }
}

void DataAcquisitionModule::onChangeGridMode() {
  const auto mode = static_cast<int32_t>(gridModeParam_->getInt());
  if (mode != settings_.trigger.gridMode) {
    data_.minTimestampDelta.reset();
  }
  settings_.trigger.gridMode = mode;
}

void DataAcquisitionModule::onChangeGridCols() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::onChangeGridCols");
  if (settings_.trigger.type != static_cast<uint64_t>(TriggerType::Burst) && gridColsParam_->getInt() < 2) {
    tellParameterMove(*gridColsParam_, static_cast<double>(gridColsParam_->getInt()), 2.0,
                      ": a grid has at least 2 columns, except for the burst trigger");
    gridColsParam_->set(int64_t{2});
  }
  const int64_t most = settings_.spectrumEnable ? kMaxSpectrumCols : kMaxGridCols;
  if (gridColsParam_->getInt() > most) {
    gridColsParam_->set(most);
  }
  if (settings_.trigger.gridMode != static_cast<int32_t>(GridMode::exact)) {
    clampMinDuration();
  } else if (data_.minTimestampDelta) {
    const double duration = detail::calculateDuration(static_cast<uint64_t>(settings_.trigger.gridCols),
                                                      *data_.minTimestampDelta, data_.timeBase);
    LogRecord(Severity::status) << "Updating duration to " << duration << "s (" << *data_.minTimestampDelta
                                << ") due to a column size change.";
    durationParam_->set(duration);
  }
  restart();
}

void DataAcquisitionModule::onChangeGridRows() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::onChangeGridRows");
  if (settings_.trigger.gridRows == 0) {
    gridRowsParam_->set(int64_t{1});
  }
  if (!isOutputDataPaused()) {
    restart();
  }
}

void DataAcquisitionModule::onChangeGridRepetitions() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::onChangeGridRepetitions");
  if (settings_.trigger.gridRepetitions == 0) {
    gridRepetitionsParam_->set(int64_t{1});
  }
}

void DataAcquisitionModule::onChangeGridWaterfall() {
  if (settings_.gridWaterfall && !settings_.trigger.gridRowRepetition) {
    gridRowRepetitionParam_->setWithoutCallback(int64_t{1});
  }
  restart();
}

void DataAcquisitionModule::onChangeGridDirection() {
  settings_.trigger.gridDirection = static_cast<int32_t>(gridDirectionParam_->getInt());
}

void DataAcquisitionModule::onChangeStartTime() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::onChangeStartTime");
  if (!isOutputDataPaused() && startTimeParam_->getInt() > 0) {
    LogRecord(Severity::warning) << "Cannot set starttime while the output is not paused.";
    startTimeParam_->setWithoutCallback(int64_t{0});
  }
}

// ---- settings adjustments ----

bool DataAcquisitionModule::anyFrequencyDomainSignal() {
  for (const auto& [path, info] : pathSubscriptions()) {
    for (const auto& [name, signal] : info.signals) {
      if (signal.sigInfo && DataAcquisitionModuleSigInfo::get(signal.sigInfo).hasFft) {
        return true;
      }
    }
  }
  return false;
}

void DataAcquisitionModule::updateColSize() {
  if (!settings_.spectrumEnable || !anyFrequencyDomainSignal()) {
    return;
  }
  const int64_t cols = gridColsParam_->getInt();
  int64_t e = 4;
  while (2 * e <= cols) {
    e *= 2;
  }
  if (e != cols) {
    gridColsParam_->set(e);
    LogRecord(Severity::status) << "Found frequency domain signal. Will change column size to " << e << ".";
  }
}

void DataAcquisitionModule::transferTriggerSettings() {
  transferringTriggerSettings_ = true;
  TriggerSetting& t = settings_.trigger;
  const std::string oldPath = t.sourceNode;
  try {
    if (!t.triggerNode.empty()) {
      const PathSignalPair pair(t.triggerNode);
      t.sourceNode = absoluteTriggerNode(t.triggerNode, kTriggerNodeParameter);
      t.source = signalIndexFromNode(pair);
      if (t.source == 253 && t.delay < 0) {
        LogRecord(Severity::warning) << "Clamping 'delay' to 0 as negative delays are not supported in burst mode.";
        delayParam_->set(0.0);
      }
      t.hwTrigSource = t.source == 254 ? hwTriggerIndexFromNode(pair) : 0;
      subscribeSignal(t.sourceNode, true);
    } else {
      t.sourceNode.clear();
    }
    if (!oldPath.empty() && oldPath != t.sourceNode) {
      unsubscribeSignal(oldPath, true);
    }
    const auto type = static_cast<TriggerType>(t.type);
    if ((type == TriggerType::AnalogTracking || type == TriggerType::PulseTracking) && !settings_.device.empty()) {
      const std::string lowpass = Pather("device", settings_.device).expand("/$device$/trigger/lowpass");
      auto& table = pathSubscriptions();
      if (table.count(lowpass) == 0) {
        PathSubscriptionInfo& info = table.try_emplace(lowpass, lowpass).first->second;
        info.subscribeSignal("", true).second.sigInfo = detail::getSimpleSigInfo("");
        info.updatePathGlobals();
      }
    }
  } catch (...) {
    transferringTriggerSettings_ = false;
    throw;
  }
  transferringTriggerSettings_ = false;
}

void DataAcquisitionModule::forceSpectrumSettings() {
  if (!settings_.spectrumEnable) {
    return;
  }
  try {
    for (const auto& [device, infos] : demodInfos_) {
      for (size_t demod = 0; demod < infos.size(); ++demod) {
        if ((infos[demod].subscribed || infos[demod].controlled) &&
            rateReportedBy_ != std::pair<std::string, uint64_t>(device, demod)) {
          client().setDouble(NodePath(demodNode(device, demod, "rate")), settings_.frequencySpan);
        }
      }
    }
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << kForceFailed;
  }
}

void DataAcquisitionModule::autoBandwidth() {
  if (!settings_.spectrumEnable || !settings_.spectrumAutoBandwidth) {
    return;
  }
  try {
    for (const auto& [device, infos] : demodInfos_) {
      for (size_t demod = 0; demod < infos.size(); ++demod) {
        const detail::DemodInfo& info = infos[demod];
        if (!(info.subscribed || info.controlled) || info.order == 0) {
          continue;
        }
        const double bandwidth =
            settings_.frequencySpan / (4.0 * std::pow(2.0, 40.0 / (6.0 * static_cast<double>(info.order))));
        const double tc = DemodulatorFilter(info.order).bw3dB2tc(bandwidth);
        client().setDouble(NodePath(demodNode(device, demod, "timeconstant")), tc);
        LogRecord(Severity::status) << "Forcing tc " << tc << "s, order " << info.order << ", rate "
                                    << settings_.frequencySpan << "Hz.";
      }
    }
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << kForceFailed;
  }
}

void DataAcquisitionModule::readDemodFilter(const std::string& device, uint64_t demod, detail::DemodInfo& info) {
  ClientSession& session = client();
  info.timeConstant = session.getDouble(NodePath(demodNode(device, demod, "timeconstant")));
  info.order = static_cast<uint64_t>(session.getInt(NodePath(demodNode(device, demod, "order"))));
}

std::vector<detail::DemodInfo>& DataAcquisitionModule::demodInfosFor(const std::string& device, uint64_t demod) {
  std::vector<detail::DemodInfo>& infos = demodInfos_[device];
  if (demod >= infos.size()) {
    infos.resize(demod + 1);
    readDemodFilter(device, demod, infos[demod]);
    LogRecord(Severity::debug) << "DemodInfos for " << device << ", size = " << infos.size();
  }
  return infos;
}

void DataAcquisitionModule::setDemodSubscriptions(const std::string& device, uint64_t demod, bool subscribe) {
  for (const char* leaf : kDemodWatched) {
    if (subscribe) {
      subscribeSignal(demodNode(device, demod, leaf), true);
    } else {
      unsubscribeSignal(demodNode(device, demod, leaf), true);
    }
  }
}

// ---- subscriptions ----

std::optional<std::shared_ptr<ModuleSigInfo>> DataAcquisitionModule::subscribeDetail(const PathSignalPair& signal,
                                                                                      bool internal) {
  if (internal) {
    return detail::getSimpleSigInfo(signal.sourceSignal());
  }
  auto info = detail::analysePathSignal(signal);
  if (!info) {
    return std::nullopt;
  }
  if (const auto demod = detail::demodIndexFromPath(signal.path())) {
    const std::string device = extractDeviceFromPath(signal.path());
    std::vector<detail::DemodInfo>& infos = demodInfosFor(device, *demod);
    if (!infos[*demod].subscribed) {
      infos[*demod].subscribed = true;
      setDemodSubscriptions(device, *demod, true);
    }
  }
  return info;
}

void DataAcquisitionModule::unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>&,
                                              bool internal) {
  if (internal) {
    return;
  }
  if (isBlanketWildcard(signal.pathSignal())) {
    for (auto& [device, infos] : demodInfos_) {
      for (detail::DemodInfo& info : infos) {
        info.subscribed = false;
        info.controlled = false;
      }
    }
    return;
  }
  // The whole demodulator path has gone: its settings are no longer watched.
  const auto demod = detail::demodIndexFromPath(signal.path());
  if (!demod || !signal.signal().empty()) {
    return;
  }
  const auto found = demodInfos_.find(extractDeviceFromPath(signal.path()));
  if (found == demodInfos_.end() || *demod >= found->second.size() || !found->second[*demod].subscribed) {
    return;
  }
  found->second[*demod].subscribed = false;
  setDemodSubscriptions(found->first, *demod, false);
}

// ---- state ----

void DataAcquisitionModule::resetState() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::resetState");
  if (isOutputDataPaused() && !isFinished()) {
    LogRecord(Severity::debug) << "DAQ module is restarted while running in the listener mode.";
  }
  if (transferringTriggerSettings_) {
    return;
  }
  const std::string triggerDevice = extractDeviceFromPath(settings_.trigger.sourceNode);
  if (!triggerDevice.empty()) {
    deviceParam_->set(triggerDevice);
  }
  transferTriggerSettings();
  updateColSize();
  fftCalc_->clearQueue();
  data_.minTimestampDelta.reset();
  renewOutputDataHandler();
  // In endless mode with an unchanged type the buffered data survives the reset.
  if (!settings_.endless || triggerTypeChanged_) {
    makeInputBufferHandler();
    triggerTypeChanged_ = false;
  }
  settings_.enable = true;
  enableParam_->set(int64_t{1});
  const std::string& device = settings_.device;
  if (!device.empty()) {
    const auto found = demodInfos_.find(device);
    if (found != demodInfos_.end()) {
      for (size_t demod = 0; demod < found->second.size(); ++demod) {
        if (found->second[demod].subscribed) {
          readDemodFilter(device, demod, found->second[demod]);
        }
      }
    }
  }
  forceSpectrumSettings();
  if (!device.empty()) {
    client().echoDevice(device);
  }
}

void DataAcquisitionModule::onExecute() {
  // Every conversion of seconds into ticks needs the device's time base.
  if (!(data_.timeBase > 0)) {
    setFinished(true);
    throwWithLocation(VXAPIException(kNoDevice));
  }
  inputBuffer_->onExecute();
  savedUpTo_ = 0;
  lossTaken_ = false;
}

void DataAcquisitionModule::onFinish() {
  if (!settings_.trigger.sourceNode.empty()) {
    unsubscribeSignal(settings_.trigger.sourceNode, true);
  }
}

// ---- the loop ----

void DataAcquisitionModule::pre() {
  // A loss told to a thread that ended before it took it belongs to the connection before this thread's.
  takeToldLoss();
  // The worker is a child before the saver; it starts with the first frame that needs a spectrum.
  BasicCoreModule::pre();
  addChild(fftCalc_);
  moduleSave().addStart(*this);
}

void DataAcquisitionModule::run() {
  if (recordsFor_.empty()) {
    step();
    return;
  }
  try {
    if (const std::exception_ptr told = takeToldLoss()) {
      // What the stream brought before the loss is still to be read: a loss of its own that comes behind it is
      // the one raised.
      if (!isFinished()) {
        drainStream();
      }
      endRecordingOnLoss(told);
    }
    step();
  } catch (const Exception& e) {
    // A call that the module's stop ended is no loss of the recording.
    if (lossTaken_ || isStopRequested() || !isConnectionLoss(e)) {
      throw;
    }
    endRecordingOnLoss(std::current_exception());
  }
}

void DataAcquisitionModule::step() {
  handleExternalRequests();
  if (clearHistory) {
    output_->resizeNodeTree(0);
    clearHistory = false;
    clearHistoryParam_->set(int64_t{0});
  }
  if (isFinished()) {
    handleFinished();
  } else {
    doOneRunningIteration();
  }
  handleSavingAndDataTransfer();
}

// ---- the end of a recording on a loss ----

void DataAcquisitionModule::doConnectionLost(std::exception_ptr loss) {
  if (!recordsFor_.empty() && loss && isRunning() && !onModuleThread()) {
    // The module thread takes a copy of its own: the original stays with the threads that raise it.
    std::exception_ptr copy = ownCopy(loss);
    std::lock_guard lock(toldLossMutex_);
    if (!toldLoss_) {
      toldLoss_ = std::move(copy);
    }
    return;
  }
  BasicCoreModule::doConnectionLost(std::move(loss));
}

void DataAcquisitionModule::drainStream() {
  const auto until = std::chrono::steady_clock::now() + kDrainWait;
  while (std::chrono::steady_clock::now() < until && recordData(kStreamWait)) {
  }
}

std::exception_ptr DataAcquisitionModule::takeToldLoss() {
  std::lock_guard lock(toldLossMutex_);
  return std::exchange(toldLoss_, nullptr);
}

void DataAcquisitionModule::post() {
  // A stop that came before a step took the told loss: what was received is kept all the same, and the module
  // is lost with the words of it.
  if (const std::exception_ptr told = takeToldLoss()) {
    const std::optional<std::string> words = keepOnLoss();
    BasicCoreModule::doConnectionLost(words ? endOfRecording(told, *words) : told);
  }
  BasicCoreModule::post();
}

std::optional<std::string> DataAcquisitionModule::keepOnLoss() {
  if (lossTaken_) {
    return std::nullopt;
  }
  lossTaken_ = true;
  try {
    return keepWhatWasReceived();
  } catch (...) {
    detail::logExceptionNoexcept(Severity::warning, std::current_exception(),
                                 "Keeping what the recording received before its connection was lost", false);
    return std::nullopt;
  }
}

void DataAcquisitionModule::endRecordingOnLoss(const std::exception_ptr& loss) {
  const std::optional<std::string> words = keepOnLoss();
  if (!words) {
    std::rethrow_exception(loss);
  }
  // The loss reaches callers once the files hold what it says they do.
  awaitSavesOfTheEnd();
  std::rethrow_exception(endOfRecording(loss, *words));
}

void DataAcquisitionModule::awaitSavesOfTheEnd() {
  const auto until = std::chrono::steady_clock::now() + kEndSaveWait;
  while (moduleSave().background().numPendingRequests() != 0 && !isStopRequested() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::exception_ptr DataAcquisitionModule::endOfRecording(const std::exception_ptr& loss, const std::string& words) {
  const std::exception_ptr told = detail::lossWithWords(loss, words);
  detail::warnOfRecordingLoss(fmt::format("The recording of the {} ended on the loss of its connection to the data "
                                          "server: {}",
                                          recordsFor_, extractMessage(told)));
  return told;
}

std::optional<std::string> DataAcquisitionModule::keepWhatWasReceived() {
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::keepWhatWasReceived");
  const bool recording = !isFinished();
  if (recording) {
    const detail::FftHandOver toFft = [this](const detail::TriggerMetaDataPtr& frame, size_t limit) {
      fftCalc_->addRequest(frame, limit);
    };
    inputBuffer_->cutEveryPendingFrame(data_, demodInfos_, *readyQueue_, toFft);
    output_->outputData(*readyQueue_, inputBuffer_->newestCurrentTimeStamp());
    output_->finishPartialGrids();
  }
  if (!moduleSave().savesOnRead() || (!recording && !detail::holdsDataToSave(output_->nodeTree()))) {
    return std::nullopt;
  }
  savedUpTo_ = std::max(savedUpTo_, output_->newestFinishedTimestamp());
  const DeviceTypeSource device = [this] { return settings_.deviceType; };
  moduleSave().handleSaveOnRead(output_->nodeTree(), device);
  output_->resizeNodeTree(0);
  return detail::savedUpToWords(recordsFor_, savedUpTo_);
}

void DataAcquisitionModule::doOneRunningIteration() {
  // While the stream delivers, what it holds is taken at once. Once a poll found it empty, the next one waits
  // for the stream's next batch instead of the loop looking again every millisecond: a server sends its
  // batches some milliseconds apart, and the wake-ups between them cost more than the samples. The wait is
  // short, so handed-over requests are still served within it.
  const bool got = recordData(streamIdle_ ? kStreamWait : std::chrono::milliseconds(0));
  streamIdle_ = !got;
  if (inputBuffer_->newestCurrentTimeStamp() > 1 || settings_.deviceFamily == DeviceFamily::Nx4) {
    if (forceTriggerPending_.exchange(false)) {
      inputBuffer_->addManualTrigger();
    }
    inputBuffer_->addTriggers(data_.bufferSize, data_.minTimestampDelta);
    if (!recentlyTriggered_ && !inputBuffer_->triggerTimes().empty()) {
      recentlyTriggered_ = true;
      triggeredParam_->set(int64_t{1});
    }
    const detail::FftHandOver toFft = [this](const detail::TriggerMetaDataPtr& frame, size_t limit) {
      fftCalc_->addRequest(frame, limit);
      if (!fftCalc_->isRunning()) {
        fftCalc_->start();
      }
    };
    const bool processed = inputBuffer_->processTriggers(
        historyLength, output_->anyResultGenerated(), data_,
        [this](uint64_t ticks) { handleChangeInMinTimeStampDelta(ticks); }, demodInfos_, *readyQueue_, toFft);
    if (processed) {
      triggeredParam_->set(int64_t{recentlyTriggered_ ? 1 : 0});
      recentlyTriggered_ = false;
    }
  }
  if (!isOutputDataPaused()) {
    readyQueue_->dropOldTriggers(static_cast<uint64_t>(startTimeParam_->getInt()));
    setFinished(output_->outputData(*readyQueue_, inputBuffer_->newestCurrentTimeStamp()));
    lastChunkModified_ = output_->lastChunkModifiedTs();
    progress_ = output_->progress();
  }
}

namespace {

std::string valueTypeText(VXValueType_enum type) {
  switch (type) {
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
      return "DemodSample";
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
      return "DoubleDataTS";
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      return "IntegerDataTS";
    case VX_VALUE_TYPE_DEMOD_VECTOR:
      return "DemodVectorData";
    case VX_VALUE_TYPE_PID_VECTOR:
      return "PidVectorData";
    default:
      return std::to_string(static_cast<int>(type));
  }
}

// The last value of a setting's update: integers and doubles, each with or without timestamp.
template <typename T>
std::optional<double> lastValueOf(const VXEvent& event) {
  VxData<T> node(true);
  node.growBy(1);
  node.appendData(event);
  if (node.empty() || node.lastDataChunk().data.empty()) {
    return std::nullopt;
  }
  return static_cast<double>(node.lastDataChunk().data.back().value);
}

std::optional<double> lastSettingValue(const VxEventHolder& event) {
  switch (event.valueType()) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
      return lastValueOf<CoreDouble>(event.rawEvent());
    case VX_VALUE_TYPE_INTEGER_DATA:
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      return lastValueOf<CoreInteger>(event.rawEvent());
    default:
      return std::nullopt;
  }
}

}  // namespace

bool DataAcquisitionModule::recordData(std::chrono::milliseconds wait) {
  ClientSession& session = client();
  auto event = session.pollData(wait);
  if (!event || event->empty()) {
    return false;
  }
  CounterSet& counters = this->session().counterSet();
  const std::string type = triggerTypeToString(settings_.trigger.type);
  const std::string valueType = valueTypeText(event->valueType());
  counters.increment("polled_events_total", {{"triggerType", type}, {"valueType", valueType}});
  tracing::ScopedSpan span(kTracer, "DataAcquisitionModule::recordData");
  const std::string path = event->getPathLower();
  const bool internalNode = detail::isInternalDemodNode(path);
  const bool triggerNode = boost::algorithm::iequals(path, settings_.trigger.sourceNode);
  MetricLabelMap labels{{"trigger_node", triggerNode ? "true" : "false"},
                        {"regex_match", internalNode ? "true" : "false"}};
  auto& table = pathSubscriptions();
  const auto found = table.find(path);
  if (found != table.end()) {
    const PathSubscriptionInfo& info = found->second;
    labels["has_internals"] = info.hasInternals() ? "true" : "false";
    labels["has_externals"] = info.hasExternals() ? "true" : "false";
    if ((info.hasInternals() || info.hasExternals() || !internalNode) && !triggerNode) {
      labels["path"] = path;
    }
  } else {
    labels["subscriptions"] = "not_found";
    labels["path"] = path;
  }
  counters.increment("daq_subscription_stats_total", labels);
  const auto result = inputBuffer_->storePollData(*event, session, *eventAllocator_);
  if (result.duplicated) {
    counters.increment("duplicated_triggers_total", {{"triggerType", type},
                                                     {"valueType", valueType},
                                                     {"device_code", toString(settings_.deviceType)}});
  }
  if (result.sampleInterval && settings_.trigger.gridMode == static_cast<int32_t>(GridMode::exact) &&
      settings_.trigger.type == static_cast<uint64_t>(TriggerType::Burst)) {
    durationParam_->set(detail::calculateDuration(static_cast<uint64_t>(settings_.trigger.gridCols),
                                                  *result.sampleInterval, data_.timeBase));
  }
  const auto again = table.find(path);
  const bool internal = again != table.end() && handleInternalSubscription(*event, path, again->second);
  if (!result.stored && !internal) {
    logging::detail::ThrottledLogRecord(logging::detail::SeverityWithLocation(Severity::warning), 5)
        << "Received data for an unsubscribed node '" << path << "'.";
  }
  if (settings_.trigger.findLevel && result.trigger && result.trigger->foundLevels()) {
    levelParam_->setWithoutCallback(result.trigger->getLevel());
    hysteresisParam_->set(result.trigger->getHysteresis());
    findLevelParam_->set(int64_t{0});
  }
  return true;
}

bool DataAcquisitionModule::handleInternalSubscription(const VxEventHolder& event, const std::string& path,
                                                       const PathSubscriptionInfo& info) {
  if (!info.hasInternals()) {
    return false;
  }
  // The trigger node, and the trigger's low-pass values, serve the trigger search only.
  if (boost::algorithm::iequals(path, settings_.trigger.sourceNode) ||
      (!settings_.device.empty() &&
       boost::algorithm::iequals(path, Pather("device", settings_.device).expand("/$device$/trigger/lowpass")))) {
    return true;
  }
  const auto restarting = [&path] {
    LogRecord(Severity::debug) << "Received update for '" << path << "' - restarting.";
  };
  if (!detail::isInternalDemodNode(path)) {
    restarting();
    resetState();
    return true;
  }
  const auto demod = detail::demodIndexFromPath(path.substr(0, path.rfind('/')) + "/sample");
  if (!demod) {
    return true;
  }
  const std::string device = extractDeviceFromPath(path);
  std::vector<detail::DemodInfo>& infos = demodInfos_[device];
  const std::string leaf = path.substr(path.rfind('/') + 1);
  const std::optional<double> value = lastSettingValue(event);
  if (leaf == "rate") {
      restarting();
    if (*demod < infos.size() && (infos[*demod].subscribed || infos[*demod].controlled) && settings_.spectrumEnable &&
        value) {
      LogRecord(Severity::debug) << "Detected sampling rate change on subscribed demodulator " << path << ": "
                                 << *value << " Hz";
      if (significantDifference(*value, settings_.frequencySpan)) {
        {
          std::lock_guard lock(moduleMutex());
          settings_.frequencySpan = *value;
          frequencySpanParam_->setWithoutCallback(*value);
        }
        rateReportedBy_.emplace(device, *demod);
        try {
          resetState();
        } catch (...) {
          rateReportedBy_.reset();
          throw;
        }
        rateReportedBy_.reset();
      }
    }
    return true;
  }
  if (*demod >= infos.size() || !value) {
    return true;
  }
  if (leaf == "order") {
    infos[*demod].order = static_cast<uint64_t>(std::max(*value, 0.0));
  } else {
    infos[*demod].timeConstant = *value;
  }
  if ((settings_.spectrumEnable && settings_.spectrumAutoBandwidth) || anyFrequencyDomainSignal()) {
    restarting();
    resetState();
  }
  return true;
}

void DataAcquisitionModule::handleChangeInMinTimeStampDelta(uint64_t ticks) {
  data_.minTimestampDelta = ticks;
  if (settings_.trigger.gridMode == static_cast<int32_t>(GridMode::exact)) {
    const double duration =
        detail::calculateDuration(static_cast<uint64_t>(settings_.trigger.gridCols), ticks, data_.timeBase);
    LogRecord(Severity::status) << "Updating duration to " << duration << "s (sample interval in timestamp ticks: "
                                << ticks << ") to get samples on grid.";
    durationParam_->set(duration);
    fftCalc_->clearQueue();
    output_->clearCurrentChunk();
    onChangeDuration();
  }
}

void DataAcquisitionModule::handleFinished() {
  if (triggeredParam_->getInt() == 1) {
    recentlyTriggered_ = false;
    triggeredParam_->set(int64_t{0});
  }
  ClientSession* session = this->session().clientSession();
  const auto event = session != nullptr ? session->pollData(std::chrono::milliseconds(5)) : std::nullopt;
  if (!event || event->empty()) {
    steadySleep(std::chrono::milliseconds(20));
  }
}

void DataAcquisitionModule::handleSavingAndDataTransfer() {
  // Asked for only when a save is made: a copy of the device type in every loop costs an allocation.
  const DeviceTypeSource device = [this] { return settings_.deviceType; };
  CoreNodeTree& output = output_->nodeTree();
  moduleSave().handleSaving(output, device);
  if (!readRequested.load()) {
    return;
  }
  if (!recordsFor_.empty() && moduleSave().savesOnRead()) {
    savedUpTo_ = std::max(savedUpTo_, output_->newestFinishedTimestamp());
  }
  moduleSave().handleSaveOnRead(output, device);
  serveReadHandOver(output, transferData_, [this] {
    output_->retainUnfinishedLastChunks();
    if (isFinished()) {
      output_->resizeNodeTree(0);
    }
  });
}

void DataAcquisitionModule::readSpecifics(CoreNodeTree& tree) {
  try {
    awaitReadHandOver(tree, transferData_, readTimeout_, "data acquisition module");
  } catch (const VXAPIException&) {
    // A recording's thread inside a long call of its session (a probe of a stalled stream) holds what it
    // recorded for the next read: the read hands out nothing instead of ending the recording it serves.
    if (recordsFor_.empty() || !isRunning() || isStopRequested()) {
      throw;
    }
    LogRecord(Severity::debug) << "The recording of the " << recordsFor_ << " did not hand over its data within "
                               << readTimeout_.count() << " ms; the next read takes it.";
  }
}

void DataAcquisitionModule::doTrigger() {
  forceTriggerPending_ = true;
}

double DataAcquisitionModule::doProgress() const {
  return progress_.load();
}

bool DataAcquisitionModule::doTimestamp(uint64_t& timestamp) {
  return getTimeStampImpl(timestamp, lastChunkModified_.load());
}

}  // namespace oxmira
