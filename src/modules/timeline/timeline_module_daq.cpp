#include "modules/timeline/timeline_module_daq.h"

#include <algorithm>
#include <numeric>
#include <sstream>
#include <variant>

#include <fmt/format.h>
#include <boost/algorithm/string/case_conv.hpp>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "device/types/device_type.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/timeline/timeline_module_sequence.h"
#include "modules/timeline/timeline_nodes.h"
#include "nodes/common/container/grid.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_scalar.h"
#include "session/client_session.h"
#include "timeline/timeline/device_access_interface.h"
#include "timeline/timeline/timeline2/daq/daq_config.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_patterns.h"
#include "utils/path/path_signal_pair.h"
#include "utils/pather.h"
#include "utils/regex.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

const boost::regex& targetSignalPattern() {
  static const boost::regex pattern(
      "/dev[0-9]+/(demods|pids)/[0-9]+/(stream/)?sample\\.(r|x|y|xiy|theta|error|shift|value)"
      "(\\.avg|\\.std|\\.fft|\\.abs|\\.pwr)*",
      boost::regex::perl | boost::regex::icase);
  return pattern;
}

const boost::regex& groupPattern() {
  static const boost::regex pattern("^/dev[0-9]+/(demod|pid)s/([0-9]+)/.*$");
  return pattern;
}

const boost::regex& relativeTimePattern() {
  static const boost::regex pattern("/dev[0-9]+/(demod|pid)s/([0-9]+)/.*",
                                    boost::regex::perl | boost::regex::icase);
  return pattern;
}

// Keyword texts the timeline gives for integer parameters of the acquisition module.
int64_t keywordCode(const std::string& key, const std::string& text) {
  struct Keyword {
    const char* key;
    const char* text;
    int64_t code;
  };
  static constexpr Keyword keywords[] = {
      {"grid/mode", "nearest", static_cast<int64_t>(GridMode::nearest)},
      {"grid/mode", "linear", static_cast<int64_t>(GridMode::linear)},
      {"grid/mode", "lanczos", static_cast<int64_t>(GridMode::lanczos)},
      {"grid/mode", "exact", static_cast<int64_t>(GridMode::exact)},
  };
  for (const Keyword& keyword : keywords) {
    if (key == keyword.key && text == keyword.text) {
      return keyword.code;
    }
  }
  throwWithLocation(
      VXAPIException(fmt::format("Unknown value {} for the acquisition parameter {}.", text, key)));
}

// Parameters of the acquisition module that take texts; the others take a keyword's code.
bool isTextParameter(const std::string& key) {
  return key == "device" || key == "triggernode";
}

void setOn(CoreModule& module, const std::string& local,
           const std::variant<std::string, int64_t, double>& value) {
  const std::string path = moduleParamPath(module, local);
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (isTextParameter(local)) {
      module.set(path, *text);
    } else {
      module.set(path, keywordCode(local, *text));
    }
  } else if (const auto* integer = std::get_if<int64_t>(&value)) {
    module.set(path, *integer);
  } else {
    module.set(path, std::get<double>(value));
  }
}

std::shared_ptr<ModuleParamInt> makeIntParam(ModuleParamFactory& factory, const ModuleNode<int64_t>& node) {
  return ModuleParamBuilder<ModuleParamInt>(factory, node.path, node.defaultValue)
      .limits(node.limits)
      .traits(node.traits)
      .makeAndRegister();
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const SubscriptionGroup& group) {
  out << "SubscriptionGroup{source: \"" << group.source << "\", index: " << group.index;
  if (!group.operation.empty()) {
    out << ", operation: \"" << group.operation << "\"";
  }
  return out << "}";
}

bool isTargetSignal(const std::string& signal) {
  return boost::regex_match(signal, targetSignalPattern());
}

