#pragma once
// Fakes of the modules the timeline module drives, the test `ModuleFactory` that makes them, and a device
// that answers reads from a table: the timeline's parts are tested against them, every module on a thread of
// its own, reached only through its public operations as the real ones are.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/common/module_names.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "modules/awg/status_notice.h"
#include "modules/common/basic_core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_test_support.h"
#include "timeline/timeline/device_access_interface.h"
#include "utils/path/path_signal_pair.h"
#include "utils/shared_only.h"

namespace oxmira::testing {

// What a fake AWG module does when it is given a program: the statuses it reports afterwards.
struct AwgScript {
  // compiler/status after the program: -1 never finishes, 0 success, 1 failure, 2 warnings
  int64_t compileStatus = 0;
  std::string statusText = "Compilation successful";
  // elf/status after a successful compilation: -1 never starts, 2 stays in progress, 0 done, 1 failed
  int64_t elfStatus = 0;
  // finish answers with this error (a module that no longer answers)
  bool finishThrows = false;
  // Above 0: the statuses arrive this long after the program (until then -1), each with a notice to the
  // owner, as a compiling module's do.
  std::chrono::milliseconds statusDelay{0};
};

// The AWG module as the timeline sees it: its parameters, scripted statuses, and a record of what was asked.
class FakeAwgModule : public BasicCoreModule, public SharedOnly<FakeAwgModule>, public StatusNotice {
 public:
  void noticeStatusTo(Notifier notifier) override {
    std::lock_guard lock(recordMutex_);
    notifier_ = std::move(notifier);
  }

  AwgScript script;
  std::atomic<int> executes{0};
  std::atomic<int> finishes{0};

  std::vector<int64_t> enables() {
    std::lock_guard lock(recordMutex_);
    return enables_;
  }
  std::vector<std::string> programs() {
    std::lock_guard lock(recordMutex_);
    return programs_;
  }

