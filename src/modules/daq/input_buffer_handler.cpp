/*
 * Buffers polled samples per path in nodes made of chunks, collects trigger times, and cuts one
 * frame out of the nodes for each trigger whose samples have come. storePollData fills the nodes
 * and searches the trigger source. processTriggers runs once per buffer interval: it counts the
 * ready triggers, resamples each frame, passes it to the FFT hand-over or the ready queue, and
 * then turns the chunks. The passes share the trigger times, the nodes and the newest timestamp
 * already dropped, which tells which frames can no longer be cut. Continuous triggering makes its
 * own trigger times at a learned interval.
 */
#include "modules/daq/input_buffer_handler.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/daq/burst_input_buffer_handler.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "modules/daq/data_resampler.h"
#include "modules/daq/recording_losses.h"
#include "modules/daq/trigger_factory.h"
#include "modules/recorder/recorder_module.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/core_scalar.h"
#include "telemetry/metrics/counter_set.h"
#include "tracing/trace_provider.h"
#include "utils/path/path_patterns.h"
#include "utils/pather.h"
#include "utils/time.h"

namespace oxmira::detail {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr const char* kTracer = "daq";

// The handler creates this node itself for the triggers, so scans that judge the subscribed
// signals by timestamps or chunks leave it out.
bool isLowpassNode(const std::string& path) {
  return boost::algorithm::iends_with(path, "/trigger/lowpass");
}

bool isEquisampled(const std::string& path) {
  return isBranch(path, isPid) || isBranch(path, isBoxcar) || isBranch(path, isBoxcarVector);
}

// Whole ticks of a time, toward zero and signed; 0 without a time base or for what no tick count holds.
int64_t signedTicks(double seconds, double timeBase) {
  // Written as a negated comparison so that a NaN time base is refused as well.
  if (!(timeBase > 0)) {
    return 0;
  }
  const double ticks = std::trunc(seconds / timeBase);
  // The bound lies just under the int64_t limit, since casting a larger double is undefined; NaN
  // fails the comparison too. With a time base of 0.001, 0.0015 s gives 1 tick and -0.0015 s gives
  // -1.
  if (!(std::fabs(ticks) < 9.2e18)) {
    return 0;
  }
  return static_cast<int64_t>(ticks);
}

bool isHardwareOrBurst(uint64_t type) {
  return type == static_cast<uint64_t>(TriggerType::Hardware) || type == static_cast<uint64_t>(TriggerType::Burst);
}

}  // namespace

// ---- timing ----

InputBufferTimingHandler::Clock::duration InputBufferTimingHandler::interval(double seconds) {
  constexpr double kLongest = 1e12;  // about eleven days in microseconds
  const double micros = std::trunc(seconds * 1e6);
  // Negative, NaN and sub-microsecond sizes all become zero, which makes the next pass due at
  // once.
  if (!(micros > 0)) {
    return Clock::duration::zero();
  }
  return std::chrono::microseconds(static_cast<int64_t>(std::min(micros, kLongest)));
}

// The two later times are derived from lastProcessingTime_, so the class must declare it before
// them: members are initialised in declaration order.
InputBufferTimingHandler::InputBufferTimingHandler(double bufferSize)
    : lastProcessingTime_(Clock::now()),
      lastSwapTime_(lastProcessingTime_),
      nextSwapTime_(lastProcessingTime_ + interval(bufferSize)) {}

void InputBufferTimingHandler::updateNextSwapTime(double bufferSize) {
  // Counts from the last swap, not from now, so a new size already applies to the running
  // interval: after a swap at 10 s, changing from 5 s to 2 s moves the next one from 15 s to 12 s.
  nextSwapTime_ = lastSwapTime_ + interval(bufferSize);
}

void InputBufferTimingHandler::calculateNextTriggerProcessingTime(double bufferSize) {
  // The last swap is recorded as the time it was due, while the next one counts from the pass
  // itself. Due at 10.0 s, run at 10.3 s with a size of 1 s, the next is due at 11.3 s, so a late
  // pass is not followed by a burst of catch-up passes.
  lastSwapTime_ = nextSwapTime_;
  nextSwapTime_ = lastProcessingTime_ + interval(bufferSize);
}

bool InputBufferTimingHandler::timeToProcessTriggers() {
  // The time is stamped even when no pass is due. Both the next swap time and the throttling
  // measure from it, so this call has to come before them.
  lastProcessingTime_ = Clock::now();
  return nextSwapTime_ < lastProcessingTime_;
}

void InputBufferTimingHandler::throttleIfNecessary() {
  // The factor scales the trigger limit of the next passes. A pass of 200 ms multiplies it by 50 /
  // 200 = 0.25, never going below 0.001; a pass under 50 ms raises it by a tenth, up to 1. Between
  // 50 and 101 ms it stays as it is, so that it does not swing back and forth.
  const auto elapsed = Clock::now() - lastProcessingTime_;
  if (elapsed >= std::chrono::nanoseconds(101000000)) {
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    throttlingFactor_ = std::max(0.001, throttlingFactor_ * 50.0 / static_cast<double>(millis));
  } else if (elapsed <= std::chrono::nanoseconds(49999999)) {
    throttlingFactor_ = std::min(1.0, throttlingFactor_ * 1.1);
  }
}

