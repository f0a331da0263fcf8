// One iteration of the recorder's loop: poll one event, append it to its input node, search it for trigger
// events, queue forced and continuous-grid events, process the window when its time is up, then serve saving
// and a waiting reader.

#include <thread>
#include <type_traits>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_save.h"
#include "modules/common/module_session.h"
#include "modules/common/software_triggers.h"
#include "modules/recorder/recorder_module.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scope_wave.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "utils/path/path_patterns.h"
#include "utils/pather.h"
#include "utils/regex.h"
#include "utils/time.h"

namespace oxmira {

namespace detail::recorder_loop {

using std::chrono::milliseconds;

constexpr milliseconds kRunningPoll{500};
constexpr milliseconds kFinishedPoll{5};
constexpr size_t kMaxPendingGridFrames = 10000;

template <template <class> class Kind, class T>
std::shared_ptr<vxTrigger> made(double timeBase, const TriggerSetting& setting) {
  return std::make_shared<Kind<T>>(timeBase, setting);
}

// The triggers over sample records: the level kinds for every record, the bit kinds where the record has
// bits (not the auxiliary inputs'); a plain `vxTrigger` for any other type.
template <class T>
std::shared_ptr<vxTrigger> sampleTrigger(uint64_t type, double timeBase, const TriggerSetting& setting) {
  constexpr bool hasBits = !std::is_same_v<T, CoreAuxInSample>;
  switch (type) {
    case 1:
      return made<vxAnalogTrigger, T>(timeBase, setting);
    case 2:
      if constexpr (hasBits) {
        return made<vxDigitalTrigger, T>(timeBase, setting);
      }
      break;
    case 3:
      return made<vxPulseTrigger, T>(timeBase, setting);
    case 4:
      return made<vxTrackingEdgeTrigger, T>(timeBase, setting);
    case 6:
      if constexpr (hasBits) {
        return made<vxHWTrigger, T>(timeBase, setting);
      }
      break;
    case 7:
      return made<vxTrackingPulseTrigger, T>(timeBase, setting);
    default:
      break;
  }
  return std::make_shared<vxTrigger>(timeBase, setting);
}

}  // namespace detail::recorder_loop

namespace detail {

std::shared_ptr<vxTrigger> recorderTriggerFor(VXValueType_enum valueType, double timeBase,
                                              const TriggerSetting& setting) {
  using recorder_loop::made;
  using recorder_loop::sampleTrigger;
  const uint64_t type = setting.type;
  const auto plain = [&] { return std::make_shared<vxTrigger>(timeBase, setting); };
  switch (valueType) {
    case VX_VALUE_TYPE_DOUBLE_DATA:
    case VX_VALUE_TYPE_DOUBLE_DATA_TS:
      return type == 1   ? made<vxAnalogTrigger, double>(timeBase, setting)
             : type == 5 ? made<vxChangeTrigger, double>(timeBase, setting)
                         : plain();
    case VX_VALUE_TYPE_INTEGER_DATA:
    case VX_VALUE_TYPE_INTEGER_DATA_TS:
      return type == 1   ? made<vxAnalogTrigger, long long>(timeBase, setting)
             : type == 5 ? made<vxChangeTrigger, long long>(timeBase, setting)
                         : plain();
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
      return sampleTrigger<CoreDemodSample>(type, timeBase, setting);
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return sampleTrigger<CoreImpedanceSample>(type, timeBase, setting);
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD:
    case VX_VALUE_TYPE_SCOPE_WAVE:
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
      return type == 1 ? made<vxAnalogTrigger, CoreScopeWave>(timeBase, setting) : plain();
    case VX_VALUE_TYPE_AUXIN_SAMPLE:
      return sampleTrigger<CoreAuxInSample>(type, timeBase, setting);
    case VX_VALUE_TYPE_DIO_SAMPLE:
      return type == 2 ? made<vxDigitalTrigger, CoreDioSample>(timeBase, setting) : plain();
    case VX_VALUE_TYPE_PWA_WAVE:
      return type == 1 ? made<vxAnalogTrigger, CorePwaWave>(timeBase, setting) : plain();
    case VX_VALUE_TYPE_CNT_SAMPLE:
      return type == 6   ? made<vxHWTrigger, CoreCounterSample>(timeBase, setting)
             : type == 8 ? made<vxEventCountTrigger, CoreCounterSample>(timeBase, setting)
                         : plain();
    case VX_VALUE_TYPE_BYTE_ARRAY:
    case VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
    case VX_VALUE_TYPE_BYTE_ARRAY_TS:
    case VX_VALUE_TYPE_TREE_CHANGE_DATA:
    case VX_VALUE_TYPE_ASYNC_REPLY:
    case VX_VALUE_TYPE_VECTOR_DATA:
      return plain();
    case VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA:
      throwWithLocation(
          VXAPIException("VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA not supported by Recorder Module."));
    default:
      throwWithLocation(Exception("Unknown event type."));
  }
}

}  // namespace detail

namespace rl = detail::recorder_loop;

void RecorderModule::run() {
  try {
    step();
  } catch (...) {
    // The thread ends on this error: the echo ends with it, and nothing it meets later is told.
    echo_.end();
    throw;
  }
}

void RecorderModule::post() {
  echo_.end();
  SavingCoreModule::post();
}

void RecorderModule::step() {
  handleExternalRequests();
  // A failed echo is the module's failure, raised here so that it reaches the callers.
  echo_.rethrowFailure();
  if (std::exchange(echoPending_, false) && !device_.empty()) {
    echo_.request(client(), device_);
  }
  clearHistoryIfAsked();
  if (isFinished()) {
    drainWhileFinished();
  } else {
    std::optional<VxEventHolder> event = samples_.poll(client(), *allocator_, rl::kRunningPoll);
    if (event) {
      const bool taken = takeEvent(*event);
      if (const std::string lowpass = lowpassPath(); !lowpass.empty() && !inputData_.contains(lowpass)) {
        addNode(lowpass, VX_VALUE_TYPE_DOUBLE_DATA_TS, nullptr);
      }
      if (taken && trigger_.setting.type != 0) {
        searchTrigger(event->getPathLower(), *event);
      }
    }
    queueForcedAndGridTriggers();
    if (!triggeredInWindow_ && !trigger_.pendingTriggers.empty()) {
      triggeredInWindow_ = true;
      triggeredParam_->setWithoutCallback(int64_t{1});
    }
    const auto now = std::chrono::steady_clock::now();
    if (now > windowDeadline_) {
      processWindow(now);
    }
    if (!event) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  moduleSave().handleSaving(outputData_, [this] { return deviceType_; });
  if (readRequested.load()) {
    serveRead();
  }
}

void RecorderModule::clearHistoryIfAsked() {
  if (!clearHistory) {
    return;
  }
  std::lock_guard lock(moduleMutex());
  if (!outputData_.empty()) {
    emptyOutput();
  }
  clearHistory = false;
  clearHistoryParam_->setWithoutCallback(int64_t{0});
}

void RecorderModule::emptyOutput() {
  for (const auto& [path, node] : outputData_) {
    node->resize(0);
  }
  trigger_.chunkCount = 0;
  gridStates_.clear();
}

void RecorderModule::drainWhileFinished() {
  if (triggeredParam_->getInt() != 0) {
    triggeredInWindow_ = false;
    triggeredParam_->setWithoutCallback(int64_t{0});
  }
  // Without a connection there is nothing to drain.
  ClientSession* connection = session().clientSession();
  const bool arrived =
      connection != nullptr && samples_.poll(*connection, *allocator_, rl::kFinishedPoll).has_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(arrived ? 1 : 20));
}

bool RecorderModule::takeEvent(const VxEventHolder& event) {
  const std::string path = event.getPathLower();
  const auto found = inputData_.find(path);
  if (found == inputData_.end()) {
    // Raw device data is never recorded.
    if (path.find("raw") != std::string::npos) {
      return false;
    }
    addNode(path, event.valueType(), &event.rawEvent());
    return true;
  }
  VxNode& node = *found->second;
  node.appendData(event.rawEvent());
  noteLatestTimestamp(node);
  if (!aligned_ && (pollFlags_ & 2U) != 0) {
    aligned_ = alignTimestamp(inputData_);
  }
  return true;
}

void RecorderModule::addNode(const std::string& path, VXValueType_enum valueType, const VXEvent* event) {
  ClientSession& session = client();
  std::shared_ptr<VxNode> node = CoreNodeFactory::makeNode(valueType, session.apiLevel());
  if (boost::regex_match(path, isPid) || boost::regex_match(path, isBoxcar)) {
    node->setEquiSampled(true);
  }
  node->setTimeBase(session.getTimeBase(path));
  std::shared_ptr<VxNode> output = node->copyEmpty();
  output->resize(trigger_.chunkCount);
  output->setChunked(true);
  outputData_.insert(path, output);
  node->resize(2);
  node->detectHoles((pollFlags_ & 8U) != 0);
  node->fillHoles((pollFlags_ & 1U) != 0);
  if (event != nullptr) {
    node->appendData(*event);
  }
  noteLatestTimestamp(*node);
  inputData_.insert(path, node);
  if ((pollFlags_ & 2U) != 0) {
    aligned_ = alignTimestamp(inputData_);
  }
}

void RecorderModule::noteLatestTimestamp(VxNode& node) {
  if (!node.hasTimestamp()) {
    node.updateTimestamp(latestTimestamp_);
    return;
  }
  // The instruments of the oldest family stamp only their demodulator and impedance streams reliably.
  const bool counts = deviceFamily_ != DeviceFamily::Nx4 ||
                      dynamic_cast<VxData<CoreDemodSample>*>(&node) != nullptr ||
                      dynamic_cast<VxData<CoreImpedanceSample>*>(&node) != nullptr;
  if (counts) {
    latestTimestamp_ = node.latestTimestamp();
  }
}

std::string RecorderModule::lowpassPath() const {
  const std::string& source = trigger_.setting.sourceNode;
  // "/<device>/..." names a device when the first element is one.
  if (!boost::algorithm::starts_with(source, "/dev")) {
    return {};
  }
  const size_t end = source.find('/', 1);
  Pather pather("device", source.substr(1, end == std::string::npos ? std::string::npos : end - 1));
  pather.arg("index", trigger_.setting.getIndex());
  return pather.expand("/$device$/trigger/$index$/lowpass");
}

void RecorderModule::searchTrigger(const std::string& path, const VxEventHolder& event) {
  TriggerSetting& s = trigger_.setting;
  const uint64_t maxPending = static_cast<uint64_t>(std::max(0, s.gridRows)) *
                              static_cast<uint64_t>(std::max(0, s.gridRepetitions)) * s.count;
  const bool source = path == s.sourceNode;
  auto found = triggers_.find(path);
  if (found == triggers_.end()) {
    const double pathTimeBase = client().getTimeBase(path);
    std::shared_ptr<vxTrigger> made = source ? detail::recorderTriggerFor(event.valueType(), pathTimeBase, s)
                                             : std::make_shared<vxTrigger>(pathTimeBase, s);
    if (source) {
      made->search(event.rawEvent(), trigger_.pendingTriggers, maxPending, latestTimestamp_);
    }
    triggers_.emplace(path, std::move(made));
    return;
  }
  vxTrigger& trigger = *found->second;
  trigger.search(event.rawEvent(), trigger_.pendingTriggers, maxPending, latestTimestamp_);
  if (source && s.findLevel && trigger.foundLevels()) {
    s.level = trigger.getLevel();
    s.updateHysteresis(trigger.getHysteresis());
    s.findLevel = false;
    findLevelParam_->setWithoutCallback(int64_t{0});
    levelParam_->setWithoutCallback(s.level);
    hysteresisParam_->set(s.hysteresis);
  }
}

void RecorderModule::queueForcedAndGridTriggers() {
  TriggerSetting& s = trigger_.setting;
  if (forceTriggerPending_.exchange(false)) {
    TriggerTime forced;
    forced.timestamp = latestTimestamp_;
    trigger_.pendingTriggers.push_back(forced);
  }
  if (s.type != 0 || s.gridMode == 0) {
    return;
  }
  // The grid starts at the first data: from the initial timestamp it would first fill frames of nothing.
  if (latestTimestamp_ <= 1) {
    return;
  }
  if (!continuousGridStarted_) {
    const double cols = static_cast<double>(s.gridCols);
    gridFrameSpacing_ =
        static_cast<uint64_t>(s.gridCols) * castDoubleTimestamp(s.duration / (cols * timeBase_));
    continuousGridStarted_ = true;
    nextGridTimestamp_ = latestTimestamp_;
    return;
  }
  if (gridFrameSpacing_ == 0) {
    return;
  }
  for (uint64_t t = nextGridTimestamp_ + gridFrameSpacing_; t < latestTimestamp_; t += gridFrameSpacing_) {
    if (trigger_.pendingTriggers.size() > rl::kMaxPendingGridFrames) {
      throwWithLocation(Exception("Too many pending frame events during continuous grid transfer."));
    }
    nextGridTimestamp_ = t;
    TriggerTime frame;
    frame.timestamp = t;
    trigger_.pendingTriggers.push_back(frame);
  }
}

void RecorderModule::serveRead() {
  moduleSave().handleSaveOnRead(outputData_, [this] { return deviceType_; });
  serveReadHandOver(outputData_, transferData_, [this] {
    if (trigger_.setting.gridMode == 0 || isFinished()) {
      emptyOutput();
    }
  });
}

void RecorderModule::readSpecifics(CoreNodeTree& tree) {
  awaitReadHandOver(tree, transferData_, readTimeout_, "recorder");
}

}  // namespace oxmira
