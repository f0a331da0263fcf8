/*
 * Drives the scope module in passes: publish the status, poll node data, hand it to the processor
 * of its path, then update progress, save, and serve a waiting read. Both results_ and processors_
 * are keyed by node path and filled when a path's first data arrives. Parameters feed settings_,
 * and a change that matters to records under way calls restart; resetState then drops the
 * processors but keeps the results unless the history is to be cleared. Processing and reads take
 * turns on the module thread, so the two never touch results_ at the same time.
 */
#include "modules/scope/scope_module.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "errors/exception.h"
#include "modules/common/module_param_factory.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/scope/scope_averager.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"
#include "utils/pather.h"

namespace oxmira {

namespace scope_module {

// Used twice: as the timeout of the poll and as the sleep of a pass that got no data.
constexpr std::chrono::milliseconds kPollTimeout{20};

// The default name of saved scope data and the kind the HDF5 writer records.
constexpr const char* kSaveFileName = "scope";
constexpr const char* kSaveKind = "scope";

}  // namespace scope_module

ScopeModule::ScopeModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                         const std::string& directory, const std::string& sessionDirectory)
    : SavingCoreModule("scopeModule", carrier, std::move(session), directory, sessionDirectory, kJoinTimeout,
                       {scope_module::kSaveFileName, scope_module::kSaveKind}),
      timeTracker_(TimeTracker::makeShared()),
      readLock_("read", nullptr, OnTimeout::Withdraw) {
  // Runs in the constructor body because the parameters take pointers to fields of settings_,
  // which must exist by then.
  registerParameters();
}

ScopeModule::~ScopeModule() = default;

void ScopeModule::registerParameters() {
  ModuleParamFactory factory = paramFactory();
  using Self = ScopeModule;
  constexpr auto normal = ModuleParamTraits::Normal;
  constexpr auto reported = ModuleParamTraits::ReadOnly;
  const ParamLimits<int64_t> integers;
  const ParamLimits<double> reals;
  ScopeSettings& s = settings_;
  BasicCoreModule* base = this;
  // restart belongs to the base class, so it is passed together with base, while the handlers of
  // this class go with this.
  const auto restart = &BasicCoreModule::restart;

  // There is no handler here: a new history length does not restart the processing, so a record
  // being assembled goes on.
  factory.makeParam(historyLengthParam_, "historylength", &s.historyLength, integers, normal);
  factory.makeParam(clearHistoryParam_, "clearhistory", &s.clearHistory, this, &Self::onChangeClearHistory, integers,
                    normal);
  // Reported values have no field in settings_; publishStatus fills them from status_.
  factory.makeParam(recordsParam_, "records", int64_t{0}, integers, reported);
  factory.makeParam(errorParam_, "error", int64_t{0}, integers, reported);
  factory.makeParam(externalScalingParam_, "externalscaling", &s.externalScaling, base, restart, reals, normal);
  // Passed by value and not as a pointer into settings_: takeBoundedChoice checks the number first
  // and only then changes the field. The resampling mode, averaging method and FFT window work the
  // same way.
  factory.makeParam(modeParam_, "mode", int64_t{s.mode}, this, &Self::onChangeMode, integers, normal);
  factory.makeParam(lastReplaceParam_, "lastreplace", &s.lastReplace, base, restart, integers, normal);
  factory.makeParam(averagerWeightParam_, "averager/weight", &s.averagerWeight, this, &Self::onChangeAveragingWeight,
                    integers, normal);
  factory.makeParam(averagerRestartParam_, "averager/restart", &s.averagerRestart, base, restart, integers, normal);
  factory.makeParam(averagerResamplingModeParam_, "averager/resamplingmode", int64_t{s.averagerResamplingMode}, this,
                    &Self::onChangeAveragerResamplingMode, integers, normal);
  factory.makeParam(averagerMethodParam_, "averager/method", int64_t{s.averagerMethod}, this,
                    &Self::onChangeAveragingMethod, integers, normal);
  averagerWeightParam_->setApiCheck([this](int64_t) { checkWeightSet(); });
  factory.makeParam(averagerEnableParam_, "averager/enable", &s.averagerEnable, base, restart, integers, normal);
  factory.makeParam(averagerCountParam_, "averager/count", int64_t{0}, integers, reported);
  factory.makeParam(fftWindowParam_, "fft/window", int64_t{s.fftWindow}, this, &Self::onChangeFftWindow, integers,
                    normal);
  factory.makeParam(fftPowerCompensationParam_, "fft/powercompensation", &s.fftPowerCompensation, base, restart,
                    integers, normal);
  factory.makeParam(fftPowerParam_, "fft/power", &s.fftPower, base, restart, integers, normal);
  factory.makeParam(fftSpectralDensityParam_, "fft/spectraldensity", &s.fftSpectralDensity, base, restart, integers,
                    normal);
}