std::map<SubscriptionGroup, std::vector<std::string>> groupSubscriptions(
    const std::vector<std::string>& signals) {
  std::map<SubscriptionGroup, std::vector<std::string>> groups;
  for (const std::string& signal : signals) {
    boost::smatch match;
    if (!boost::regex_match(signal, match, groupPattern())) {
      LogRecord(Severity::warning) << "Provided signal path is not supported: " << signal;
      continue;
    }
    SubscriptionGroup group{match[1].str(), 0, ""};
    try {
      group.index = std::stoll(match[2].str());
    } catch (const std::exception&) {
      LogRecord(Severity::warning) << "Provided signal path is not supported: " << signal;
      continue;
    }
    const PathSignalPair pair(signal);
    if (pair.hasExtension("std")) {
      group.operation = "std";
    } else if (pair.hasExtension("avg")) {
      group.operation = "avg";
    }
    groups[group].push_back(signal);
  }
  return groups;
}

void shiftTimestampsTo(const std::shared_ptr<VxNode>& node, uint64_t ticks) {
  auto* data = dynamic_cast<VxData<CoreDouble>*>(node.get());
  if (data == nullptr) {
    return;
  }
  std::optional<uint64_t> shift;
  for (const auto& chunk : *data) {
    if (!chunk || chunk->data.empty()) {
      continue;
    }
    if (!shift) {
      shift = chunk->data.front().timestamp - ticks;
    }
    const uint64_t s = *shift;
    for (CoreDouble& sample : chunk->data) {
      sample.timestamp -= s;
    }
    if (chunk->header) {
      ChunkHeader& header = *chunk->header;
      header.createdTimestamp -= s;
      header.changedTimestamp -= s;
      for (uint64_t& trigger : header.triggerTimestamps) {
        trigger = trigger < s ? 0 : trigger - s;
      }
    }
    chunk->time.trigger = chunk->time.trigger < s ? 0 : chunk->time.trigger - s;
    chunk->time.lastTimestamp -= s;
  }
}

TimelineModuleDaq::TimelineModuleDaq(ModuleParamFactory& factory, ModuleSession& session,
                                     DeviceAccessInterface& deviceAccess, TimelineModuleSequence& sequence,
                                     TimelineTimeouts timeouts)
    : session_(session),
      deviceAccess_(deviceAccess),
      sequence_(sequence),
      awgEnable_(session),
      timeouts_(timeouts) {
  fftAbsolute_ = makeIntParam(factory, TimelineNodes::fftAbsolute);
  fftWindow_ = makeIntParam(factory, TimelineNodes::fftWindow);
  fftPowerCompensation_ = makeIntParam(factory, TimelineNodes::fftPowerCompensation);
  relativeTimestamps_ = makeIntParam(factory, TimelineNodes::relativeTimestamps);
  relativeTimestamps_->unsubscribe();
}

TimelineModuleDaq::~TimelineModuleDaq() = default;

std::vector<std::shared_ptr<CoreModule>> TimelineModuleDaq::modules() const {
  std::lock_guard lock(childrenMutex_);
  std::vector<std::shared_ptr<CoreModule>> out;
  out.reserve(children_.size());
  for (const ChildModuleData& child : children_) {
    out.push_back(child.module);
  }
  return out;
}

size_t TimelineModuleDaq::childCount() const {
  std::lock_guard lock(childrenMutex_);
  return children_.size();
}

void TimelineModuleDaq::onChangeDevice(const std::string& serial, const DeviceType& deviceType) {
  awgEnable_.unsubscribe();
  device_ = serial;
  const AwgDeviceType kind = toAwgDeviceType(deviceType.code(), AwgSequencerType::automatic);
  if (kind == AwgDeviceType::none) {
    throwWithLocation(
        Exception(VX_ERROR_INVALID_ARGUMENT,
                  makeUnsupportedAwgSequencerErrorMessage(deviceType.code(), AwgSequencerType::automatic)));
  }
  const AwgDeviceProps props = getAwgDevicePropsOf(kind, deviceType);
  Pather pather("device", serial);
  pather.arg("index", std::string("*"));
  awgEnable_.setPath(pather.expand(props.pathPatterns.enable));
}

