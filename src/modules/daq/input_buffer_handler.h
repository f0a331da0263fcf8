#pragma once
// The input buffer of the data acquisition module: the recent data of every externally subscribed node in a
// fixed number of time chunks, the software trigger search on the trigger node, the pending triggers in time
// order, and the processing pass that, at most once per buffer interval, cuts the frames that are complete out
// of the buffers (through the resampler), hands them on, and rotates the buffers.
//
// `InputBufferHandler` serves the software triggers (types 1 to 8); `ContinuousInputBufferHandler` synthesizes
// one trigger per frame length (type 0); `BurstInputBufferHandler` (burst_input_buffer_handler.h) takes the
// triggers that the KVT family's vector blocks carry (type 9). Vector events of that family pass the
// `KvtEventProcessor` first and are stored as the sample events it converts them into. Everything runs on the module thread; frames leave only through the
// ready queue and the FFT hand-over.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/common/event_allocator.h"
#include "modules/common/core_trigger.h"
#include "modules/common/demodulator_filter.h"
#include "modules/common/module_signals.h"
#include "modules/daq/daq_settings.h"
#include "modules/common/kvt_event_processor.h"
#include "modules/daq/meta_data_queues.h"
#include "nodes/common/core_node_tree.h"

namespace oxmira {

class CounterSet;

namespace detail {

using PathSubscriptions = std::unordered_map<std::string, PathSubscriptionInfo>;
using DemodInfoMap = std::map<std::string, std::vector<DemodInfo>>;
// Hands a frame with FFT requests to the FFT worker, which keeps at most the given number pending.
using FftHandOver = std::function<void(const TriggerMetaDataPtr&, size_t)>;

struct StorePollDataResult {
  // the data went into the buffers
  bool stored = false;
  // the trigger that searched the event, if any
  std::shared_ptr<vxTrigger> trigger;
  // the smallest sample interval reported with burst triggers
  std::optional<uint64_t> sampleInterval;
  // the vector decoder saw a trigger index twice
  bool duplicated = false;
};

// When the next processing pass is due, and how many frames a pass may take.
class InputBufferTimingHandler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit InputBufferTimingHandler(double bufferSize);

  void updateNextSwapTime(double bufferSize);
  void calculateNextTriggerProcessingTime(double bufferSize);
  // Notes now as the processing time; true when the next swap time lies before it.
  bool timeToProcessTriggers();
  // Shrinks the factor after a slow pass (101 ms or more), lets it recover by 10 % after a fast one.
  void throttleIfNecessary();
  double throttlingFactor() const { return throttlingFactor_; }

 private:
  // Whole microseconds of `seconds`; what no clock can hold is the longest interval it can.
  static Clock::duration interval(double seconds);

  Clock::time_point lastProcessingTime_;
  Clock::time_point lastSwapTime_;
  Clock::time_point nextSwapTime_;
  double throttlingFactor_ = 1.0;
};

class InputBufferHandler {
 public:
  struct TriggersToProcess {
    bool shiftBuffers = true;
    uint64_t count = 0;
  };

  InputBufferHandler(double bufferSize, const uint64_t& bufferCount, const double& timeBase,
                     const ModuleSettings& settings, const PathSubscriptions& subscriptions,
                     VXAPIVersion_enum apiLevel);
  virtual ~InputBufferHandler();
  InputBufferHandler(const InputBufferHandler&) = delete;
  InputBufferHandler& operator=(const InputBufferHandler&) = delete;

  void setCounterSet(CounterSet* counterSet) { counterSet_ = counterSet; }
  CounterSet* counterSet() const { return counterSet_; }
  // A recording keeps every frame of what it received: no frame is dropped to stay close to real time (the
  // pending and per-pass limits only spread the work over passes), and the buffers turn only as new samples come,
  // so that a stalled stream does not turn away what a frame still needs. What is lost all the same is warned of
  // with its span.
  void keepEveryFrame(bool keep) { keepEveryFrame_ = keep; }
  bool keepsEveryFrame() const { return keepEveryFrame_; }