// ---- storing ----

InputBufferHandler::InputBufferHandler(double bufferSize, const uint64_t& bufferCount, const double& timeBase,
                                       const ModuleSettings& settings, const PathSubscriptions& subscriptions,
                                       VXAPIVersion_enum apiLevel)
    : settings_(settings),
      bufferCount_(bufferCount),
      timeBase_(timeBase),
      subscriptions_(subscriptions),
      timing_(bufferSize),
      apiLevel_(apiLevel) {}

InputBufferHandler::~InputBufferHandler() = default;

std::string InputBufferHandler::lowpassPath() const {
  return Pather("device", settings_.device).expand("/$device$/trigger/lowpass");
}

StorePollDataResult InputBufferHandler::storePollData(const VxEventHolder& event, ClientSession& session,
                                                      VxEventAllocator& allocator) {
  // One event of this kind may unpack into several ordinary events, which are then stored and
  // searched one by one.
  if (KvtEventProcessor::canProcess(event.rawEvent().valueType)) {
    return storeKvtVxEvents(eventProcessor_.process(event, session, allocator));
  }
  return storePollData(event);
}

StorePollDataResult InputBufferHandler::storeKvtVxEvents(const KvtEventProcessor::ProcessResult& result) {
  StorePollDataResult stored;
  // All events are stored before any is searched, because the search is given the node's latest
  // timestamp. If several events yield a trigger, the last one is reported.
  stored.stored = storePollDataInternal(result.events);
  for (const VxEventHolder& event : result.events) {
    if (auto trigger = findTriggerPoints(event)) {
      stored.trigger = std::move(trigger);
    }
  }
  stored.duplicated = result.duplicated;
  return stored;
}

bool InputBufferHandler::storePollDataInternal(const std::vector<VxEventHolder>& events) {
  bool stored = false;
  for (const VxEventHolder& event : events) {
    // The call stands on the left of the ||, otherwise the first stored event would short-circuit
    // the storing of all that follow.
    stored = storePollDataInternal(event) || stored;
  }
  return stored;
}

StorePollDataResult InputBufferHandler::storePollData(const VxEventHolder& event) {
  StorePollDataResult result;
  // Storing comes first: findTriggerPoints hands the search the latest timestamp of the node that
  // this event has just extended.
  result.stored = storePollDataInternal(event);
  result.trigger = findTriggerPoints(event);
  return result;
}

bool InputBufferHandler::storePollDataInternal(const VxEventHolder& event) {
  // Subscriptions, nodes and the trigger source are all looked up by the lower-case path.
  const std::string path = event.getPathLower();
  const auto subscription = subscriptions_.find(path);
  if (subscription == subscriptions_.end() || !subscription->second.hasExternals()) {
    return false;
  }
  // Makes up the turn that a recording's last pass put off. It sits after the subscription check,
  // so an event that is ignored does not turn the buffers, and before the append, so the new
  // samples land in the fresh chunk.
  if (std::exchange(turnOwed_, false)) {
    shiftBuffers();
  }
  // The lowpass node comes into being with the first stored event, before any signal node, so the
  // triggers have a place for their filtered values.
  if (multiBuffer_.empty() && !settings_.device.empty()) {
    addNode(lowpassPath(), VX_VALUE_TYPE_DOUBLE_DATA_TS);
  }
  // A node is made on the first event of its path and takes its type from that event.
  if (multiBuffer_.find(path) == multiBuffer_.end()) {
    addNode(path, event.valueType());
  }
  VxNode& node = *multiBuffer_.at(path);
  if (settings_.trigger.type == static_cast<uint64_t>(TriggerType::Burst)) {
    // Bursts are separate acquisitions: the gap between two is no loss.
    node.clearSampleLostDetector();
  }
  node.appendData(event.rawEvent());
  stealTimestampIfNodeDoesNotHaveOne(path, node);
  return true;
}

void InputBufferHandler::addNode(const std::string& path, VXValueType_enum valueType) {
  // PID vectors get their own sample type here; transferInputDataToQueue recognises the node by
  // that same type and resamples it through a separate visit.
  std::shared_ptr<VxNode> node = valueType == VX_VALUE_TYPE_PID_VECTOR
                                     ? std::make_shared<VxData<CorePidSample>>(true)
                                     : std::shared_ptr<VxNode>(CoreNodeFactory::makeNode(valueType, apiLevel_));
  node->setEquiSampled(isEquisampled(path));
  node->setTimeBase(timeBase_);
  node->resize(bufferCount_);
  if ((settings_.flags & static_cast<int32_t>(SoftwareTrigger::Detect)) != 0) {
    node->detectHoles(true);
  }
  multiBuffer_.insert(path, node);
}

