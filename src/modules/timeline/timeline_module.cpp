/*
 * Runs a timeline experiment as a small state machine and leaves the work to the signal output,
 * sequence and acquisition parts. `resetState` requests a start, the next `run` prepares and
 * starts the experiment, and later passes check it until sequencer and acquisition are both done.
 * `experimentState_` carries this from step to step. Parameter callbacks pass changes of device,
 * mode and endless on to the parts concerned.
 */
#include "modules/timeline/timeline_module.h"

#include <thread>

#include <fmt/format.h>

#include "errors/exception.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/timeline/device_access.h"
#include "modules/timeline/group_subscription.h"
#include "modules/timeline/timeline_module_daq.h"
#include "modules/timeline/timeline_module_sequence.h"
#include "modules/timeline/timeline_module_sigout.h"
#include "modules/timeline/timeline_nodes.h"
#include "session/client_session.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace {

// Slept before each check of a running experiment; with the pause below, a pass that finds it
// still running takes at least 110 ms.
constexpr auto kCheckPause = std::chrono::milliseconds(100);
constexpr auto kStillRunningPause = std::chrono::milliseconds(10);

// Replaces any error of the system's family or the standard library by "<context>: <reason>".
template <typename F>
void withContext(const char* context, F&& step) {
  // The original exception type is lost: callers see a `VXAPIException` whose text starts with the
  // context.
  try {
    step();
  } catch (const std::exception& error) {
    throwWithLocation(VXAPIException(fmt::format("{}: {}", context, error.what())));
  }
}

std::shared_ptr<ModuleParamInt> makeOwnIntParam(ModuleParamFactory& factory, const ModuleNode<int64_t>& node,
                                                std::function<void()> callback) {
  ModuleParamBuilder<ModuleParamInt> builder(factory, node.path, node.defaultValue);
  builder.limits(node.limits).traits(node.traits);
  // An empty callback is left out, as for the history length, which is read when the acquisition
  // is armed.
  if (callback) {
    builder.callback(std::move(callback));
  }
  return builder.makeAndRegister();
}

}  // namespace

TimelineModule::TimelineModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                               const std::string& directory, const std::string& sessionDirectory,
                               ModuleFactory* factory, std::chrono::milliseconds joinTimeout,
                               TimelineTimeouts timeouts)
    : SavingCoreModule(kModuleName, carrier, session, directory, sessionDirectory, joinTimeout,
                       {.fileName = "timeline", .kind = kModuleName, .savesAtRead = true}),
      deviceAccess_(std::make_unique<DeviceAccess>(*session)),
      carrier_(carrier),
      factory_(factory),
      directoryArg_(directory),
      sessionDirectoryArg_(sessionDirectory),
      timeouts_(timeouts) {
  ModuleParamFactory params = paramFactory();
  // The parameter is bound to `device_`, so `onChangeDevice` finds the new serial there.
  deviceParam_ = ModuleParamBuilder<ModuleParamString>(params, "device", std::string())
                     .bindReference(device_)
                     .callback([this] { onChangeDevice(); })
                     .makeAndRegister();
  clearHistory_ = makeOwnIntParam(params, TimelineNodes::clearHistory, [this] { onChangeClearHistory(); });
  historyLength_ = makeOwnIntParam(params, TimelineNodes::historyLength, nullptr);
  mode_ = makeOwnIntParam(params, TimelineNodes::mode, [this] { onChangeListenerMode(); });
  endless_ = makeOwnIntParam(params, TimelineNodes::endless, [this] { onChangeEndless(); });
  sigout_ = std::make_unique<TimelineModuleSigout>(params, *deviceAccess_);
  // Must exist before `daq_`, which is given a reference to it.
  sequence_ = std::make_unique<TimelineModuleSequence>(params, *session, *deviceAccess_, timeouts_);
  daq_ = std::make_unique<TimelineModuleDaq>(params, *session, *deviceAccess_, *sequence_, timeouts_);
  // Comes last because the checks use `deviceParam_` and `sigout_`.
  registerSetChecks();
}