ClientSession* ScopeModule::client() const {
  return session().clientSession();
}

// ---- module operations ----

void ScopeModule::run() {
  // The processors start their timestamp timers from this tracker, so it is brought up to date
  // before any data is processed.
  timeTracker_->updateTime();
  handleExternalRequests();
  // Comes before the processing, so what this pass changes in status_ reaches the parameters in
  // the next one.
  publishStatus();
  std::unique_ptr<NodeData> data;
  if (ClientSession* session = client()) {
    PollNodeData poll(SubscriptionGroupId(1), scope_module::kPollTimeout);
    session->execute(poll);
    data = poll.result();
  }
  if (!data) {
    // Also covers a module without a client session, where no poll waits and the thread would
    // otherwise spin.
    std::this_thread::sleep_for(scope_module::kPollTimeout);
  } else if (!isFinished()) {
    processNodeData(*data);
  }
  updateProgress();
  // Saving and reads go on after finish, when polled data is dropped.
  moduleSave().handleSaving(results_, [type = deviceType_] { return type; });
  readLock_.serve([this](ObserverPtr<CoreNodeTree>& tree) { transferDataTo(tree); });
}

void ScopeModule::publishStatus() {
  if (status_.records.takeChange()) {
    recordsParam_->set(static_cast<int64_t>(status_.records.value));
  }
  if (status_.error.takeChange()) {
    errorParam_->forceSet(static_cast<int64_t>(status_.error.value));
  }
  if (status_.averagerCount.takeChange()) {
    averagerCountParam_->set(static_cast<int64_t>(status_.averagerCount.value));
  }
}

bool ScopeModule::doTimestamp(uint64_t& timestamp) {
  return getTimeStampImpl(timestamp, resultTimestamp_.load());
}

void ScopeModule::processNodeData(NodeData& data) {
  const std::string& path = data.path();
  const std::shared_ptr<ScopeNode> target = findTargetNode(path);
  if (!target) {
    return;
  }
  // 0 stands in for the missing timestamp of an empty node, so that the comparison after
  // processing can tell whether a newer record time came in.
  const uint64_t before = target->empty() ? 0 : target->latestTimestamp();
  NodeDataProcessor& processor = findNodeDataProcessor(path, target);
  if (!processor.process(data)) {
    return;
  }
  // The restart request ends only once data was processed; when process returns false, the flag
  // stays set for later data.
  averagerRestartParam_->set(int64_t{0});
  if (!target->empty() && target->latestTimestamp() != before) {
    resultTimestamp_ = target->latestTimestamp();
  }
}

std::shared_ptr<ScopeNode> ScopeModule::findTargetNode(const std::string& path) {
  auto found = results_.find(path);
  if (found == results_.end()) {
    auto node = std::make_shared<ScopeNode>(true);
    ClientSession* session = client();
    node->setTimeBase(session != nullptr ? session->getTimeBase(path) : 0.0);
    node->setChunked(true);
    node->setName(path);
    found = results_.insert(path, node).first;
  }
  // Null when the path holds a node of another type; processNodeData then drops the data.
  return std::dynamic_pointer_cast<ScopeNode>(found->second);
}

// A processor is made when data arrives for a path that has none, which is also the case after
// resetState. Assembling thus starts afresh while the target node keeps its records.
NodeDataProcessor& ScopeModule::findNodeDataProcessor(const std::string& path,
                                                      const std::shared_ptr<ScopeNode>& target) {
  auto found = processors_.find(path);
  if (found == processors_.end()) {
    ClientSession* session = client();
    const ScopeProcessorContext context{settings_, status_, target, chunkNameGenerator(), timeTracker_};
    // Without a client session there is no level to ask for, and level 6 is assumed.
    const VXAPIVersion_enum apiLevel = session != nullptr ? session->apiLevel() : VX_API_LEVEL6;
    found = processors_
                .emplace(path, std::make_unique<NodeDataProcessor>(context, approximateTimestamps_, apiLevel,
                                                                   target->timeBase()))
                .first;
  }
  return *found->second;
}

// Progress is the mean over the nodes, but the record count is the highest one: nodes at 1.0 and
// 0.5 with 3 and 5 records give 0.75 and 5.
void ScopeModule::updateProgress() {
  double sum = 0;
  uint64_t records = 0;
  for (const auto& [path, processor] : processors_) {
    sum += processor->progress();
    records = std::max(records, processor->numRecords());
  }
  // With no processors, as right after resetState, the division would be 0 by 0.
  progress_ = processors_.empty() ? 0.0 : sum / static_cast<double>(processors_.size());
  status_.records.set(records);
}

// ---- reads ----

void ScopeModule::readSpecifics(CoreNodeTree& tree) {
  // Only a pointer to the caller's tree goes through the slot. The module thread fills that tree
  // when run serves the slot, so the tree must stay alive until then.
  execLocked(readLock_, ObserverPtr<CoreNodeTree>(&tree));
}

