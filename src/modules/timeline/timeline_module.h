#pragma once
// TimelineModule: the module kind "timelineModule". It runs a timeline experiment on one instrument: on
// execute it starts one internal data acquisition module per group of subscribed signals; its run loop then
// starts the experiment (modulation, compilation and upload of the timeline's program through an internal AWG
// module, node settings, sequencer start) and watches it until the acquisition and the sequencer have both
// finished. In listener mode (mode 1) it sends nothing to the instrument: it waits for the timeline a peer
// module starts there and acquires along with it.
//
// The module is a thin frame over four parts: the device access, the signal-output modulation, the sequence
// part (document, AWG module, experiment runner) and the acquisition part. It drives its internal modules
// only through their public operations and holds no lock while it does; its state machine runs on its own
// thread. Errors of a part reach the caller as VXAPIException "<context>: <reason>". An execute with a device
// set only requests the start: the module's next step makes and arms the acquisition modules, outside the
// module's section, so that no lock of this module is held while the internal modules are waited for; an
// error there ends the module thread like any error of the experiment. What the timeline itself makes
// impossible to arm (no block-tree timeline for the subscribed signals, an acquisition grid that cannot be
// laid out) is refused by the execute, with the context "Error while starting the experiment". An idle step ends as soon as a
// caller queues a set or waits for an execute or a finish.

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "device/types/device_type.h"
#include "modules/common/saving_core_module.h"
#include "modules/timeline/experiment_runner.h"
#include "utils/shared_only.h"

namespace oxmira {

class DeviceAccess;
class ModuleFactory;
class TimelineModuleDaq;
class TimelineModuleSequence;
class TimelineModuleSigout;

class TimelineModule : public SavingCoreModule, public SharedOnly<TimelineModule> {
 public:
  static constexpr const char* kModuleName = "timelineModule";

  enum class ExperimentState : int { Idle = 0, StartRequested = 1, Running = 2 };

  ~TimelineModule() override;

  bool isListenerMode() const;
  void armDataAcquisition(bool withSequence);

  ExperimentState experimentState() const { return experimentState_.load(); }
  TimelineModuleSequence& sequencePart() { return *sequence_; }
  TimelineModuleDaq& daqPart() { return *daq_; }

  // Makes the internal AWG module on the first start, then starts this module's thread.
  void start() override;

 protected:
  // `factory` makes the internal modules; null: the module table's.
  TimelineModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                 const std::string& directory, const std::string& sessionDirectory, ModuleFactory* factory,
                 std::chrono::milliseconds joinTimeout, TimelineTimeouts timeouts = {});

  void pre() override;
  void run() override;
  double doProgress() const override;
  // The internal AWG and acquisition modules, which a connect() makes live again before this module's thread.
  std::vector<CoreModule*> innerModules() override;
  void readSpecifics(CoreNodeTree& tree) override;
  void onFinish() override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal,
                                                                bool internal) override;
  void unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>& info,
                         bool internal) override;
  void resetState() override;

 private:
  friend class SharedOnly<TimelineModule>;

  void onChangeDevice();
  // The checks of the sets that the caller's thread makes (ApiSetCheck): the device, a source string only with a
  // device, the signal outputs' modulation against the device's options.
  void registerSetChecks();
  void onChangeClearHistory();
  void onChangeListenerMode();
  void onChangeEndless();
  // Makes, reuses or drops the acquisition modules for the subscribed groups and arms them.
  void prepareAcquisition();
  void startExperiment();
  void waitForExperiment();

  std::string device_;
  std::unique_ptr<DeviceAccess> deviceAccess_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> clearHistory_;
  std::shared_ptr<ModuleParamInt> historyLength_;
  std::shared_ptr<ModuleParamInt> mode_;
  std::shared_ptr<ModuleParamInt> endless_;
  std::atomic<ExperimentState> experimentState_{ExperimentState::Idle};
  ExceptionCarrier& carrier_;
  ModuleFactory* factory_;
  std::string directoryArg_;
  std::string sessionDirectoryArg_;
  DeviceType deviceType_;
  TimelineTimeouts timeouts_;
  std::unique_ptr<TimelineModuleSigout> sigout_;
  std::unique_ptr<TimelineModuleSequence> sequence_;
  std::unique_ptr<TimelineModuleDaq> daq_;
};

}  // namespace oxmira