  // Stores one polled event; the KVT family's vector events are decoded through the session (device
  // properties) into events from `allocator` first.
  StorePollDataResult storePollData(const VxEventHolder& event, ClientSession& session, VxEventAllocator& allocator);
  // The same for an event that needs no decoding (no KVT vector).
  StorePollDataResult storePollData(const VxEventHolder& event);
  void addManualTrigger();
  virtual void addTriggers(double bufferSize, std::optional<uint64_t> timestampDelta);
  // A measurement starts: the vector decoder forgets its paths.
  virtual void onExecute() { eventProcessor_.clear(); }
  virtual void onChangeSpectrumOverlapped() {}
  virtual void onChangeBufferSize(double bufferSize);
  virtual void onChangeBufferCount(uint64_t bufferCount);
  // Stores the events the vector decoder made of one block.
  virtual StorePollDataResult storeKvtVxEvents(const KvtEventProcessor::ProcessResult& result);
  KvtEventProcessor& eventProcessor() { return eventProcessor_; }

  // The end of a recording (its connection was lost): every pending frame that a sample of has come is cut, the
  // one the newest samples are still filling as far as they go (marked as a preview), and the trigger of the
  // frame after the last one is made first when samples of it have come. Returns the frames cut.
  size_t cutEveryPendingFrame(const ModuleData& data, const DemodInfoMap& demodInfos, MetaDataReadyQueue& ready,
                              const FftHandOver& fft);
  // The processing pass; true when it ran.
  bool processTriggers(uint64_t historyLength, bool anyResultGenerated, ModuleData& data,
                       const std::function<void(uint64_t)>& onTimestampDeltaChange, const DemodInfoMap& demodInfos,
                       MetaDataReadyQueue& ready, const FftHandOver& fft);
  uint64_t calculateMaxNumberOfTriggers(uint64_t historyLength) const;
  uint64_t applyLimitToNumberOfTriggers(uint64_t count, uint64_t limit);
  TriggersToProcess calculateNumberOfTriggersToProcess(std::optional<uint64_t> timestampDelta);

  uint64_t newestCurrentTimeStamp() const;
  uint64_t oldestCurrentTimeStamp() const;
  uint64_t currentTimeStampForNode(const std::string& path) const;
  uint64_t oldestTimeStamp() const;
  double triggerTimeBase() const { return timeBase_; }
  uint64_t bufferCount() const { return bufferCount_; }
  double throttlingFactor() const { return timing_.throttlingFactor(); }
  void resizeMultiBuffer(uint64_t chunkCount);
  const CoreNodeTree& multiBuffer() const { return multiBuffer_; }

  void addTriggerTimes(const std::vector<TriggerTime>& times);
  void popTriggerTime();
  void popBackTriggerTime();
  const std::deque<TriggerTime>& triggerTimes() const { return triggerTimes_; }

 protected:
  bool storePollDataInternal(const VxEventHolder& event);
  // A run of events of one path; false for none.
  bool storePollDataInternal(const std::vector<VxEventHolder>& events);
  std::shared_ptr<vxTrigger> findTriggerPoints(const VxEventHolder& event);
  void transferInputDataToQueue(uint64_t gridInterval, double delaySamples, int64_t delayTicks, uint64_t limit,
                                bool preview, const DemodInfoMap& demodInfos, MetaDataReadyQueue& ready,
                                const FftHandOver& fft);
  std::string lowpassPath() const;
  // Whether the samples of the frame that starts at `start` have all come, judged by the slowest node (a
  // hardware or burst trigger's frame always counts as complete).
  bool frameComplete(uint64_t start, std::optional<uint64_t> timestampDelta) const;
  // The triggers still missing for what the buffers hold, at the end of a recording; none by default.
  virtual void addTriggersForTheRest() {}
  // Whether the buffers turn before their time is up; never by default.
  virtual bool turnEarly(double /*bufferSize*/) const { return false; }
  // The newest chunk of a node holds samples over `bufferSize` seconds or more: they came faster than the
  // buffers turn, as a backlog read at once does.
  bool newestChunkHoldsABuffer(double bufferSize) const;