TimelineModule::~TimelineModule() = default;

void TimelineModule::registerSetChecks() {
  checkDeviceSets(*deviceParam_, DeviceSetRule{false, false, "Error while setting the device: Ill-formed device serial: {}"});
  dynamic_cast<ModuleParamString&>(*params().at("/" + std::string(TimelineNodes::sourceString.path)))
      .setApiCheck([this](const std::string& text) {
        // An empty source string is accepted without a device, so the text can always be cleared.
        if (!text.empty() && requestedValue(*deviceParam_).empty()) {
          throwWithLocation(VXAPIException(
              "Error while parsing or uploading a source string: The device node must be set first."));
        }
      });
  // Without a device an instrument has no AWG option.
  sigout_->checkSets([this]() -> std::optional<DeviceType> {
    // Judges by the requested device, not by `deviceType_`, which changes only once
    // `onChangeDevice` has run.
    const std::string device = requestedValue(*deviceParam_);
    return device.empty() ? std::optional(DeviceType()) : session().deviceTypeForCaller(device);
  });
}

void TimelineModule::start() {
  // The internal AWG module is made (and runs) from the first start on: a module built and not started (to
  // read its parameter table) makes none and reaches no server.
  if (sequence_->awgModule() == nullptr) {
    sequence_->createInternalModules(factory_, carrier_, directoryArg_, sessionDirectoryArg_);
  }
  // The base starts last, so the AWG module is in place before this module runs.
  SavingCoreModule::start();
}

bool TimelineModule::isListenerMode() const {
  return mode_->getInt() == 1;
}

void TimelineModule::armDataAcquisition(bool withSequence) {
  daq_->arm(historyLength_->getInt(), endless_->getInt() != 0, withSequence);
}

void TimelineModule::onChangeDevice() {
  withContext("Error while setting the device", [this] {
    try {
      // Checks the serial first: an ill-formed one throws before the type is looked up or any part
      // hears of the change.
      deviceAccess_->setDevice(device_);
      deviceType_ = session().getDeviceType(device_);
      sigout_->onChangeDevice(deviceType_);
      sequence_->onChangeDevice(device_, deviceType_);
      daq_->onChangeDevice(device_, deviceType_);
    } catch (...) {
      // After any failure the module counts as having no device. The callback is bypassed because
      // it would run this method again with an empty serial, which is ill-formed and would throw
      // once more.
      deviceParam_->setWithoutCallback(std::string());
      device_.clear();
      throw;
    }
  });
}

void TimelineModule::onChangeClearHistory() {
  // Works like a push button: only 1 clears, and the value returns to 0 once the history is
  // cleared.
  if (clearHistory_->getInt() != 1) {
    return;
  }
  daq_->onClearHistory();
  clearHistory_->setWithoutCallback(int64_t{0});
}

void TimelineModule::onChangeListenerMode() {
  const bool listener = isListenerMode();
  sequence_->onChangeListenerMode(listener);
  daq_->onChangeListenerMode(listener);
}

void TimelineModule::onChangeEndless() {
  // Reaches the acquisition at once; the sequence is handed the value when it is started.
  daq_->onChangeEndless(endless_->getInt() != 0);
}

void TimelineModule::pre() {
  BasicCoreModule::pre();
  sequence_->addStartInternalModules(*this);
  moduleSave().addStart(*this);
}

void TimelineModule::resetState() {
  // Runs inside the module's section: the acquisition modules are made and armed by the next step, outside
  // it. What the timeline makes impossible to arm is refused here, to the caller of the execute.
  if (device_.empty()) {
    return;
  }
  // Checked before the state changes, so a refusal requests no start.
  withContext("Error while starting the experiment", [this] { daq_->checkArm(!isListenerMode()); });
  experimentState_ = ExperimentState::StartRequested;
}

