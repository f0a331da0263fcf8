#include "modules/timeline/timeline_module_sequence.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "device/types/device_option.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_param.h"
#include "modules/common/module_session.h"
#include "modules/timeline/group_subscription.h"
#include "modules/timeline/timeline_nodes.h"
#include "session/client_session.h"
#include "timeline/timeline-device/awg_sampling_constants.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/timeline.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/string_utils.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

// The fixed part of a timestamped byte array ahead of its bytes.
constexpr size_t kByteArrayTsHead = offsetof(VXByteArrayTS, bytes);

}  // namespace

TimelineModuleSequence::TimelineModuleSequence(ModuleParamFactory& factory, ModuleSession& session,
                                               DeviceAccessInterface& deviceAccess, TimelineTimeouts timeouts)
    : session_(session), deviceAccess_(deviceAccess), sequenceNode_(session), timeouts_(timeouts) {
  const ModuleNode<std::string>& source = TimelineNodes::sourceString;
  sourceStringParam_ = ModuleParamBuilder<ModuleParamString>(factory, source.path, source.defaultValue)
                           .limits(source.limits)
                           .traits(source.traits)
                           .bindReference(sourceString_)
                           .callback([this] { onUploadSourceString(); })
                           .makeAndRegister();
  sourceSchemaParam_ = ModuleParamBuilder<ModuleParamString>(factory, TimelineNodes::sourceSchemaPath,
                                                             TimelineNodes::sourceSchema())
                           .traits(ModuleParamTraits::ReadOnly)
                           .makeAndRegister();
  statusStringParam_ = ModuleParamBuilder<ModuleParamString>(factory, TimelineNodes::statusStringPath, std::string())
                           .traits(ModuleParamTraits::ReadOnly)
                           .makeAndRegister();
  legacySourceSchemaParam_ =
      ModuleParamBuilder<ModuleParamString>(factory, TimelineNodes::legacySourceSchemaPath,
                                            TimelineNodes::legacySourceSchema())
          .traits(ModuleParamTraits::ReadOnly)
          .makeAndRegister();
  legacySourceSchemaParam_->unsubscribe();
}

TimelineModuleSequence::~TimelineModuleSequence() = default;

void TimelineModuleSequence::createInternalModules(ModuleFactory* factory, ExceptionCarrier& carrier,
                                                   const std::string& directory,
                                                   const std::string& sessionDirectory) {
  awgSession_ = cloneSession(session_);
  DefaultModuleFactory table;
  ModuleFactory& maker = factory != nullptr ? *factory : table;
  awgModule_ = maker.makeModule(CoreModuleType::AwgModule, carrier, awgSession_, directory, sessionDirectory);
  awgModule_->set(moduleParamPath(*awgModule_, "sequencertype"), int64_t{0});
}

void TimelineModuleSequence::addStartInternalModules(Runnable& parent) {
  parent.addStartChild(awgModule_);
}

void TimelineModuleSequence::onChangeDevice(const std::string& serial, const DeviceType& deviceType) {
  if (runner_) {
    runner_->stop();
  }
  sequenceNode_.unsubscribe();
  sequenceNode_.setPath(NodePath(makeAbsolutePath(serial, kSequenceNode)).string());
  if (listenerMode_) {
    sequenceNode_.subscribe();
  }
  awgModule_->set(moduleParamPath(*awgModule_, "device"), serial);
  auto timing = std::make_unique<Timing>(getAwgSamplingConstants(deviceType.family()));
  auto timeline = std::make_unique<Timeline>(deviceType.hasOption(DeviceOption::Awg), std::move(timing));
  runner_ = std::make_unique<ExperimentRunner>(*awgModule_, std::move(timeline), timeouts_);
}

void TimelineModuleSequence::onChangeListenerMode(bool listener) {
  listenerMode_ = listener;
  if (!listener) {
    sequenceNode_.unsubscribe();
    return;
  }
  if (runner_) {
    runner_->stop();
  }
  sequenceNode_.subscribe();
}

void TimelineModuleSequence::checkRunner() const {
  if (!runner_) {
    throwWithLocation(VXAPIException("The device node must be set first."));
  }
}

void TimelineModuleSequence::onUploadSourceString() {
  try {
    statusStringParam_->set(std::string());
    checkRunner();
    readDocument(sourceString_);
  } catch (const std::exception& error) {
    throwWithLocation(
        VXAPIException(fmt::format("Error while parsing or uploading a source string: {}", error.what())));
  }
}