  const ModuleSettings& settings_;
  const uint64_t& bufferCount_;

 private:
  // The grid of every frame: the column spacing in ticks, the delay in columns and in ticks.
  struct FrameGeometry {
    uint64_t gridInterval = 0;
    double delaySamples = 0;
    int64_t delayTicks = 0;
  };
  FrameGeometry frameGeometry() const;
  void addNode(const std::string& path, VXValueType_enum valueType);
  void stealTimestampIfNodeDoesNotHaveOne(const std::string& path, VxNode& node);
  void transferTriggerLowPassFilterData();
  void extractMinimumTimeStampDelta(ModuleData& data, const std::function<void(uint64_t)>& onTimestampDeltaChange);
  // Rotates the buffers, noting the newest sample the dropped chunks held.
  void shiftBuffers();
  // Whether the oldest chunk of `node` may hold samples: not one that never held any, nor one that a resize added
  // at the front.
  static bool oldestChunkMayHoldSamples(const VxNode& node);
  // Drops the pending triggers whose frames begin before the oldest buffered sample.
  void dropFramesBeforeData(int64_t delayTicks);

  const double& timeBase_;
  const PathSubscriptions& subscriptions_;
  std::map<std::string, std::shared_ptr<vxTrigger>> triggers_;
  std::deque<TriggerTime> triggerTimes_;
  InputBufferTimingHandler timing_;
  VXAPIVersion_enum apiLevel_;
  KvtEventProcessor eventProcessor_;
  CoreNodeTree multiBuffer_;
  CounterSet* counterSet_ = nullptr;
  bool keepEveryFrame_ = false;
  // A recording's pass decided to turn the buffers: they turn before the next samples are stored.
  bool turnOwed_ = false;
  // The newest sample the buffers have dropped: a frame that starts there or before lacks data.
  uint64_t droppedUpTo_ = 0;
};

class ContinuousInputBufferHandler : public InputBufferHandler {
 public:
  using InputBufferHandler::InputBufferHandler;

  void addTriggers(double bufferSize, std::optional<uint64_t> timestampDelta) override;
  void onChangeSpectrumOverlapped() override { intervalLearned_ = false; }
  void onChangeBufferSize(double bufferSize) override;
  void onChangeBufferCount(uint64_t bufferCount) override;

 protected:
  // A backlog read at once turns the buffers as soon as the newest chunk holds a buffer's span, so that its
  // frames are cut as it comes instead of piling up as triggers beyond the pending limit.
  bool turnEarly(double bufferSize) const override { return newestChunkHoldsABuffer(bufferSize); }
  // Up to the newest sample: a frame that holds only it has its trigger as well.
  void addTriggersForTheRest() override;

 private:
  // The trigger one interval after the last one.
  void appendNextTrigger();
  // A live view stays close to real time: beyond twice the buffers' frames, the newest pending triggers go.
  void dropNewestPendingBeyondLimit(double bufferSize);
  // The first call with a known sample interval: the interval of the triggers, and one at the newest sample.
  void learnTriggerInterval(double bufferSize, uint64_t timestampDelta, uint64_t newest);

  uint64_t lastTriggerTimestamp_ = 0;
  bool intervalLearned_ = false;
  uint64_t triggerInterval_ = 0;
};

// The handler of a trigger type: continuous (0) or the software search (every other type).
std::unique_ptr<InputBufferHandler> makeInputBufferHandler(uint64_t triggerType, double bufferSize,
                                                           const uint64_t& bufferCount, const double& timeBase,
                                                           const ModuleSettings& settings,
                                                           const PathSubscriptions& subscriptions,
                                                           VXAPIVersion_enum apiLevel);

}  // namespace detail

}  // namespace oxmira