void TimelineModule::prepareAcquisition() {
  // The acquisition modules have to exist before they can be armed.
  daq_->addStartInternalModules(factory_, carrier_, directoryArg_, sessionDirectoryArg_, *this);
  armDataAcquisition(!isListenerMode());
}

void TimelineModule::run() {
  handleExternalRequests();
  // Read after the external requests, so that a start requested by one of them is acted on in this
  // same pass.
  const ExperimentState state = experimentState_.load();
  if (isFinished() || state == ExperimentState::Idle) {
    pauseIdle();
    return;
  }
  if (state == ExperimentState::StartRequested) {
    withContext("Error while starting the experiment", [this] { prepareAcquisition(); });
    // Preparing comes first so that the acquisition is already armed when the sequencer begins to
    // play. The pass then goes straight on to the first check.
    startExperiment();
  }
  waitForExperiment();
}

void TimelineModule::startExperiment() {
  // A listener starts nothing itself and only goes to `Running`; its sequence comes from a peer.
  if (!isListenerMode()) {
    withContext("Error while starting the experiment", [this] {
      // The outputs are set before the sequence starts to play on them.
      sigout_->applyToDevice(sequence_->awgIndex());
      sequence_->start(endless_->getInt() != 0);
    });
  }
  experimentState_ = ExperimentState::Running;
}

// Makes a single check and returns, so that `run` can handle external requests between checks.
void TimelineModule::waitForExperiment() {
  // A `return` in the lambda leaves only the lambda, so the result is carried out through this
  // flag.
  bool over = false;
  withContext("Error while the experiment is running", [this, &over] {
    if (isListenerMode()) {
      // A new sequence from the peer arms the acquisition again, this time with the sequence.
      if (sequence_->pollPeerSequence()) {
        armDataAcquisition(true);
      }
      if (!daq_->waitReady()) {
        return;
      }
    }
    std::this_thread::sleep_for(kCheckPause);
    // The sequencer is asked first, at every check: a sequencer that fails produces none of the data the
    // acquisition waits for, so its error ends the experiment even while an acquisition module still waits.
    const bool sequencerRunning = sequence_->isRunning();
    // The experiment is over only when neither is running; while the sequencer runs, the
    // acquisition is not asked.
    if (sequencerRunning || daq_->isRunning()) {
      std::this_thread::sleep_for(kStillRunningPause);
      return;
    }
    over = true;
  });
  if (over) {
    // Either of these two is enough to make `run` idle.
    setFinished(true);
    experimentState_ = ExperimentState::Idle;
  }
}

void TimelineModule::onFinish() {
  // The sequencer stops first, so the acquisition is not closed while data is still being
  // produced.
  sequence_->stop();
  daq_->stop();
}

double TimelineModule::doProgress() const {
  return daq_->progress();
}

std::vector<CoreModule*> TimelineModule::innerModules() {
  std::vector<CoreModule*> inner;
  // Null until the first start, hence the test. The pointers returned are not owned by the caller.
  if (CoreModule* awg = sequence_->awgModule()) {
    inner.push_back(awg);
  }
  for (const auto& module : daq_->modules()) {
    inner.push_back(module.get());
  }
  return inner;
}

std::optional<std::shared_ptr<ModuleSigInfo>> TimelineModule::subscribeDetail(const PathSignalPair& signal,
                                                                              bool internal) {
  // The acquisition comes first: if it throws, the base class does not record the subscription.
  daq_->subscribe(signal);
  return BasicCoreModule::subscribeDetail(signal, internal);
}

void TimelineModule::unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>&,
                                       bool) {
  daq_->unsubscribe(signal);
}

void TimelineModule::readSpecifics(CoreNodeTree& tree) {
  // Fills the tree before the save steps below work on it.
  daq_->readSpecifics(tree);
  // One copy of the type serves both save steps.
  const DeviceType type = deviceType_;
  moduleSave().handleSaving(tree, [type] { return type; });
  moduleSave().handleSaveOnRead(tree, [type] { return type; });
}

}  // namespace oxmira