void InputBufferHandler::stealTimestampIfNodeDoesNotHaveOne(const std::string& path, VxNode& node) {
  if (node.hasTimestamp()) {
    return;
  }
  // The first other node in map order that has timestamps lends its latest one. If there is none,
  // the node stays as it is until a later event finds one.
  for (const auto& [other, candidate] : multiBuffer_) {
    if (other != path && candidate->hasTimestamp() && !isLowpassNode(other)) {
      node.updateTimestamp(candidate->latestTimestamp());
      return;
    }
  }
}

std::shared_ptr<vxTrigger> InputBufferHandler::findTriggerPoints(const VxEventHolder& event) {
  const uint64_t type = settings_.trigger.type;
  // Continuous triggers are made from the clock of the data and bursts have a handler of their
  // own, so neither searches the samples.
  if (type == static_cast<uint64_t>(TriggerType::Continuous) || type == static_cast<uint64_t>(TriggerType::Burst)) {
    return nullptr;
  }
  const std::string path = event.getPathLower();
  // The event path is in lower case, so the configured source node has to be as well for the two
  // to match.
  if (path != settings_.trigger.sourceNode) {
    return nullptr;
  }
  // The trigger object is created with the first event of the source path and kept for the later
  // ones.
  auto found = triggers_.find(path);
  if (found == triggers_.end()) {
    found = triggers_.emplace(path, makeTrigger(event.valueType(), timeBase_, settings_.trigger)).first;
  }
  found->second->search(event.rawEvent(), triggerTimes_, event.rawEvent().count, currentTimeStampForNode(path));
  return found->second;
}

void InputBufferHandler::addManualTrigger() {
  TriggerTime manual;
  // A manual trigger lies at the newest timestamp of any node, or at 1 when nothing is buffered
  // yet.
  manual.timestamp = newestCurrentTimeStamp();
  triggerTimes_.push_back(manual);
}

// Triggers found in the data or set by hand need nothing here; the continuous handler overrides
// this to make its own.
void InputBufferHandler::addTriggers(double, std::optional<uint64_t>) {}

void InputBufferHandler::onChangeBufferSize(double bufferSize) {
  timing_.updateNextSwapTime(bufferSize);
}

void InputBufferHandler::onChangeBufferCount(uint64_t bufferCount) {
  resizeMultiBuffer(bufferCount);
}

void InputBufferHandler::resizeMultiBuffer(uint64_t chunkCount) {
  for (const auto& [path, node] : multiBuffer_) {
    // Chunks are added at the front, so the newest chunk remains the last and goes on being
    // filled.
    node->resizeGrowAtFront(chunkCount);
  }
}

// ---- queries ----

uint64_t InputBufferHandler::newestCurrentTimeStamp() const {
  uint64_t newest = 1;
  // The flag tells "no nodes", which gives 1, from "nodes without samples", which gives 0.
  bool any = false;
  for (const auto& [path, node] : multiBuffer_) {
    newest = any ? std::max(newest, node->latestTimestamp()) : node->latestTimestamp();
    any = true;
  }
  return newest;
}

uint64_t InputBufferHandler::oldestCurrentTimeStamp() const {
  std::optional<uint64_t> oldest;
  for (const auto& [path, node] : multiBuffer_) {
    const uint64_t t = node->latestTimestamp();
    // A node that has received nothing reports 0 and would otherwise hold the result down.
    // Timestamps 0, 500 and 300 give 300; if all are 0 the result is 1.
    if (t != 0) {
      oldest = oldest ? std::min(*oldest, t) : t;
    }
  }
  return oldest.value_or(1);
}

uint64_t InputBufferHandler::currentTimeStampForNode(const std::string& path) const {
  const auto found = multiBuffer_.find(path);
  return found == multiBuffer_.end() ? 1 : found->second->latestTimestamp();
}

uint64_t InputBufferHandler::oldestTimeStamp() const {
  uint64_t largest = 0;
  for (const auto& [path, node] : multiBuffer_) {
    // Chunk 1 is the second oldest. The largest end of it over the nodes bounds the trigger starts
    // that a pass takes up: with ends at 2000 and 2300 the result is 2300.
    if (node->size() > 1) {
      largest = std::max(largest, node->latestTimestampOfChunkAt(1));
    }
  }
  return largest;
}

void InputBufferHandler::addTriggerTimes(const std::vector<TriggerTime>& times) {
  triggerTimes_.insert(triggerTimes_.end(), times.begin(), times.end());
}

void InputBufferHandler::popTriggerTime() {
  if (!triggerTimes_.empty()) {
    triggerTimes_.pop_front();
  }
}

void InputBufferHandler::popBackTriggerTime() {
  if (!triggerTimes_.empty()) {
    triggerTimes_.pop_back();
  }
}

// ---- the processing pass ----

