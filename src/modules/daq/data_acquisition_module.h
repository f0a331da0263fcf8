#pragma once
// DataAcquisitionModule: the module kind "dataAcquisitionModule". It captures subscribed device signals
// continuously or around software and hardware triggers, puts each captured frame onto a grid of columns (or
// turns it into a spectrum) and delivers the frames as rows of grids.
//
// This class holds the module's parameters with their change handlers, the settings records it shares with its
// handlers, its signal subscriptions with the demodulator bookkeeping behind them, the reset of its state, and
// the hand-over of results to a reading caller and to the saver.
//
// Threads: parameter handlers, subscriptions, `resetState` and `run` belong to the module thread. A caller's
// read waits for the module thread under the transfer mutex (at most the read time-out, 8 s); `doTrigger`,
// `doProgress` and `doTimestamp` touch only atomic fields.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/common/saving_core_module.h"
#include "modules/common/demodulator_filter.h"
#include "modules/daq/daq_settings.h"
#include "modules/daq/fft_calc.h"
#include "modules/daq/input_buffer_handler.h"
#include "modules/daq/meta_data_queues.h"
#include "modules/daq/output_data_handler.h"
#include "nodes/common/core_node_tree.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;

class DataAcquisitionModule : public SavingCoreModule, public SharedOnly<DataAcquisitionModule> {
 public:
  static constexpr const char* kModuleName = "dataAcquisitionModule";

  ~DataAcquisitionModule() override;

  const detail::ModuleSettings& settings() const { return settings_; }
  const detail::ModuleData& moduleData() const { return data_; }
  const std::map<std::string, std::vector<detail::DemodInfo>>& demodInfos() const { return demodInfos_; }
  bool isOutputDataPaused() const;
  // The longest a reader waits for the module thread (8 s); tests shorten it.
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // The output of the module thread; read only while it is stopped.
  detail::OutputDataHandler& outputDataHandler() { return *output_; }
  // For a module that records for another one (`module`, as messages name it), before it starts: every sample
  // that reaches the module goes into its frames, none is dropped to keep a live view close to real time. A
  // recording that a lost connection ends (its own, or the loss connectionLost tells) first keeps what it had
  // received: every frame of it is cut, the last one as far as its samples go, and, with save/saveonread set,
  // all that no read has saved yet is handed to the saver. The loss then says up to which timestamp the files
  // hold data, and so does the warning that tells the recording's end.
  void recordFor(const std::string& module);

