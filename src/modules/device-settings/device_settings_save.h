#pragma once
// DeviceSettingsSave: the module kind "deviceSettings". One execute runs its `command` once on the module
// thread for the devices of `device`: "read" reads their setting values (handed to the next read of the
// module's nodes), "save" reads them and writes them to the settings file `path`/`filename`.<format>, and
// "load" writes a settings file back to the devices. Completion shows in `finished`, errors through
// `throwonerror` and `errortext`.
//
// Threads: the commands run on the module thread with the module's own session; callers reach the module
// only through queued sets, execute and reads. The settings read are exchanged with a reader's tree only
// while no command runs (the finished flag is set).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/common/basic_core_module.h"
#include "modules/common/error_handler.h"
#include "nodes/common/core_node_tree.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;

class DeviceSettingsSave : public BasicCoreModule, public SharedOnly<DeviceSettingsSave> {
 public:
  ~DeviceSettingsSave() override;

  // The idle wait of the module thread between passes (10 ms; tests shorten it). Set before the module runs.
  void setIdleSleep(std::chrono::milliseconds sleep) { idleSleep_ = sleep; }

 protected:
  DeviceSettingsSave(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, const std::string& directory,
                     const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override { return 0.0; }
  bool doTimestamp(uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& tree) override;
  void resetState() override;

 private:
  friend class SharedOnly<DeviceSettingsSave>;

  void onChangeDevice();
  void notifyFinished();
  int64_t format() const;
  // The file the commands use: `path` / (`filename` + "." + extension), the name made safe for the folder.
  // VXAPIException when the name sanitises to nothing. Module thread only: it reads the parameters that the
  // thread's queued sets write.
  std::string makeFullPathAndFilename() const;
  ClientSession& client() const;
  // The device list, lower-cased, split at ",", each name trimmed, empty names dropped.
  std::vector<std::string> deviceNames() const;

  void readSettingsFromDevices(const std::vector<std::string>& devices);
  void readAndSaveDeviceSettings(const std::vector<std::string>& devices);
  void loadSettingsFromFileAndWriteToDevices(const std::vector<std::string>& devices);
  void saveFile(const std::vector<std::string>& devices);
  void loadFile(const std::vector<std::string>& devices);

  std::string deviceList_;
  CoreNodeTree settings_;
  std::string path_;
  std::string filename_;
  std::string command_;
  std::shared_ptr<ModuleParamString> deviceParam_;
  std::shared_ptr<ModuleParamInt> finishedParam_;
  std::shared_ptr<ModuleParamString> pathParam_;
  std::shared_ptr<ModuleParamString> filenameParam_;
  std::shared_ptr<ModuleParamString> commandParam_;
  std::shared_ptr<ModuleParamInt> fileFormatParam_;
  std::atomic<uint64_t> completions_{0};
  std::unique_ptr<ErrorHandler> errorHandler_;
  std::chrono::milliseconds idleSleep_{10};
};

}  // namespace oxmira