void InputBufferHandler::transferTriggerLowPassFilterData() {
  if (settings_.device.empty()) {
    return;
  }
  const auto found = multiBuffer_.find(lowpassPath());
  if (found == multiBuffer_.end()) {
    return;
  }
  // The cast yields null if the path holds a node of another type, and the triggers then keep
  // their values.
  auto* lowpass = dynamic_cast<VxData<CoreDouble>*>(found->second.get());
  if (lowpass == nullptr) {
    return;
  }
  for (const auto& [path, trigger] : triggers_) {
    // The pass calls this before it turns the chunks, so the values go into the chunk that is
    // still the newest.
    trigger->appendLowpass(lowpass->lastDataChunk());
  }
}

void InputBufferHandler::extractMinimumTimeStampDelta(ModuleData& data,
                                                      const std::function<void(uint64_t)>& onTimestampDeltaChange) {
  std::optional<uint64_t> smallest;
  for (const auto& [path, node] : multiBuffer_) {
    if (node->hasTimestamp() && !isLowpassNode(path)) {
      // A single timestamped node with a delta of 0 makes the minimum 0. The delta known so far
      // then stays in force and the callback is not called.
      const uint64_t delta = node->timestampDelta();
      smallest = smallest ? std::min(*smallest, delta) : delta;
    }
  }
  if (!smallest) {
    return;
  }
  const uint64_t m = *smallest;
  if (m != 0 && (!data.minTimestampDelta || *data.minTimestampDelta != m)) {
    // Used for the log text only: a delta of 2 ticks at a time base of 0.001 s is 500 Hz, and an
    // unknown delta is shown as 0.
    const auto rate = [this](std::optional<uint64_t> delta) {
      return delta && *delta != 0 && timeBase_ > 0 ? 1.0 / (static_cast<double>(*delta) * timeBase_) : 0.0;
    };
    LogRecord(Severity::debug) << "Sampling rate change detected. Before: " << rate(data.minTimestampDelta)
                               << " Hz, Now: " << rate(m) << " Hz.";
    onTimestampDeltaChange(m);
  } else if (m == 0 && settings_.trigger.type != static_cast<uint64_t>(TriggerType::Burst)) {
    LogRecord(Severity::debug) << "Cannot determine the sampling rate for the set of currently subscribed signals. "
                                  "Could be due to MDS synchronization or the signals are disabled.";
  }
}

InputBufferHandler::TriggersToProcess InputBufferHandler::calculateNumberOfTriggersToProcess(
    std::optional<uint64_t> timestampDelta) {
  TriggersToProcess result;
  if (!(timeBase_ > 0) || triggerTimes_.empty()) {
    return result;
  }
  const int64_t delayTicks = signedTicks(settings_.trigger.delay, timeBase_);
  const uint64_t kept = oldestTimeStamp();
  for (const TriggerTime& trigger : triggerTimes_) {
    // A negative delay works through unsigned wrap-around: timestamp 1000 with -200 ticks gives
    // 800.
    const uint64_t start = trigger.timestamp + static_cast<uint64_t>(delayTicks);
    // This trigger still lies in a later chunk. Turning the buffers stays allowed, since each turn
    // brings it nearer to the oldest chunks.
    if (multiBuffer_.empty() ? start != 0 : start > kept) {
      break;
    }
    if (!frameComplete(start, timestampDelta)) {
      LogRecord(Severity::debug)
          << "Trigger is in front buffer but not enough samples to complete shot. Deferring shifting of chunks.";
      // The frame has begun in the oldest chunks but its end has not come. A turn now could drop
      // its first samples, so the chunks stay until it is complete.
      result.shiftBuffers = false;
      break;
    }
    ++result.count;
  }
  return result;
}

void InputBufferHandler::shiftBuffers() {
  for (const auto& [path, node] : multiBuffer_) {
    // The end of the oldest chunk has to be noted before shiftBuffer discards it. The largest
    // value over the nodes counts, because a frame needs the samples of all of them.
    if (!isLowpassNode(path) && oldestChunkMayHoldSamples(*node)) {
      droppedUpTo_ = std::max(droppedUpTo_, node->latestTimestampOfChunkAt(0));
    }
    node->shiftBuffer();
  }
}

bool InputBufferHandler::oldestChunkMayHoldSamples(const VxNode& node) {
  // Chunk ends of 400 and 500 mean the front chunk may hold samples; 900 in front of 500, as after
  // a resize, means it does not. Counting such a chunk would push droppedUpTo_ to the newest data
  // and discard frames that are still whole.
  if (node.size() == 0 || node.latestTimestampOfChunkAt(0) == 0) {
    return false;  // it never held a sample
  }
  // A chunk that a resize added at the front carries the newest timestamp of the node, later than the end of the
  // chunk behind it: it holds no sample.
  return node.size() < 2 || node.latestTimestampOfChunkAt(0) <= node.latestTimestampOfChunkAt(1);
}