void TimelineModuleSequence::readDocument(const std::string& text) {
  statusStringParam_->set(std::string());
  runner_->readJson(text, &deviceAccess_);
  // Told as the module's other adjustments of a set are (in the log, or on the standard error stream while
  // logging is off); the status shows those of this document.
  const std::vector<std::string> warnings = runner_->getWarnings();
  for (const std::string& warning : warnings) warnParameterChange(warning);
  statusStringParam_->set(fmt::format("{}", fmt::join(warnings, "\n")));
}

uint64_t TimelineModuleSequence::awgIndex() const {
  return static_cast<uint64_t>(awgModule_->getInt(moduleParamPath(*awgModule_, "index")));
}

const timelinelib::ir::Sequence* TimelineModuleSequence::getIrSequence() const {
  return runner_ ? runner_->getIrSequence() : nullptr;
}

std::optional<timelinelib::daq::DeviceConfig::Demod> TimelineModuleSequence::getDemodConfig(
    uint32_t index) const {
  return runner_ ? runner_->getDemodConfig(index) : std::nullopt;
}

std::optional<timelinelib::daq::DeviceConfig::Pid> TimelineModuleSequence::getPidConfig(
    uint32_t index) const {
  return runner_ ? runner_->getPidConfig(index) : std::nullopt;
}

const TimelineInterface::MeasurementTiming& TimelineModuleSequence::getMeasurementTiming() const {
  static const TimelineInterface::MeasurementTiming none;
  return runner_ ? runner_->getMeasurementTiming() : none;
}

namespace {

// Finishes the AWG module when `start` is left, whichever way. Never throws: a finish that fails (its
// time-out included) is logged, and the experiment's own error, if any, goes on.
class AwgFinishGuard {
 public:
  explicit AwgFinishGuard(CoreModule& module) : module_(module) {}
  AwgFinishGuard(const AwgFinishGuard&) = delete;
  AwgFinishGuard& operator=(const AwgFinishGuard&) = delete;
  ~AwgFinishGuard() noexcept {
    try {
      module_.finish();
    } catch (const std::exception& error) {
      LogRecord(Severity::warning) << "Finishing the AWG module failed: " << error.what();
    } catch (...) {
      LogRecord(Severity::warning) << "Finishing the AWG module failed.";
    }
  }

 private:
  CoreModule& module_;
};

}  // namespace

void TimelineModuleSequence::start(bool endless) {
  checkRunner();
  if (!sourceString_.empty()) {
    deviceAccess_.set(kSequenceNode, std::vector<unsigned char>(sourceString_.begin(), sourceString_.end()));
  }
  AwgFinishGuard guard(*awgModule_);
  awgModule_->execute();
  runner_->compileTarv();
  runner_->waitForCompilation();
  runner_->waitForElfUpload();
  runner_->setNodesOnDevice(deviceAccess_);
  deviceAccess_.set(fmt::format("/raw/awgs/{}/single", awgIndex()), endless ? 0LL : 1LL);
  runner_->start();
}

std::string peerSequenceText(const VxEventHolder& event, const std::string& sequenceNodePath) {
  const std::string path = event.getPathLower();
  const VXValueType_enum type = event.valueType();
  if (type != VX_VALUE_TYPE_BYTE_ARRAY_TS || path != sequenceNodePath ||
      event.payloadSize() < kByteArrayTsHead) {
    throwWithLocation(VXAPIException(fmt::format("Unexpected event from pollData. path: {} value type: {}.",
                                                 path, static_cast<int>(type))));
  }
  const auto view = VxEventView<const VXByteArrayTS>::createView(event.rawEvent());
  return std::string(fromRawByteArray(view.bytes));
}

void TimelineModuleSequence::stop() {
  if (runner_) {
    runner_->stop();
  }
}

bool TimelineModuleSequence::isRunning() const {
  return runner_ && runner_->isExperimentRunning(deviceAccess_);
}

bool TimelineModuleSequence::pollPeerSequence() {
  if (!runner_ || !sequenceNode_.subscribed()) {
    return false;
  }
  std::optional<VxEventHolder> event = sequenceNode_.poll(timeouts_.peerPoll);
  if (!event || event->empty()) {
    return false;
  }
  readDocument(peerSequenceText(*event, sequenceNode_.path()));
  return true;
}

}  // namespace oxmira
