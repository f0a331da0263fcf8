#pragma once
// RecorderModule: the module kind "trigger", which cuts frames of subscribed node data around software
// trigger events. A caller subscribes device nodes, names one node and signal as the trigger source
// (`trigger/0/triggernode`), executes the module and reads back one chunk per trigger event, or one grid of
// rows per group of events, for every subscribed node.
//
// This class holds the module's state, its parameters with their change handlers, the trigger setting that
// the parameters fill, the buffer sizing that keeps delay and duration inside one acquisition window, and the
// operations callers reach directly: progress, timestamp, forced trigger and saving.
//
// Threads: the parameter handlers and `resetState` run on the module thread; `doTrigger`, `doProgress` and
// `doTimestamp` run on a caller's thread and touch only atomic fields.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "api/common/event_allocator.h"
#include "device/types/device_type.h"
#include "modules/common/saving_core_module.h"
#include "modules/common/core_trigger.h"
#include "modules/common/kvt_event_processor.h"
#include "modules/recorder/recorder_echo.h"
#include "nodes/common/container/grid.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/vx_node.h"
#include "utils/shared_only.h"

namespace oxmira {

struct ChunkHeader;
class ClientSession;
class VxNode;

namespace detail {
// The trigger the recorder runs over data of `valueType` for the setting's trigger type: a plain `vxTrigger`
// (which never fires) where the data has no such trigger. Unsigned integers throw VXAPIException
// "VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA not supported by Recorder Module.", other kinds of data Exception
// "Unknown event type.".
std::shared_ptr<vxTrigger> recorderTriggerFor(VXValueType_enum valueType, double timeBase,
                                              const TriggerSetting& setting);
// Drops the pending trigger events, oldest first, whose frames (the event plus `delayTicks`) would begin
// before `oldest`, the oldest sample the input nodes still hold: their data is gone. One throttled warning
// tells how many; returns that number.
size_t dropTriggersBeforeData(std::deque<TriggerTime>& pending, uint64_t oldest, int64_t delayTicks);
}  // namespace detail

class RecorderModule : public SavingCoreModule, public SharedOnly<RecorderModule> {
 public:
  // The smallest window, and the margin every window keeps free of delay and duration.
  static constexpr double kMinBufferSize = 0.1;

  // The one trigger of the module: its setting, the chunks every output node holds, and the trigger events
  // found and not yet cut into frames, oldest first.
  struct TriggerNode {
    TriggerSetting setting{0};
    uint64_t chunkCount = 0;
    std::deque<TriggerTime> pendingTriggers;
  };

  ~RecorderModule() override;

  const TriggerSetting& triggerSetting() const { return trigger_.setting; }
  double bufferSize() const { return bufferSize_; }
  double timeBase() const { return timeBase_; }
  // The longest a reader waits for the module thread (8 s); tests shorten it.
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }

 protected:
  // `requestedBufferSize`: seconds of one window (at least 1 s is used); `flags`: the poll flags of the
  // input nodes (1 fill holes, 2 align, 8 detect holes).
  RecorderModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                 double requestedBufferSize, PollFlags flags, const std::string& directory,
                 const std::string& sessionDirectory);

  void run() override;
  void post() override;
  void doTrigger() override;
  double doProgress() const override;
  bool doTimestamp(uint64_t& timestamp) override;
  void onExecute() override;
  void resetState() override;
  void readSpecifics(CoreNodeTree& tree) override;

 private:
  friend class SharedOnly<RecorderModule>;

  void registerParameters();
  // The checks of the sets that the caller's thread makes (ApiSetCheck): the device, an absolute trigger node,
  // a relative trigger path only with a device, a bandwidth that is a number.
  void registerSetChecks();
  ClientSession& client() const;

  // The steps of one loop iteration (recorder_loop.cpp).
  void step();
  void clearHistoryIfAsked();
  // Every output node without chunks, and no grid begun.
  void emptyOutput();
  void drainWhileFinished();
  // Appends a polled event to its input node and searches it; false for a path that is ignored.
  bool takeEvent(const VxEventHolder& event);
  void addNode(const std::string& path, VXValueType_enum valueType, const VXEvent* event);
  // The low-pass node's path; empty while the trigger source names no device.
  std::string lowpassPath() const;
  void searchTrigger(const std::string& path, const VxEventHolder& event);
  void noteLatestTimestamp(VxNode& node);
  void queueForcedAndGridTriggers();
  void serveRead();

  // The window processing (recorder_window.cpp).
  void processWindow(std::chrono::steady_clock::time_point now);
  void copyLowpassValues();
  // Cuts the frame or grid row of one trigger event out of every input node; returns (complete, created).
  std::pair<bool, bool> cutFrames(const TriggerTime& entry, bool firstInWindow);
  bool cutGridRow(const std::string& path, VxNode& input, VxNode& output, const TriggerTime& entry,
                  bool& complete);
  void moveContinuousWindow();
  std::shared_ptr<ChunkHeader> frameHeader(uint64_t timestamp) const;

  // Change handlers.
  void onChangeBufferSizeOrDuration();
  void onChangeTriggerNode();
  void doRestart();
  void onChangeDevice();
  void onChangeEndless();
  void onChangeForceTrigger();
  void onChangeHysteresis();
  void onChangeBandwidth();
  void onChangeGridMode();
  void onChangeGridOperation();
  void onChangeGridCols();
  void onChangeGridRows();
  void onChangeGridRepetitions();
  void onChangeGridDirection();

  // Derives the trigger source path, signal index and hardware mask, then drops the pending trigger events.
  void updateTriggerSettings();
  void transferTriggerNodeSettings();
  // Copies the text of `param` into `target`; true when it differed.
  static bool transferModuleParam(std::string& target, const ModuleParamString& param);
  // A positive grid count from `param` (0 or less is written back as 1).
  static int32_t positiveGridValue(ModuleParamInt& param);
  // Mirrors the fields that callers' threads read for progress and timestamps.
  void publishProgressFields();
  std::chrono::steady_clock::time_point deadlineFrom(std::chrono::steady_clock::time_point start) const;

  double bufferSize_;
  // The polled events, with demodulator vectors of the newest family as the samples they hold.
  std::shared_ptr<DynamicVxEventAllocator> allocator_ = DynamicVxEventAllocator::create();
  detail::KvtSampleSource samples_;
  CoreNodeTree inputData_;
  CoreNodeTree outputData_;
  CoreNodeTree transferData_;
  std::map<std::string, std::shared_ptr<vxTrigger>> triggers_;
  std::map<std::string, ChunkMetaData> gridStates_;
  uint32_t pollFlags_;
  DeviceFamily deviceFamily_ = DeviceFamily::Nx4;
  DeviceType deviceType_;
  double timeBase_ = 0;
  // The device whose type and time base were read last.
  std::string deviceRead_;
  std::chrono::steady_clock::time_point windowStart_;
  std::chrono::steady_clock::time_point windowDeadline_;
  std::atomic<bool> forceTriggerPending_{false};
  bool aligned_ = false;
  uint64_t latestTimestamp_ = 1;
  uint64_t processedUpTo_ = 1;
  // Where the previous window ended: the input nodes hold no sample at or before it.
  uint64_t inputStart_ = 1;
  std::atomic<uint64_t> resultTimestamp_{0};
  uint64_t frameCount_ = 0;
  std::atomic<uint64_t> completedCount_{0};
  std::atomic<uint64_t> activeRow_{0};
  bool echoPending_ = false;
  RecorderEcho echo_;
  bool triggeredInWindow_ = false;
  bool continuousGridStarted_ = false;
  uint64_t nextGridTimestamp_ = 0;
  uint64_t gridFrameSpacing_ = 0;
  std::chrono::milliseconds readTimeout_{8000};
  bool awgControl_ = false;
  bool endless_ = false;
  std::atomic<bool> progressEndless_{false};
  std::atomic<uint64_t> progressRows_{1};
  std::atomic<uint64_t> progressCount_{1};
  std::string device_;
  TriggerNode trigger_;

  std::shared_ptr<ModuleParamDouble> bufferSizeParam_;
  std::shared_ptr<ModuleParamInt> flagsParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamInt> historyLengthParam_;
  std::shared_ptr<ModuleParamInt> endlessParam_;
  std::shared_ptr<ModuleParamInt> triggeredParam_;
  std::shared_ptr<ModuleParamInt> forceTriggerParam_;
  std::shared_ptr<ModuleParamInt> awgControlParam_;
  std::shared_ptr<ModuleParamString> triggerNodeParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
  std::shared_ptr<ModuleParamInt> sourceParam_;
  std::shared_ptr<ModuleParamInt> typeParam_;
  std::shared_ptr<ModuleParamInt> edgeParam_;
  std::shared_ptr<ModuleParamInt> countParam_;
  std::shared_ptr<ModuleParamDouble> levelParam_;
  std::shared_ptr<ModuleParamDouble> hysteresisParam_;
  std::shared_ptr<ModuleParamInt> findLevelParam_;
  std::shared_ptr<ModuleParamInt> holdOffCountParam_;
  std::shared_ptr<ModuleParamDouble> holdOffTimeParam_;
  std::shared_ptr<ModuleParamDouble> delayParam_;
  std::shared_ptr<ModuleParamDouble> durationParam_;
  std::shared_ptr<ModuleParamDouble> bandwidthParam_;
  std::shared_ptr<ModuleParamInt> bitsParam_;
  std::shared_ptr<ModuleParamInt> bitMaskParam_;
  std::shared_ptr<ModuleParamInt> hwTrigSourceParam_;
  std::shared_ptr<ModuleParamInt> retriggerParam_;
  std::shared_ptr<ModuleParamDouble> pulseMinParam_;
  std::shared_ptr<ModuleParamDouble> pulseMaxParam_;
  std::shared_ptr<ModuleParamInt> eventCountModeParam_;
  std::shared_ptr<ModuleParamInt> gridModeParam_;
  std::shared_ptr<ModuleParamInt> gridOperationParam_;
  std::shared_ptr<ModuleParamInt> gridColsParam_;
  std::shared_ptr<ModuleParamInt> gridRowsParam_;
  std::shared_ptr<ModuleParamInt> gridRepetitionsParam_;
  std::shared_ptr<ModuleParamInt> gridDirectionParam_;
};

}  // namespace oxmira
