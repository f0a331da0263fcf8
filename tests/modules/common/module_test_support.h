#pragma once
// A recording session and a small configurable module for the tests of the module framework.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/types/device_type.h"
#include "modules/common/basic_core_module.h"
#include "modules/common/module_session.h"
#include "telemetry/metrics/counter_set.h"
#include "threading/exception_carrier.h"
#include "utils/shared_only.h"

namespace oxmira::testing {

// The loopback server's two protocols, for the module tests that run over both (binary messages, and Cap'n
// Proto behind an orchestrator), and the name of each in a parametrized test's name.
inline const std::vector<const char*> kBothFronts{"binmsg", "orch-capnp"};
struct FrontName {
  template <class Info>
  std::string operator()(const Info& info) const {
    return std::string(info.param) == "binmsg" ? "binmsg" : "capnp";
  }
};

// Records subscriptions; lists a path as the nodes given for it (itself when none are given).
class RecordingModuleSession : public ModuleSession {
 public:
  void subscribe(const std::string& path) override {
    std::lock_guard lock(mutex_);
    subscribed.push_back(path);
  }
  void unsubscribe(const std::string& path) override {
    std::lock_guard lock(mutex_);
    unsubscribed.push_back(path);
  }
  std::vector<std::string> listNodes(const std::string& path, uint32_t) override {
    std::lock_guard lock(mutex_);
    const auto found = listing.find(path);
    return found != listing.end() ? found->second : std::vector<std::string>{path};
  }
  CounterSet& counterSet() override { return *counters_; }
  DeviceType getDeviceType(const std::string&) override { return DeviceType(); }

  std::vector<std::string> subscribedPaths() {
    std::lock_guard lock(mutex_);
    return subscribed;
  }

  std::map<std::string, std::vector<std::string>> listing;
  std::vector<std::string> subscribed;
  std::vector<std::string> unsubscribed;

 private:
  std::mutex mutex_;
  std::unique_ptr<CounterSet> counters_ = CounterSet::makeUnique();
};

// A gate that a module step waits at until the test opens it.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    condition_.notify_all();
  }
  // Waits at most `limit` (a watchdog, never reached in a passing test).
  void pass(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    arrived_ = true;
    arrivedCondition_.notify_all();
    condition_.wait_for(lock, limit, [this] { return open_; });
  }
  // Waits until a step has arrived at the gate.
  bool waitArrived(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return arrivedCondition_.wait_for(lock, limit, [this] { return arrived_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  std::condition_variable arrivedCondition_;
  bool open_ = true;
  bool arrived_ = false;
};

// Waits (bounded) until the module has finished its run; false after `limit`.
inline bool waitFinished(CoreModule& module, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!module.finished()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The first exception the carrier receives within the watchdog; null when none came.
inline std::exception_ptr waitForException(ExceptionCarrier& carrier,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto error = carrier.popException()) {
      return error;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A module whose step serves the requests and then runs `step` (if set).
class TestModule : public BasicCoreModule, public SharedOnly<TestModule> {
 public:
  std::function<void(TestModule&)> step;
  std::function<void()> onExecuteHook;
  std::function<void()> onFinishHook;
  std::function<std::optional<std::shared_ptr<ModuleSigInfo>>(const PathSignalPair&)> detail;
  // The change callback of "text" (module thread).
  std::function<void(TestModule&)> onText;
  std::atomic<int> resets{0};
  std::atomic<int> executes{0};
  std::atomic<int> posts{0};
  std::atomic<std::thread::id> destroyedOn{};
  std::atomic<bool>* destroyedFlag = nullptr;
  // The modules the module runs on sessions of their own (BasicCoreModule::innerModules), its thread's children.
  std::vector<CoreModule*> inner;
  // While `readsWait` is set, a read waits for the module thread, which hands it the node "/handed" while
  // `handsOverReads` is set.
  std::atomic<bool> readsWait{false};
  std::atomic<bool> handsOverReads{false};
  // A finished module's step pauses as an idle module does (BasicCoreModule::pauseIdle).
  std::atomic<bool> pausesIdle{false};

  std::shared_ptr<ModuleParamDouble> rate;
  std::shared_ptr<ModuleParamInt> mode;
  std::shared_ptr<ModuleParamString> text;
  std::shared_ptr<ModuleParamInt> status;
  std::shared_ptr<ModuleParamInt> fileFormat;
  std::shared_ptr<ModuleParamDouble> raw;

  ~TestModule() override {
    if (destroyedFlag != nullptr) {
      *destroyedFlag = true;
    }
  }

  using BasicCoreModule::getTimeStampImpl;
  using BasicCoreModule::moduleMutex;
  using BasicCoreModule::deferSlicesToStep;
  using BasicCoreModule::deferToStep;

 protected:
  void run() override {
    handleExternalRequests();
    if (step) {
      step(*this);
    }
    if (handsOverReads.load()) {
      serveReadHandOver([this] { transfer_["/handed"] = rate->get(); });
    }
    if (pausesIdle.load() && isFinished()) {
      pauseIdle();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void pre() override {
    BasicCoreModule::pre();
    for (CoreModule* module : inner) {
      addStartChild(module->shared_from_this());
    }
  }
  void readSpecifics(CoreNodeTree& tree) override {
    if (readsWait.load()) {
      awaitReadHandOver(tree, transfer_, std::chrono::seconds(20), "test module");
    }
  }
  std::vector<CoreModule*> innerModules() override { return inner; }
  double doProgress() const override { return 0.0; }
  void onExecute() override {
    ++executes;
    if (onExecuteHook) onExecuteHook();
  }
  void onFinish() override {
    if (onFinishHook) onFinishHook();
  }
  void resetState() override { ++resets; }
  void post() override {
    ++posts;
    BasicCoreModule::post();
  }
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal, bool internal) override {
    return detail ? detail(signal) : BasicCoreModule::subscribeDetail(signal, internal);
  }

 private:
  friend class SharedOnly<TestModule>;
  void textChanged() {
    if (onText) onText(*this);
  }
  CoreNodeTree transfer_;
  TestModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
             std::chrono::milliseconds joinTimeout = std::chrono::milliseconds(10000))
      : BasicCoreModule("m", carrier, std::move(session), "/tmp/oxmira-module-tests", "", joinTimeout) {
    auto factory = paramFactory();
    factory.makeParam(rate, "rate", 1.5, ParamLimits<double>(0.0, 100.0), ModuleParamTraits::Normal);
    factory.makeParam(mode, "mode", int64_t{0}, ParamLimits<int64_t>(), ModuleParamTraits::Normal);
    factory.makeParam(text, "text", std::string("hello"), this, &TestModule::textChanged, ParamLimits<std::string>{},
                      ModuleParamTraits::Normal);
    factory.makeParam(status, "status", int64_t{7}, ParamLimits<int64_t>(), ModuleParamTraits::ReadOnly);
    factory.makeParam(fileFormat, "save/fileformat", int64_t{0}, ParamLimits<int64_t>(0, 4), ModuleParamTraits::Normal);
    factory.makeParam(raw, "raw/x", 2.0, ParamLimits<double>(), ModuleParamTraits::Normal);
  }
};

}  // namespace oxmira::testing