void TimelineModuleDaq::onChangeListenerMode(bool listener) {
  acquisitionStarted_ = !listener;
  if (!listener) {
    awgEnable_.unsubscribe();
  }
}

void TimelineModuleDaq::onChangeEndless(bool endless) {
  for (const auto& module : modules()) {
    module->set(moduleParamPath(*module, "endless"), int64_t{endless ? 1 : 0});
  }
}

void TimelineModuleDaq::onClearHistory() {
  for (const auto& module : modules()) {
    module->set(moduleParamPath(*module, "clearhistory"), int64_t{1});
  }
}

void TimelineModuleDaq::subscribe(const PathSignalPair& signal) {
  const std::string text = signal.pathSignal();
  if (!isTargetSignal(text)) {
    LogRecord(Severity::warning) << "TimelineModule does not support subscribing signal path: " << text;
    return;
  }
  targetSignals_.push_back(text);
}

void TimelineModuleDaq::unsubscribe(const PathSignalPair& signal) {
  const std::string text = signal.pathSignal();
  if (isBlanketWildcard(signal.path())) {
    targetSignals_.clear();
  } else {
    std::erase(targetSignals_, text);
  }
  for (const auto& module : modules()) {
    module->unsubscribe(text);
  }
}

void TimelineModuleDaq::addStartInternalModules(ModuleFactory* factory, ExceptionCarrier& carrier,
                                                const std::string& directory,
                                                const std::string& sessionDirectory, Runnable& parent) {
  const auto groups = groupSubscriptions(targetSignals_);
  std::vector<ChildModuleData> surplus;
  {
    std::lock_guard lock(childrenMutex_);
    while (children_.size() > groups.size()) {
      surplus.push_back(std::move(children_.back()));
      children_.pop_back();
    }
  }
  for (ChildModuleData& child : surplus) {
    child.module->requestStop();
  }
  surplus.clear();
  const std::vector<std::shared_ptr<CoreModule>> kept = modules();
  for (const auto& module : kept) {
    module->unsubscribe("*");
    module->finish();
  }
  auto group = groups.begin();
  {
    std::lock_guard lock(childrenMutex_);
    for (ChildModuleData& child : children_) {
      child.group = group->first;
      child.signals = group->second;
      ++group;
    }
  }
  DefaultModuleFactory table;
  ModuleFactory& maker = factory != nullptr ? *factory : table;
  for (; group != groups.end(); ++group) {
    ChildModuleData child;
    child.session = cloneSession(session_);
    child.module = maker.makeModule(CoreModuleType::DataAcquisitionModule, carrier, child.session, directory,
                                    sessionDirectory);
    parent.addStartChild(child.module);
    child.group = group->first;
    child.signals = group->second;
    std::lock_guard lock(childrenMutex_);
    children_.push_back(std::move(child));
  }
}

void TimelineModuleDaq::finishAll() {
  for (const auto& module : modules()) {
    module->finish();
  }
}

void TimelineModuleDaq::arm(int64_t historyLength, bool endless, bool withSequence) {
  withSequence_ = withSequence;
  if (withSequence && !endless && acquisitionStarted_ && isRunning()) {
    LogRecord(Severity::warning)
        << "The peer TimelineModule JSON was modified while an acquisition was in progress. Aborting.";
    awgEnable_.unsubscribe();
    finishAll();
    return;
  }
  if (!withSequence) {
    acquisitionStarted_ = false;
    awgEnable_.subscribe();
  } else if (childCount() > 0) {
    const std::vector<std::string> sinks = getTriggerSinks(armedSequence());
    std::vector<ChildModuleData> missing;
    {
      std::lock_guard lock(childrenMutex_);
      auto kept =
          std::stable_partition(children_.begin(), children_.end(), [&sinks](const ChildModuleData& child) {
            const std::string key = fmt::format("{}{}", child.group.source, child.group.index);
            return std::find(sinks.begin(), sinks.end(), key) != sinks.end();
          });
      std::move(kept, children_.end(), std::back_inserter(missing));
      children_.erase(kept, children_.end());
    }
    for (ChildModuleData& child : missing) {
      child.module->requestStop();
      LogRecord(Severity::warning)
          << "No measurement found in the TimelineModule JSON for subscribed signals. Missing: "
          << fmt::format("{}{}", child.group.source, child.group.index);
    }
  }
  {
    std::lock_guard lock(childrenMutex_);
    timing_ = sequence_.getMeasurementTiming();
  }
  std::vector<ChildModuleData*> children;
  {
    std::lock_guard lock(childrenMutex_);
    for (ChildModuleData& child : children_) {
      children.push_back(&child);
    }
  }
  // Only this thread changes the list; the pointers stay valid while it configures.
  for (ChildModuleData* child : children) {
    configure(*child, historyLength, endless);
  }
}