void InputBufferHandler::dropFramesBeforeData(int64_t delayTicks) {
  if (!keepsEveryFrame()) {
    // droppedUpTo_ + 1 is the earliest start whose samples may still be complete, and the delay is
    // included because a frame starts at trigger plus delay.
    dropTriggersBeforeData(triggerTimes_, droppedUpTo_ + 1, delayTicks);
    return;
  }
  // A recording names what it lost: from the first dropped frame's start to the last sample the buffers dropped.
  const uint64_t first = triggerTimes_.empty() ? 0 : triggerTimes_.front().timestamp + delayTicks;
  // The start of the first frame is read before this call, which takes that trigger off the queue.
  const size_t dropped = dropTriggersBeforeData(triggerTimes_, droppedUpTo_ + 1, delayTicks);
  if (dropped != 0) {
    warnOfRecordingLoss(fmt::format("The samples from timestamp {} to {} are missing from the recording: the "
                                    "input buffers dropped them before their {} frame(s) were cut.",
                                    first, droppedUpTo_, dropped));
  }
}

bool InputBufferHandler::newestChunkHoldsABuffer(double bufferSize) const {
  if (!(timeBase_ > 0) || !(bufferSize > 0)) {
    return false;
  }
  // The buffer size in ticks: 0.5 s at a time base of 0.001 s is 500. If the previous chunk ends
  // at 2000, a newest timestamp of 2500 is enough, and one such node decides for all.
  const double span = bufferSize / timeBase_;
  for (const auto& [path, node] : multiBuffer_) {
    if (isLowpassNode(path) || node->size() < 2) {
      continue;
    }
    // A chunk before the first data ends at 0: the first data is no backlog.
    const uint64_t before = node->latestTimestampOfChunkAt(node->size() - 2);
    const uint64_t newest = node->latestTimestamp();
    if (before != 0 && newest > before && static_cast<double>(newest - before) >= span) {
      return true;
    }
  }
  return false;
}

uint64_t InputBufferHandler::calculateMaxNumberOfTriggers(uint64_t historyLength) const {
  const TriggerSetting& t = settings_.trigger;
  // A history of 10 with 4 rows, 1 repetition and a throttling factor of 0.25 allows 10 triggers
  // per pass. A history of 1 with the same values would allow 1 and is raised to 5. The product is
  // capped before the cast, which is undefined for larger doubles.
  const double nominal = static_cast<double>(historyLength) * std::max(1.0, static_cast<double>(t.gridRows)) *
                         std::max(1.0, static_cast<double>(t.gridRepetitions)) * timing_.throttlingFactor();
  const double bounded = std::min(std::trunc(nominal), 1e18);
  return std::max<uint64_t>(5, static_cast<uint64_t>(bounded));
}

uint64_t InputBufferHandler::applyLimitToNumberOfTriggers(uint64_t count, uint64_t limit) {
  if (count <= limit) {
    return count;
  }
  // The oldest triggers go, so the newest of the ready ones are cut: 12 ready with a limit of 5
  // drops 7 from the front. Recordings do not come here when over the limit.
  for (uint64_t i = 0; i < count - limit; ++i) {
    popTriggerTime();
  }
  return limit;
}

InputBufferHandler::FrameGeometry InputBufferHandler::frameGeometry() const {
  const TriggerSetting& t = settings_.trigger;
  const auto cols = static_cast<uint32_t>(std::max(1, t.gridCols));
  FrameGeometry geometry;
  geometry.gridInterval = intervalInTimestampTicks(t.duration, timeBase_, cols);
  // The delay in columns, with a fraction if need be: 100 columns over 1 s with a delay of -0.2 s
  // gives -20.
  geometry.delaySamples = t.duration > 0 ? static_cast<double>(cols) * t.delay / t.duration : 0.0;
  // Exact mode keeps the delay on whole columns, the other modes on whole ticks. With a grid
  // interval of 10 and a delay of 2.6 columns, exact gives 30 ticks and the others 26.
  const double delayGrid = t.gridMode == static_cast<int32_t>(GridMode::exact)
                               ? static_cast<double>(geometry.gridInterval) * std::round(geometry.delaySamples)
                               : std::trunc(static_cast<double>(geometry.gridInterval) * geometry.delaySamples);
  geometry.delayTicks = std::fabs(delayGrid) < 9.2e18 ? static_cast<int64_t>(delayGrid) : 0;
  return geometry;
}

bool InputBufferHandler::frameComplete(uint64_t start, std::optional<uint64_t> timestampDelta) const {
  // For these types the duration is not checked, so a frame counts as complete once its start lies
  // in the buffers.
  if (isHardwareOrBurst(settings_.trigger.type)) {
    return true;
  }
  // The slowest node decides; a frame that starts after its newest sample is far from complete.
  const int64_t available = deltaTimestamp(start, oldestCurrentTimeStamp() + timestampDelta.value_or(0));
  // The sample delta is added because the last sample stands for the time up to the next one. With
  // a start of 1000, a duration of 100 ticks and a delta of 10, a newest sample at 1090 completes
  // the frame.
  return available >= signedTicks(settings_.trigger.duration, timeBase_);
}

