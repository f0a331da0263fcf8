#pragma once
// ScopeModule: the module kind "scopeModule". A caller subscribes scope wave nodes of one or more
// instruments; the module polls their data, turns each node's data into complete scope records (passed
// through, aligned and averaged in the time domain, or transformed into spectra, by `mode`), keeps a bounded
// history of records per node, and hands them to readers or saves them.
//
// Threads: everything runs on the module thread except the reader's side of a read (`readSpecifics`,
// through the request slot "read"), `doProgress` and `doTimestamp`, which read atomic fields.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "device/types/device_type.h"
#include "modules/common/saving_core_module.h"
#include "modules/scope/node_data_processor.h"
#include "modules/scope/scope_settings.h"
#include "nodes/common/core_node_tree.h"
#include "utils/observer_ptr.h"
#include "utils/shared_only.h"
#include "utils/time.h"

namespace oxmira {

class ClientSession;

class ScopeModule : public SavingCoreModule, public SharedOnly<ScopeModule> {
 public:
  ~ScopeModule() override;

  const ScopeSettings& settings() const { return settings_; }

 protected:
  ScopeModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
              const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override { return progress_.load(); }
  bool doTimestamp(uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void onFinish() override { processors_.clear(); }
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal, bool internal) override;
  void resetState() override;

 private:
  friend class SharedOnly<ScopeModule>;

  void registerParameters();
  // The module's client session; null for a session without a connection.
  ClientSession* client() const;
  void publishStatus();
  void processNodeData(NodeData& data);
  std::shared_ptr<ScopeNode> findTargetNode(const std::string& path);
  NodeDataProcessor& findNodeDataProcessor(const std::string& path, const std::shared_ptr<ScopeNode>& target);
  // Module thread, under the read slot's mutex: moves the finished records into the reader's tree.
  void transferDataTo(ObserverPtr<CoreNodeTree> tree);
  void updateProgress();

  // Change handlers.
  void onChangeClearHistory();
  void onChangeMode();
  void onChangeAveragingWeight();
  // The check of a weight's set, on the caller's thread: a weight belongs to the exponential method (the one in
  // force once the queued sets have run). VXAPIException "Setting the "/averager/weight" node has no effect when
  // using the uniform averaging method. ..." otherwise.
  void checkWeightSet();
  void onChangeAveragerResamplingMode();
  void onChangeAveragingMethod();
  void onChangeFftWindow();
  // Takes the parameter's value into `field` when it is at most `bound` (as an unsigned 32-bit number) and
  // restarts on a change; otherwise the parameter goes back to the field's value.
  void takeBoundedChoice(ModuleParamInt& param, int32_t& field, uint32_t bound);

  ScopeSettings settings_;
  ScopeStatus status_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::unordered_map<std::string, std::unique_ptr<NodeDataProcessor>> processors_;
  std::atomic<double> progress_{0};
  CoreNodeTree results_;
  AsymmetricLock<ObserverPtr<CoreNodeTree>> readLock_;
  std::atomic<uint64_t> resultTimestamp_{0};
  ApproximateTimestamps approximateTimestamps_;
  DeviceType deviceType_;

  std::shared_ptr<ModuleParamInt> historyLengthParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamInt> recordsParam_;
  std::shared_ptr<ModuleParamInt> errorParam_;
  std::shared_ptr<ModuleParamDouble> externalScalingParam_;
  std::shared_ptr<ModuleParamInt> modeParam_;
  std::shared_ptr<ModuleParamInt> lastReplaceParam_;
  std::shared_ptr<ModuleParamInt> averagerWeightParam_;
  std::shared_ptr<ModuleParamInt> averagerRestartParam_;
  std::shared_ptr<ModuleParamInt> averagerResamplingModeParam_;
  std::shared_ptr<ModuleParamInt> averagerMethodParam_;
  std::shared_ptr<ModuleParamInt> averagerEnableParam_;
  std::shared_ptr<ModuleParamInt> averagerCountParam_;
  std::shared_ptr<ModuleParamInt> fftWindowParam_;
  std::shared_ptr<ModuleParamInt> fftPowerCompensationParam_;
  std::shared_ptr<ModuleParamInt> fftPowerParam_;
  std::shared_ptr<ModuleParamInt> fftSpectralDensityParam_;
};

}  // namespace oxmira