 protected:
  void run() override {
    handleExternalRequests();
    if (statusDue_ && std::chrono::steady_clock::now() >= *statusDue_) {
      statusDue_.reset();
      applyScript();
      std::lock_guard lock(recordMutex_);
      notifier_.notify();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double doProgress() const override { return 0.0; }
  void onExecute() override { ++executes; }
  void onFinish() override {
    ++finishes;
    if (script.finishThrows) {
      throwWithLocation(VXTimeoutException("Timeout during finish in awgModule module."));
    }
  }

 private:
  friend class SharedOnly<FakeAwgModule>;
  FakeAwgModule(ExceptionCarrier& carrier, AwgScript given)
      : BasicCoreModule("awgModule", carrier, std::make_shared<RecordingModuleSession>(),
                        "/tmp/oxmira-timeline-tests", "", std::chrono::milliseconds(10000)),
        script(std::move(given)) {
    auto factory = paramFactory();
    const ParamLimits<int64_t> any;
    const ParamLimits<std::string> texts;
    constexpr auto normal = ModuleParamTraits::Normal;
    factory.makeParam(index_, "index", int64_t{0}, any, normal);
    factory.makeParam(device_, "device", std::string(), texts, normal);
    factory.makeParam(sequencerType_, "sequencertype", int64_t{1}, any, normal);
    factory.makeParam(source_, "compiler/sourcestring", std::string(), this, &FakeAwgModule::onProgram, texts,
                      normal);
    factory.makeParam(compilerStatus_, "compiler/status", int64_t{-1}, any, normal);
    factory.makeParam(statusString_, "compiler/statusstring", std::string(), texts, normal);
    factory.makeParam(elfStatus_, "elf/status", int64_t{-1}, any, normal);
    factory.makeParam(enable_, "awg/enable", int64_t{0}, this, &FakeAwgModule::onEnable, any, normal);
  }

  void onProgram() {
    {
      std::lock_guard lock(recordMutex_);
      programs_.push_back(source_->getString());
    }
    if (script.statusDelay.count() > 0) {
      compilerStatus_->setWithoutCallback(int64_t{-1});
      elfStatus_->setWithoutCallback(int64_t{-1});
      statusDue_ = std::chrono::steady_clock::now() + script.statusDelay;
      return;
    }
    applyScript();
  }
  void applyScript() {
    compilerStatus_->setWithoutCallback(script.compileStatus);
    statusString_->setWithoutCallback(script.statusText);
    elfStatus_->setWithoutCallback(script.compileStatus == 0 ? script.elfStatus : int64_t{-1});
  }
  void onEnable() {
    std::lock_guard lock(recordMutex_);
    enables_.push_back(enable_->getInt());
  }

  std::shared_ptr<ModuleParamInt> index_;
  std::shared_ptr<ModuleParamString> device_;
  std::shared_ptr<ModuleParamInt> sequencerType_;
  std::shared_ptr<ModuleParamString> source_;
  std::shared_ptr<ModuleParamInt> compilerStatus_;
  std::shared_ptr<ModuleParamString> statusString_;
  std::shared_ptr<ModuleParamInt> elfStatus_;
  std::shared_ptr<ModuleParamInt> enable_;
  std::mutex recordMutex_;
  std::vector<int64_t> enables_;
  std::vector<std::string> programs_;
  Notifier notifier_;
  std::optional<std::chrono::steady_clock::time_point> statusDue_;
};

// An acquisition module that records every parameter set in order ("grid/cols=100") and its subscriptions;
// an executed module finishes at once when `finishOnExecute`.
class FakeDaqModule : public BasicCoreModule, public SharedOnly<FakeDaqModule> {
 public:
  std::atomic<bool> finishOnExecute{false};
  std::atomic<int> executes{0};
  std::atomic<double> progressValue{0.0};
  // What a read hands over; set before the first read.
  std::function<void(CoreNodeTree&)> output;

  std::vector<std::string> sets() {
    std::lock_guard lock(recordMutex_);
    return sets_;
  }
  // The signal texts subscribed, as the module got them.
  std::vector<std::string> subscribed() {
    std::lock_guard lock(recordMutex_);
    return signals_;
  }

 protected:
  void run() override {
    handleExternalRequests();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  double doProgress() const override { return progressValue.load(); }
  void readSpecifics(CoreNodeTree& tree) override {
    if (output) output(tree);
  }
  void onExecute() override {
    ++executes;
    if (finishOnExecute) {
      setFinished(true);
    }
  }
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal,
                                                                bool internal) override {
    {
      std::lock_guard lock(recordMutex_);
      signals_.push_back(signal.pathSignal());
    }
    return BasicCoreModule::subscribeDetail(signal, internal);
  }

 private:
  friend class SharedOnly<FakeDaqModule>;
  FakeDaqModule(ExceptionCarrier& carrier, std::shared_ptr<RecordingModuleSession> recording)
      : BasicCoreModule("dataAcquisitionModule", carrier, recording, "/tmp/oxmira-timeline-tests", "",
                        std::chrono::milliseconds(10000)),
        recording_(std::move(recording)) {
    make<ModuleParamString>({"device", "triggernode"}, std::string());
    make<ModuleParamInt>(
        {"type", "grid/mode", "grid/cols", "grid/rows", "grid/repetitions", "grid/rowrepetition",
         "historylength", "fft/absolute", "fft/window", "fft/powercompensation", "endless", "raw/pauseoutput",
         "raw/starttime", "clearhistory"},
        int64_t{0});
    make<ModuleParamDouble>({"holdoff/time", "delay"}, 0.0);
  }

  // Parameters whose every stored value is logged as "path=value".
  template <typename P, typename V>
  void make(std::initializer_list<const char*> names, V value) {
    ModuleParamFactory factory = paramFactory();
    for (const char* name : names) {
      auto holder = std::make_shared<std::shared_ptr<P>>();
      std::weak_ptr<std::shared_ptr<P>> weak = holder;
      factory.doMakeParam(
          *holder, name, ModuleParamValue<P>(value),
          std::make_unique<ModuleValueRefVoid<ModuleParamValue<P>>>(),
          [this, weak, path = std::string(name)] {
            if (auto param = weak.lock()) {
              std::lock_guard lock(recordMutex_);
              if constexpr (std::is_same_v<P, ModuleParamString>) {
                sets_.push_back(path + "=" + (*param)->getString());
              } else if constexpr (std::is_same_v<P, ModuleParamInt>) {
                sets_.push_back(fmt::format("{}={}", path, (*param)->getInt()));
              } else {
                sets_.push_back(fmt::format("{}={}", path, (*param)->getDouble()));
              }
            }
          },
          ParamLimits<ModuleParamValue<P>>(), ModuleParamTraits::Normal);
      holders_.push_back(holder);
    }
  }

  std::vector<std::shared_ptr<void>> holders_;
  std::shared_ptr<RecordingModuleSession> recording_;
  std::mutex recordMutex_;
  std::vector<std::string> sets_;
  std::vector<std::string> signals_;
};

// The test factory: fake AWG modules (kind 8) with the script given, fake acquisition modules (kind 12); both
// started, as the table's factory hands them out. The session handed in is not used: the fakes read no
// device.
class FakeModuleFactory final : public ModuleFactory {
 public:
  AwgScript awgScript;

  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, ExceptionCarrier& carrier,
                                         std::shared_ptr<ModuleSession>, const std::string&,
                                         const std::string&) override {
    std::lock_guard lock(mutex_);
    if (type == CoreModuleType::AwgModule) {
      auto module = FakeAwgModule::makeShared(carrier, awgScript);
      module->start();
      awgModules.push_back(module);
      return module;
    }
    if (type == CoreModuleType::DataAcquisitionModule) {
      auto module = FakeDaqModule::makeShared(carrier, std::make_shared<RecordingModuleSession>());
      module->finishOnExecute = daqFinishOnExecute;
      module->start();
      daqModules.push_back(module);
      return module;
    }
    throwWithLocation(VXAPIException("The test factory makes no module of this kind."));
  }

  std::shared_ptr<FakeAwgModule> awg() {
    std::lock_guard lock(mutex_);
    return awgModules.empty() ? nullptr : awgModules.back();
  }
  std::vector<std::shared_ptr<FakeDaqModule>> daqs() {
    std::lock_guard lock(mutex_);
    return daqModules;
  }
  void stopAll() {
    for (auto& module : awgModules) module->stop();
    for (auto& module : daqModules) module->stop();
  }

  bool daqFinishOnExecute = false;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeAwgModule>> awgModules;
  std::vector<std::shared_ptr<FakeDaqModule>> daqModules;
};

// A device whose reads answer from `values` (absent: the not-found error) and whose writes are recorded as
// "path=value".
class ScriptedDevice final : public DeviceAccessInterface {
 public:
  std::map<std::string, long long> values;
  std::vector<std::string> writes;

  void set(const std::string& path, long long value) override {
    writes.push_back(fmt::format("{}={}", path, value));
  }
  void set(const std::string& path, double value) override {
    writes.push_back(fmt::format("{}={}", path, value));
  }
  void set(const std::string& path, const std::string& value) override {
    writes.push_back(path + "=" + value);
  }
  void set(const std::string& path, const std::vector<unsigned char>& value) override {
    writes.push_back(path + "=" + std::string(value.begin(), value.end()));
  }
  void set(const std::string& path, const std::vector<unsigned short>& value) override {
    writes.push_back(fmt::format("{}=[{} words]", path, value.size()));
  }
  long long get(const std::string& path) const override {
    const auto found = values.find(path);
    if (found == values.end()) {
      throw ApiNotFoundException(path);
    }
    return found->second;
  }
  double getDouble(const std::string& path) const override { return static_cast<double>(get(path)); }
  std::string getString(const std::string& path) const override { return std::to_string(get(path)); }
  std::vector<unsigned char> getByte(const std::string&) const override { return {}; }
};

}  // namespace oxmira::testing