size_t InputBufferHandler::cutEveryPendingFrame(const ModuleData& data, const DemodInfoMap& demodInfos,
                                                MetaDataReadyQueue& ready, const FftHandOver& fft) {
  tracing::ScopedSpan span(kTracer, "InputBufferHandler::cutEveryPendingFrame");
  // This comes first, so that the samples behind the last regular trigger also get frames.
  addTriggersForTheRest();
  const auto [gridInterval, delaySamples, delayTicks] = frameGeometry();
  if (droppedUpTo_ != 0) {
    dropFramesBeforeData(delayTicks);
  }
  const uint64_t newest = newestCurrentTimeStamp();
  // The limit is at least the number of pending frames, since all of them are handed over in this
  // one go.
  const auto limit = std::max<uint64_t>(5, triggerTimes_.size());
  size_t cut = 0;
  while (!triggerTimes_.empty() && !multiBuffer_.empty()) {
    const uint64_t start = triggerTimes_.front().timestamp + static_cast<uint64_t>(delayTicks);
    // Later triggers start even further on, so the loop can end here; they remain in the queue.
    if (deltaTimestamp(start, newest) < 0) {
      break;  // no sample of it has come
    }
    // A frame that its samples did not fill is cut as far as they go, as a preview is.
    const bool partial = !frameComplete(start, data.minTimestampDelta);
    transferInputDataToQueue(gridInterval, delaySamples, delayTicks, limit, partial, demodInfos, ready, fft);
    // The trigger is removed only after its frame is cut, because the cut reads it from the front
    // of the queue.
    popTriggerTime();
    ++cut;
  }
  return cut;
}

bool InputBufferHandler::processTriggers(uint64_t historyLength, bool anyResultGenerated, ModuleData& data,
                                         const std::function<void(uint64_t)>& onTimestampDeltaChange,
                                         const DemodInfoMap& demodInfos, MetaDataReadyQueue& ready,
                                         const FftHandOver& fft) {
  tracing::ScopedSpan span(kTracer, "InputBufferHandler::processTriggers");
  // The time check stays on the left: it also stamps the start of this pass, which the next swap
  // time and the throttling need even if the pass runs early.
  if (!timing_.timeToProcessTriggers() && !turnEarly(data.bufferSize)) {
    return false;
  }
  transferTriggerLowPassFilterData();
  extractMinimumTimeStampDelta(data, onTimestampDeltaChange);
  const auto [gridInterval, delaySamples, delayTicks] = frameGeometry();
  if (droppedUpTo_ != 0) {
    // Lost frames leave the queue before the count, which starts at the front and would otherwise
    // include them.
    dropFramesBeforeData(delayTicks);
  }
  TriggersToProcess todo = calculateNumberOfTriggersToProcess(data.minTimestampDelta);
  const uint64_t limit = calculateMaxNumberOfTriggers(historyLength);
  if (keepsEveryFrame() && todo.count > limit) {
    // The frames beyond the limit wait for the next pass, which comes at once: the buffers keep their data.
    todo.count = limit;
    // Holding the chunks back also leaves the swap time where it is, so the next call is due
    // straight away.
    todo.shiftBuffers = false;
  } else {
    todo.count = applyLimitToNumberOfTriggers(todo.count, limit);
  }

  if (!anyResultGenerated && todo.count == 0 && settings_.preview) {
    if (!triggerTimes_.empty()) {
      // The trigger is not popped after a preview, so the same frame is cut again in full once its
      // samples have come.
      transferInputDataToQueue(gridInterval, delaySamples, delayTicks, limit, true, demodInfos, ready, fft);
    }
  } else {
    for (uint64_t i = 0; i < todo.count && !triggerTimes_.empty(); ++i) {
      transferInputDataToQueue(gridInterval, delaySamples, delayTicks, limit, false, demodInfos, ready, fft);
      popTriggerTime();
    }
  }
  // When the turn is deferred, the swap time is not moved on either, and the pass repeats on the
  // next call until the frame is complete.
  if (todo.shiftBuffers) {
    if (keepsEveryFrame()) {
      // A recording turns its buffers as the next samples come: a frame is never cut from buffers whose newest
      // chunk is an empty one (a stalled stream brings nothing between passes), which the resampler would not
      // take for samples on the grid.
      turnOwed_ = true;
    } else {
      shiftBuffers();
    }
    timing_.calculateNextTriggerProcessingTime(data.bufferSize);
  }
  // Runs last so that the elapsed time covers the cutting of all frames in this pass.
  timing_.throttleIfNecessary();
  return true;
}