void ScopeModule::transferDataTo(ObserverPtr<CoreNodeTree> tree) {
  handOverResults(results_, *tree, deviceType_, settings_.lastReplace);
}

// ---- subscriptions and state ----

std::optional<std::shared_ptr<ModuleSigInfo>> ScopeModule::subscribeDetail(const PathSignalPair& signal,
                                                                            bool internal) {
  ClientSession* session = client();
  // At API level 1 and below, the device's status time is subscribed along with the signal, and
  // its present value is kept per device for the approximate timestamps.
  if (!internal && session != nullptr && session->apiLevel() <= VX_API_LEVEL1) {
    const std::string device = extractDeviceFromPath(signal.path());
    deviceType_ = deviceType(device);
    const std::string timePath = Pather("device", device).expand("/$device$/status/time");
    // Marked as internal, which keeps this subscription out of the branch it is made in.
    subscribeSignal(timePath, true);
    approximateTimestamps_[device] = static_cast<uint64_t>(session->getInt(NodePath(timePath)));
  }
  return BasicCoreModule::subscribeDetail(signal, internal);
}

void ScopeModule::resetState() {
  // Only the processors go. The nodes stay in results_, at most emptied, so their names and time
  // bases need not be set again.
  processors_.clear();
  if (settings_.clearHistory) {
    for (const auto& [path, node] : results_) {
      node->resize(0);
    }
    settings_.clearHistory = false;
  }
  progress_ = 0;
}

// ---- change handlers ----

void ScopeModule::onChangeClearHistory() {
  if (settings_.clearHistory) {
    // The restart has to come before the parameter goes back to 0, because resetState empties the
    // nodes only while the flag is set.
    restart();
    // After finish the restart does not run: nothing is removed, and nothing later either.
    clearHistoryParam_->set(int64_t{0});
  }
}

void ScopeModule::takeBoundedChoice(ModuleParamInt& param, int32_t& field, uint32_t bound) {
  const int64_t value = param.getInt();
  // The first test refuses negative numbers too, as -1 becomes 4294967295. The second catches
  // values that only fit after losing their upper bits: 4294967297 becomes 1, which is within the
  // bound but not equal to the value.
  if (static_cast<uint32_t>(value) > bound || value != static_cast<int64_t>(static_cast<uint32_t>(value))) {
    // Set without the callback, since the handler has nothing to do for a value that is already in
    // force.
    param.setWithoutCallback(int64_t{field});
    return;
  }
  // Setting the present value again restarts nothing, so records under way are kept.
  if (static_cast<int32_t>(value) != field) {
    field = static_cast<int32_t>(value);
    restart();
  }
}

void ScopeModule::onChangeMode() {
  takeBoundedChoice(*modeParam_, settings_.mode, 3);
}

void ScopeModule::onChangeAveragerResamplingMode() {
  takeBoundedChoice(*averagerResamplingModeParam_, settings_.averagerResamplingMode, 1);
}

void ScopeModule::onChangeAveragingMethod() {
  takeBoundedChoice(*averagerMethodParam_, settings_.averagerMethod, 1);
}

void ScopeModule::onChangeFftWindow() {
  takeBoundedChoice(*fftWindowParam_, settings_.fftWindow, 18);
}

// Under the uniform method the weight does not enter the average, so a change needs no restart.
void ScopeModule::onChangeAveragingWeight() {
  // A weight for another method was refused by its set (checkWeightSet).
  if (settings_.averagerMethod == static_cast<int32_t>(AveragingMethod::exponential)) {
    restart();
  }
}

void ScopeModule::checkWeightSet() {
  // A method set just before the weight may still be queued. Asking for the requested value lets a
  // caller switch to exponential and set the weight straight after, without waiting for the module
  // thread.
  int64_t method = requestedValue(*averagerMethodParam_);
  if (method != static_cast<int64_t>(AveragingMethod::exponential) &&
      method != static_cast<int64_t>(AveragingMethod::uniform)) {
    // A method the module does not take leaves the one in force.
    std::lock_guard lock(valueMutex());
    // The lock is needed because this runs on the caller's thread while the module thread may be
    // changing the parameter.
    method = averagerMethodParam_->getInt();
  }
  if (method == static_cast<int64_t>(AveragingMethod::exponential)) {
    return;
  }
  throwWithLocation(VXAPIException(fmt::format(
      "Setting the \"{}\" node has no effect when using the {} averaging method. First, change the averaging "
      "method to {} by setting the node \"{}\" to {}, then adjust the weight before enabling the averaging "
      "process.",
      averagerWeightParam_->localPath(), toString(static_cast<AveragingMethod>(method)),
      toString(AveragingMethod::exponential), averagerMethodParam_->localPath(), 0)));
}

}  // namespace oxmira