const timelinelib::ir::Sequence& TimelineModuleDaq::armedSequence() const {
  const timelinelib::ir::Sequence* sequence = sequence_.getIrSequence();
  if (sequence == nullptr) {
    throwWithLocation(VXAPIException(
        "The Timeline module data acquisition functionality is only available with the new json "
        "format, introduced in Kestro 26.04."));
  }
  return *sequence;
}

void TimelineModuleDaq::checkArm(bool withSequence) const {
  const auto groups = groupSubscriptions(targetSignals_);
  if (!withSequence || groups.empty()) {
    return;
  }
  const timelinelib::ir::Sequence& sequence = armedSequence();
  const std::vector<std::string> sinks = getTriggerSinks(sequence);
  for (const auto& [group, signals] : groups) {
    if (std::find(sinks.begin(), sinks.end(), fmt::format("{}{}", group.source, group.index)) != sinks.end()) {
      (void)buildDaqConfig(daqParams(group, 0, 0.0));
    }
  }
}

DaqConfigParams TimelineModuleDaq::daqParams(const SubscriptionGroup& group, int64_t burstLength, double rate) const {
  DaqConfigParams params;
  params.sequence = sequence_.getIrSequence();
  params.device = device_;
  params.source = group.source;
  params.index = group.index;
  params.burstLength = burstLength;
  params.rate = rate;
  params.operation = group.operation;
  return params;
}

void TimelineModuleDaq::configure(ChildModuleData& child, int64_t historyLength, bool endless) {
  CoreModule& module = *child.module;
  const bool demod = child.group.source == "demod";
  const auto index = static_cast<uint32_t>(child.group.index);
  std::optional<timelinelib::daq::DeviceConfig::Entry> entry =
      demod ? sequence_.getDemodConfig(index) : sequence_.getPidConfig(index);
  int64_t burstLength = 0;
  double rate = 0;
  if (entry) {
    burstLength = entry->numSamples;
    rate = entry->rate;
  } else {
    burstLength = deviceAccess_.get(demod ? fmt::format("/demods/{}/burstlen", index)
                                          : fmt::format("/pids/{}/stream/burstlen", index));
    rate = deviceAccess_.getDouble(demod ? fmt::format("/demods/{}/rate", index)
                                         : fmt::format("/pids/{}/stream/rate", index));
  }
  for (const auto& [key, value] : buildDaqConfig(daqParams(child.group, burstLength, rate))) {
    setOn(module, key, value);
  }
  module.set(moduleParamPath(module, "delay"), 0.0);
  module.set(moduleParamPath(module, "historylength"), historyLength);
  module.set(moduleParamPath(module, "fft/absolute"), fftAbsolute_->getInt());
  module.set(moduleParamPath(module, "fft/window"), fftWindow_->getInt());
  module.set(moduleParamPath(module, "fft/powercompensation"), fftPowerCompensation_->getInt());
  module.set(moduleParamPath(module, "endless"), int64_t{endless ? 1 : 0});
  for (const std::string& signal : child.signals) {
    module.subscribe(signal);
  }
  if (!withSequence_) {
    module.set(moduleParamPath(module, "raw/pauseoutput"), int64_t{1});
  }
  module.execute();
}