void InputBufferHandler::transferInputDataToQueue(uint64_t gridInterval, double delaySamples, int64_t delayTicks,
                                                  uint64_t limit, bool preview, const DemodInfoMap& demodInfos,
                                                  MetaDataReadyQueue& ready, const FftHandOver& fft) {
  tracing::ScopedSpan span(kTracer, "InputBufferHandler::transferInputDataToQueue");
  // A reference into the queue: the caller must not pop this trigger until the frame is handed
  // over.
  const TriggerTime& trigger = triggerTimes_.front();
  const uint64_t frameStart = trigger.timestamp + static_cast<uint64_t>(delayTicks);
  auto frame = std::make_shared<TriggerMetaData>(trigger, gridInterval, delaySamples);
  // Without nodes there is nothing to resample, and the frame goes out carrying only its trigger
  // and grid.
  if (multiBuffer_.empty()) {
    ready.push(frame);
    return;
  }
  const TriggerSetting& t = settings_.trigger;
  const auto cols = static_cast<size_t>(std::max(1, t.gridCols));
  bool anyFft = false;
  for (const auto& [path, node] : multiBuffer_) {
    const auto subscription = subscriptions_.find(path);
    // Nodes without a subscription, such as a lowpass node nobody subscribed to, add nothing to
    // the frame.
    if (subscription == subscriptions_.end()) {
      continue;
    }
    const PathSubscriptionInfo& info = subscription->second;
    NodeTrigMetaData& record = frame->getByPath(path, info.bufferIndices().size(), cols);
    double centreFrequency = 0;
    DataResampler resampler(record, info, frameStart, gridInterval, cols, static_cast<GridMode>(t.gridMode), preview,
                            centreFrequency, static_cast<TriggerType>(t.type));
    if (const auto* pid = dynamic_cast<const VxData<CorePidSample>*>(node.get())) {
      resampler.visitPidSample(*pid);
    } else {
      node->accept(resampler);
    }
    // The exception leaves before the frame is queued and before the caller pops the trigger, so
    // the trigger stays pending.
    if ((settings_.flags & static_cast<int32_t>(SoftwareTrigger::Throw)) != 0 && record.hasDataLoss()) {
      throwWithLocation(VXAPIException("Data loss was detected."));
    }
    // Signals that belong to no known demodulator keep NaN and order 0, which marks the filter
    // data as absent.
    double tc = std::numeric_limits<double>::quiet_NaN();
    uint64_t order = 0;
    if (const auto demod = demodIndexFromPath(path)) {
      const auto device = demodInfos.find(info.device);
      if (device != demodInfos.end() && *demod < device->second.size()) {
        tc = device->second[*demod].timeConstant;
        order = device->second[*demod].order;
      }
    }
    for (const auto& [name, signal] : info.signals) {
      if (!signal.sigInfo) {
        continue;
      }
      const DataAcquisitionModuleSigInfo& selection = DataAcquisitionModuleSigInfo::get(signal.sigInfo);
      if (!selection.hasFft) {
        continue;
      }
      const bool complex = selection.sourceSelector == SourceSelector::Complex;
      // Unless the source is complex, the second index is 0: it is not transformed but has to pass
      // the range check of the FFT step.
      record.addFftReq(name, node->timeBase(), gridInterval, info.bufferIndex(selection.signalIndex),
                       complex ? info.bufferIndex(selection.secondSignalIndex) : 0, selection.sourceSelector,
                       static_cast<FftWindowType>(settings_.fftWindow), tc, order, centreFrequency,
                       settings_.fftPowerCompensation);
      anyFft = true;
    }
  }
  // A frame without spectrum requests, or with no hand-over set, skips the FFT step and is ready
  // at once.
  if (anyFft && fft) {
    fft(frame, static_cast<size_t>(limit));
  } else {
    ready.push(frame);
  }
}

// ---- continuous triggers ----

void ContinuousInputBufferHandler::addTriggers(double bufferSize, std::optional<uint64_t> timestampDelta) {
  const uint64_t newest = newestCurrentTimeStamp();
  if (intervalLearned_) {
    // An interval of 0 would never advance the loop below.
    if (triggerInterval_ == 0) {
      return;
    }
    // Catches up with one trigger per interval, however much data has come since the last call.
    // The limit is applied before each append, so one trigger more than the limit can remain at
    // the end.
    while (lastTriggerTimestamp_ + triggerInterval_ < newest) {
      if (!keepsEveryFrame()) {
        dropNewestPendingBeyondLimit(bufferSize);
      }
      appendNextTrigger();
    }
    return;
  }
  // The interval must be a multiple of the sample spacing, so no trigger is made until that is
  // known.
  if (!timestampDelta || *timestampDelta == 0) {
    return;
  }
  learnTriggerInterval(bufferSize, *timestampDelta, newest);
}

