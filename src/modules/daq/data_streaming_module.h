#pragma once
// DataStreamingModule: the module kind "dataStreamingModule". It records raw streamed signals continuously, for
// a given duration or endlessly, through an inner data acquisition module that runs continuous, exact-grid,
// preview-enabled acquisitions on a client session of its own, and hands the results over flattened: one node
// of doubles per signal and one timestamp node per device. With save/saveonly set, nothing is handed to callers:
// the module reads its inner module itself at intervals, which makes the inner module save what it read.
//
// A recording is over for a caller only once what it recorded is in its files: finished() reads True when the
// inner module has finished, the module has made its last read of it (save-only mode) and the inner module's
// saver has written (or told the failure of) every save handed to it. finish() returns, and a clear (the
// module's stop) goes on to stop the module, only once that is so, waiting at most kSaveWait for the saver; a
// finish that waits longer raises a timeout, a stop goes on with what is left to the saver's drain at its stop.
// A recording that fails is over as well: one whose inner module's thread ended on an error, and one whose read
// failed (the module's thread then ends on that error, and finished() reads True once the error is handed over);
// a finish whose inner finish or last read fails raises that error and takes the end.
//
// A recording that a lost connection ends keeps what it received before the loss: the inner module cuts and
// saves it, and the loss, raised by finished() and finish() once those saves are written (and by every call
// after), says up to which timestamp the files hold data; a clear waits for those saves as well.
//
// Only raw signals are taken: wildcards and post-processing operators are refused. The inner module is reached
// only through its public operations, this module's locks before the inner module's.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "modules/common/basic_core_module.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;
class DataAcquisitionModule;

class DataStreamingModule : public BasicCoreModule, public SharedOnly<DataStreamingModule> {
 public:
  static constexpr const char* kModuleName = "dataStreamingModule";
  // How long finish() and a stop wait for the saver to write what was recorded.
  static constexpr std::chrono::milliseconds kSaveWait{60000};

  ~DataStreamingModule() override;

  DataAcquisitionModule& innerModule() { return *daqModule_; }
  // Seconds between the module's own reads in save-only mode.
  double readInterval() const { return readInterval_; }

  // Starts the inner acquisition module, then this module's thread.
  void start() override;
  // From another thread, while the module runs: in save-only mode a recording in progress is finished first,
  // and what it recorded is written (at most kSaveWait), before the stop is asked for. Never throws.
  void requestStop() override;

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
  // The inner module's finish and the last read of save-only mode on the module thread, then, on the caller's
  // thread, the wait for the saver to write what was recorded (a timeout raises VX_ERROR_TIMEOUT).
  void doFinish() override;
  bool doFinished() const override;
  // The inner module takes the loss first, so that it keeps what it recorded; this module's thread then ends on
  // the inner module's loss, which says what the files hold.
  void doConnectionLost(std::exception_ptr loss) override;
  // The inner acquisition module, which a connect() makes live again before this module's thread.
  std::vector<CoreModule*> innerModules() override { return {daqModule_.get()}; }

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
  // Save-only mode: reads the inner module and drops what it hands over; the read makes it save that. A read
  // that fails takes the end of the recording as it unwinds.
  void readToSave();
  // Whether the inner module's saver has requests left to write.
  bool savesPending() const;
  // Caller's thread: waits until no save request is left to write, at most `wait`; false when some still is.
  bool awaitSaves(std::chrono::milliseconds wait) const;
  // A stop from a caller's thread: a save-only recording in progress is finished, and the saves of what was
  // recorded (also those of a recording that a loss ended) are waited for, at most kSaveWait. Never throws.
  void finishRecordingForStop();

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

  // The end of the recording is not yet taken from the inner module: its last read (save-only mode) is still
  // to come, or the step has not yet seen the inner module finished. Set by execute.
  std::atomic<bool> endOwed_{false};
  std::chrono::steady_clock::time_point lastReadTime_;
  double readInterval_ = 2.0;
};

}  // namespace oxmira