std::pair<uint64_t, bool> TimelineModuleDaq::tryStartTimestamp() const {
  try {
    const long long stamp =
        deviceAccess_.get(fmt::format("/raw/awgs/{}/sequencer/starttimestamp", sequence_.awgIndex()));
    return {static_cast<uint64_t>(stamp), true};
  } catch (const ApiNotFoundException&) {
    LogRecord(Severity::warning)
        << "The device " << device_
        << " does not support the sequencer starttimestamp yet. Consider upgrading the FW.";
    return {0, false};
  }
}

bool TimelineModuleDaq::waitReady() {
  if (!withSequence_) {
    return false;
  }
  if (acquisitionStarted_) {
    return true;
  }
  std::optional<VxEventHolder> event = awgEnable_.poll(timeouts_.enablePoll);
  if (!event || event->empty()) {
    return false;
  }
  const std::string path = event->getPathLower();
  const VXValueType_enum type = event->valueType();
  if (type != VX_VALUE_TYPE_INTEGER_DATA_TS || !NodePathRegex(awgEnable_.path()).match(path)) {
    throwWithLocation(VXAPIException(fmt::format("Unexpected event from pollData. path: {} value type: {}",
                                                 path, static_cast<int>(type))));
  }
  std::string own = awgEnable_.path();
  own.replace(own.find('*'), 1, std::to_string(sequence_.awgIndex()));
  if (path != NodePath(own).string()) {
    return false;
  }
  const VXEvent& raw = event->rawEvent();
  const size_t count = boundedRecordCount(raw, sizeof(VXIntegerDataTS));
  bool enabled = false;
  for (size_t i = 0; i < count && !enabled; ++i) {
    enabled = recordAt<VXIntegerDataTS>(raw, i).value == 1;
  }
  if (!enabled) {
    return false;
  }
  acquisitionStarted_ = true;
  const auto [stamp, known] = tryStartTimestamp();
  for (const auto& module : modules()) {
    // The start time first: the acquisition module refuses one while its output is not paused.
    if (known) {
      module->set(moduleParamPath(*module, "raw/starttime"), static_cast<int64_t>(stamp));
    }
    module->set(moduleParamPath(*module, "raw/pauseoutput"), int64_t{0});
  }
  return true;
}

bool TimelineModuleDaq::isRunning() const {
  const auto all = modules();
  return std::any_of(all.begin(), all.end(), [](const auto& module) { return !module->finished(); });
}

void TimelineModuleDaq::stop() {
  awgEnable_.unsubscribe();
  finishAll();
}

double TimelineModuleDaq::progress() const {
  const auto all = modules();
  if (all.empty()) {
    return 0.0;
  }
  double sum = 0.0;
  for (const auto& module : all) {
    sum += module->progress();
  }
  return sum / static_cast<double>(all.size());
}

void TimelineModuleDaq::readSpecifics(CoreNodeTree& tree) {
  TimelineInterface::MeasurementTiming timing;
  {
    std::lock_guard lock(childrenMutex_);
    timing = timing_;
  }
  const bool relative = relativeTimestamps_->getInt() == 1;
  for (const auto& module : modules()) {
    CoreNodeTree read;
    module->readNodes(read);
    for (const auto& [path, node] : read) {
      if (!node || !isTargetSignal(path)) {
        continue;
      }
      boost::smatch match;
      if (relative && boost::regex_match(path, match, relativeTimePattern())) {
        const std::string key = match[1].str() + match[2].str();
        const auto found = timing.find(boost::algorithm::to_lower_copy(key));
        if (found != timing.end() && !found->second.empty() && node->timeBase() > 0) {
          shiftTimestampsTo(node, static_cast<uint64_t>(found->second.front() / node->timeBase()));
        }
      }
      tree.insert(path, node);
    }
  }
}

}  // namespace oxmira