void ContinuousInputBufferHandler::dropNewestPendingBeyondLimit(double bufferSize) {
  const TriggerSetting& t = settings_.trigger;
  const double perBuffer = t.duration > 0 ? std::trunc(bufferSize / t.duration) : 0.0;
  // Twice the larger of the buffer count and the frames that fit in a buffer: a count of 4 with 2
  // s buffers and 0.25 s frames gives 2 * 8 = 16.
  const uint64_t maxPending = 2 * std::max<uint64_t>(bufferCount_, static_cast<uint64_t>(std::min(perBuffer, 1e15)));
  const size_t pending = triggerTimes().size();
  size_t dropped = 0;
  while (triggerTimes().size() > maxPending) {
    // The newest triggers go, and the older ones keep their turn. lastTriggerTimestamp_ is not set
    // back, so dropped triggers are not made again and later ones stay on the same raster.
    popBackTriggerTime();
    ++dropped;
  }
  if (dropped == 0) {
    return;
  }
  if (CounterSet* counters = counterSet()) {
    counters->incrementBy("daq_dropped_continuous_triggers_total", dropped);
  }
  LogRecord(Severity::debug) << "Dropped " << dropped << " continuous trigger(s). Too many pending triggers: "
                             << pending << " . Maximum is " << maxPending << ".";
}

void ContinuousInputBufferHandler::learnTriggerInterval(double bufferSize, uint64_t timestampDelta, uint64_t newest) {
  const TriggerSetting& t = settings_.trigger;
  const double timeBase = triggerTimeBase();
  const auto cols = static_cast<uint32_t>(std::max(1, t.gridCols));
  const uint64_t gridInterval = intervalInTimestampTicks(t.duration, timeBase, cols);
  uint64_t columns = cols;
  // With overlap, the spacing follows the buffer size instead of the frame length: a 200-tick
  // buffer at a grid interval of 10 starts a frame every 20 columns, even if each frame is longer.
  if (settings_.spectrumEnable && settings_.spectrumOverlapped) {
    columns = std::max<uint64_t>(1, intervalInSamples(bufferSize, timeBase, gridInterval));
  }
  // Rounding up keeps each trigger at the same place relative to the samples: 105 columns of 10
  // ticks are 1050, which becomes 1100 at a sample delta of 100.
  triggerInterval_ = roundUpIntervalToMultipleOfSampleInterval(gridInterval * columns, timestampDelta);
  // The first frame starts at the newest sample, so data buffered before the interval was learned
  // gets no trigger.
  lastTriggerTimestamp_ = newest;
  intervalLearned_ = true;
  TriggerTime first;
  first.timestamp = newest;
  addTriggerTimes({first});
}

void ContinuousInputBufferHandler::addTriggersForTheRest() {
  const uint64_t newest = newestCurrentTimeStamp();
  // Unlike the regular pass, this accepts a trigger exactly on the newest sample. With the last
  // trigger at 1000, an interval of 100 and a newest timestamp of 1100, only this loop adds 1100.
  // No pending limit applies here.
  while (intervalLearned_ && triggerInterval_ != 0 && lastTriggerTimestamp_ + triggerInterval_ <= newest) {
    appendNextTrigger();
  }
}

void ContinuousInputBufferHandler::appendNextTrigger() {
  // Steps from the previous trigger, not from the newest sample, so the spacing does not drift
  // with the timing of the calls.
  lastTriggerTimestamp_ += triggerInterval_;
  TriggerTime next;
  next.timestamp = lastTriggerTimestamp_;
  addTriggerTimes({next});
}

void ContinuousInputBufferHandler::onChangeBufferSize(double bufferSize) {
  // With overlapped spectra the interval depends on the buffer size. The next addTriggers call
  // learns it again and starts a new raster at the newest sample; pending triggers are kept.
  intervalLearned_ = false;
  InputBufferHandler::onChangeBufferSize(bufferSize);
}

void ContinuousInputBufferHandler::onChangeBufferCount(uint64_t bufferCount) {
  InputBufferHandler::onChangeBufferCount(bufferCount);
  intervalLearned_ = false;
}

std::unique_ptr<InputBufferHandler> makeInputBufferHandler(uint64_t triggerType, double bufferSize,
                                                           const uint64_t& bufferCount, const double& timeBase,
                                                           const ModuleSettings& settings,
                                                           const PathSubscriptions& subscriptions,
                                                           VXAPIVersion_enum apiLevel) {
  if (triggerType == static_cast<uint64_t>(TriggerType::Continuous)) {
    return std::make_unique<ContinuousInputBufferHandler>(bufferSize, bufferCount, timeBase, settings, subscriptions,
                                                          apiLevel);
  }
  if (triggerType == static_cast<uint64_t>(TriggerType::Burst)) {
    return std::make_unique<BurstInputBufferHandler>(bufferSize, bufferCount, timeBase, settings, subscriptions,
                                                     apiLevel);
  }
  // The remaining trigger types share the base handler, which takes its triggers from the source
  // node or from manual ones.
  return std::make_unique<InputBufferHandler>(bufferSize, bufferCount, timeBase, settings, subscriptions, apiLevel);
}

}  // namespace oxmira::detail
