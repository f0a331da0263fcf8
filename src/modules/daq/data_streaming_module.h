#pragma once
// DataStreamingModule: the module kind "dataStreamingModule". It records raw streamed signals continuously, for
// a given duration or endlessly, through an inner data acquisition module that runs continuous, exact-grid,
// preview-enabled acquisitions on a client session of its own, and hands the results over flattened: one node
// of doubles per signal and one timestamp node per device. With save/saveonly set, nothing is handed to callers:
// the module reads its inner module itself at intervals, which makes the inner module save what it read.
//
// Only raw signals are taken: wildcards and post-processing operators are refused. The inner module is reached
// only through its public operations, this module's locks before the inner module's.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "modules/common/basic_core_module.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;
class DataAcquisitionModule;

class DataStreamingModule : public BasicCoreModule, public SharedOnly<DataStreamingModule> {
 public:
  static constexpr const char* kModuleName = "dataStreamingModule";

  ~DataStreamingModule() override;

  DataAcquisitionModule& innerModule() { return *daqModule_; }
  // Seconds between the module's own reads in save-only mode.
  double readInterval() const { return readInterval_; }

  // Starts the inner acquisition module, then this module's thread.
  void start() override;

 protected:
  DataStreamingModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                      const std::string& directory, const std::string& sessionDirectory);

  void pre() override;
  void run() override;
  double doProgress() const override;
  bool doTimestamp(uint64_t& timestamp) override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void onExecute() override;
  void onFinish() override;

 private:
  friend class SharedOnly<DataStreamingModule>;

  void registerParameters();
  // The inner module's continuous, exact-grid, preview-enabled acquisition.
  void setUpInnerAcquisition();
  void calculateAndSetParametersForDaqModule();
  void setUpSavingParameters();
  void onChangeFileFormat();
  void onChangeFileName();
  void onChangeSaveOnRead();
  void onChangeSave();
  void onChangeSaveOnly();

  std::shared_ptr<ModuleSession> innerSession_;
  std::shared_ptr<DataAcquisitionModule> daqModule_;
  // Subscriptions arrive on callers' threads, execute reads them on the module thread.
  std::mutex subscribedMutex_;
  std::unordered_set<std::string> subscribedPaths_;
  bool saveOnRead_ = false;
  std::atomic<bool> saveOnly_{false};
  int64_t lastValidFileFormat_ = 0;
  // the last save/filename that files can be written under
  std::string acceptedFileName_ = "data_streaming";

  std::shared_ptr<ModuleParamDouble> durationParam_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::shared_ptr<ModuleParamString> directoryParam_;
  std::shared_ptr<ModuleParamString> fileNameParam_;
  std::shared_ptr<ModuleParamString> csvSeparatorParam_;
  std::shared_ptr<ModuleParamString> csvLocaleParam_;
  std::shared_ptr<ModuleParamInt> saveOnReadParam_;
  std::shared_ptr<ModuleParamInt> saveParam_;
  std::shared_ptr<ModuleParamInt> saveOnlyParam_;

  std::chrono::steady_clock::time_point lastReadTime_;
  double readInterval_ = 2.0;
};

}  // namespace oxmira