 protected:
  DataAcquisitionModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                        const std::string& directory, const std::string& sessionDirectory);

  void pre() override;
  void run() override;
  void doTrigger() override;
  double doProgress() const override;
  bool doTimestamp(uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void onExecute() override;
  void onFinish() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal, bool internal) override;
  void unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>& info,
                         bool internal) override;
  void resetState() override;
  void post() override;
  // A recording takes the loss in its next step, so that it keeps what it received first.
  void doConnectionLost(std::exception_ptr loss) override;

 private:
  friend class SharedOnly<DataAcquisitionModule>;

  void registerParameters();
  ClientSession& client() const;

  // Change handlers.
  void onChangeEnable();
  void onChangeFlags();
  void onChangeDevice();
  void onChangeEndless();
  void onChangeForceTrigger();
  void onChangeFftWindow();
  void onChangeFftWindowCompensation();
  void onChangeSpectrumEnable();
  void onChangeSpectrumFrequencySpan();
  void onChangeSpectrumAutoBandwidth();
  void onChangeSpectrumOverlapped();
  void onChangeTriggerType();
  void onChangeTriggerHysteresis();
  void onChangeDuration();
  void onChangeRefreshRate();
  void onChangeGridMode();
  void onChangeGridCols();
  void onChangeGridRows();
  void onChangeGridRepetitions();
  void onChangeGridWaterfall();
  void onChangeGridDirection();
  void onChangeStartTime();

  // Settings adjustments.
  void adaptDelayAndDuration();
  void clampMinDuration();
  void updateColSize();
  void transferTriggerSettings();
  void forceSpectrumSettings();
  void autoBandwidth();
  // Whether any subscribed signal is transformed into the frequency domain.
  bool anyFrequencyDomainSignal();
  // The demodulator records of a device, grown to hold `demod`; the new records read their filter.
  std::vector<detail::DemodInfo>& demodInfosFor(const std::string& device, uint64_t demod);
  void readDemodFilter(const std::string& device, uint64_t demod, detail::DemodInfo& info);
  void setDemodSubscriptions(const std::string& device, uint64_t demod, bool subscribe);

  // The steps of the loop.
  void step();
  void doOneRunningIteration();
  // The end of a recording on `loss`: keeps what was received, warns of the end, and raises the loss with the
  // words of what the files hold.
  [[noreturn]] void endRecordingOnLoss(const std::exception_ptr& loss);
  // Waits until the saver has written what the end of the recording handed it, at most a minute, and no longer
  // than until the module is stopped.
  void awaitSavesOfTheEnd();
  // The loss with the words of what the files hold, once the warning of the recording's end has told them.
  std::exception_ptr endOfRecording(const std::exception_ptr& loss, const std::string& words);
  // Reads what the stream holds into the input buffer, until it brings nothing or a second has passed.
  void drainStream();
  // The loss that connectionLost told and no step has taken yet, taken now.
  std::exception_ptr takeToldLoss();
  // Cuts every frame still pending and hands all that no read has saved to the saver (with save/saveonread);
  // the words of what the files hold then, or nothing when the module saves no reads or recorded nothing.
  std::optional<std::string> keepWhatWasReceived();
  // keepWhatWasReceived() once a loss ended the recording, the first time only; a failure of it is warned of and
  // gives no words.
  std::optional<std::string> keepOnLoss();
  // Polls one event, waiting at most `wait` for it, and hands it to the input buffer; false when none came.
  bool recordData(std::chrono::milliseconds wait);
  // A setting the module watches changed: the demodulator's filter or rate, or another internal node. False
  // when the path has no internal subscription.
  bool handleInternalSubscription(const VxEventHolder& event, const std::string& path,
                                  const PathSubscriptionInfo& info);
  void handleChangeInMinTimeStampDelta(uint64_t ticks);
  void makeInputBufferHandler();
  void handleFinished();
  void renewOutputDataHandler();
  std::unique_ptr<detail::OutputDataHandler> makeOutputDataHandler();
  void handleSavingAndDataTransfer();

  detail::ModuleSettings settings_;
  detail::ModuleData data_;
  bool triggerTypeChanged_ = false;
  bool transferringTriggerSettings_ = false;
  // The demodulator whose reported rate the span follows during the reset it starts: its rate is not written
  // back. A rate reported late (a subscription's first value behind the module's own write) would otherwise be
  // written again and answered by the write it overtook, back and forth without end.
  std::optional<std::pair<std::string, uint64_t>> rateReportedBy_;
  std::atomic<bool> forceTriggerPending_{false};
  bool recentlyTriggered_ = false;
  // The module that this one records for (empty: none), and the newest timestamp handed to its saver.
  std::string recordsFor_;
  uint64_t savedUpTo_ = 0;
  std::mutex toldLossMutex_;
  std::exception_ptr toldLoss_;
  // The recording's loss is taken: what it received is kept once.
  bool lossTaken_ = false;
  // The last poll found the stream empty: the next one waits for it.
  bool streamIdle_ = false;
  std::map<std::string, std::vector<detail::DemodInfo>> demodInfos_;
  std::shared_ptr<detail::MetaDataReadyQueue> readyQueue_;
  std::shared_ptr<detail::FftCalc> fftCalc_;
  std::unique_ptr<detail::OutputDataHandler> output_;
  std::unique_ptr<detail::InputBufferHandler> inputBuffer_;
  // the events the KVT family's vector blocks are converted into
  std::shared_ptr<DynamicVxEventAllocator> eventAllocator_ = DynamicVxEventAllocator::create();
  CoreNodeTree transferData_;
  // Copies of the output handler's counters for callers' threads: the handler is replaced on resets.
  std::atomic<uint64_t> lastChunkModified_{0};
  std::atomic<double> progress_{0.0};
  std::chrono::milliseconds readTimeout_{8000};

  std::shared_ptr<ModuleParamInt> enableParam_;
  std::shared_ptr<ModuleParamDouble> bufferSizeParam_;
  std::shared_ptr<ModuleParamInt> bufferCountParam_;
  std::shared_ptr<ModuleParamDouble> refreshRateParam_;
  std::shared_ptr<ModuleParamInt> flagsParam_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamInt> historyLengthParam_;
  std::shared_ptr<ModuleParamInt> endlessParam_;
  std::shared_ptr<ModuleParamInt> triggeredParam_;
  std::shared_ptr<ModuleParamInt> forceTriggerParam_;
  std::shared_ptr<ModuleParamInt> awgControlParam_;
  std::shared_ptr<ModuleParamInt> previewParam_;
  std::shared_ptr<ModuleParamInt> fftAbsoluteParam_;
  std::shared_ptr<ModuleParamInt> fftWindowParam_;
  std::shared_ptr<ModuleParamInt> fftPowerCompensationParam_;
  std::shared_ptr<ModuleParamInt> spectrumEnableParam_;
  std::shared_ptr<ModuleParamDouble> frequencySpanParam_;
  std::shared_ptr<ModuleParamInt> autoBandwidthParam_;
  std::shared_ptr<ModuleParamInt> overlappedParam_;
  std::shared_ptr<ModuleParamString> triggerNodeParam_;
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
  std::shared_ptr<ModuleParamDouble> pulseMinParam_;
  std::shared_ptr<ModuleParamDouble> pulseMaxParam_;
  std::shared_ptr<ModuleParamInt> eventCountModeParam_;
  std::shared_ptr<ModuleParamInt> gridModeParam_;
  std::shared_ptr<ModuleParamInt> gridColsParam_;
  std::shared_ptr<ModuleParamInt> gridRowsParam_;
  std::shared_ptr<ModuleParamInt> gridRepetitionsParam_;
  std::shared_ptr<ModuleParamInt> gridRowRepetitionParam_;
  std::shared_ptr<ModuleParamInt> gridDirectionParam_;
  std::shared_ptr<ModuleParamInt> gridWaterfallParam_;
  std::shared_ptr<ModuleParamInt> gridOverwriteParam_;
  std::shared_ptr<ModuleParamInt> pauseOutputParam_;
  std::shared_ptr<ModuleParamInt> startTimeParam_;
};

}  // namespace oxmira
