#pragma once
// LockinSweeper: the sweeper of the newest lock-in families (KVT, BLQ, DXR). Its parameters live in the nodes
// wrapper, which turns every change into sweep state and asks for a restart when the running pass becomes
// invalid. Each `run()` step serves the callers' requests, (re)starts or stops the synchronous sweep strategy
// as the restart and finished flags require, runs one poll task of the strategy, performs a pending save
// and serves a waiting reader. When a pass completes it starts the next one (loop count, endless) or marks
// the module finished.
//
// Callers' threads read progress and the last measured timestamp as atomics; a read of the results is handed
// to the module thread and waits at most the read time-out (8 s) for it. Device saves and the sink run on
// the module thread without the request mutex held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "device/types/device_family.h"
#include "modules/common/basic_core_module.h"
#include "modules/sweeper/statistics_sink.h"
#include "modules/sweeper/sweep_strategy.h"
#include "modules/sweeper/sweeper_nodes_wrapper.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;
class ModuleSave;

namespace detail {

class LockinSweeper : public BasicCoreModule, public SharedOnly<LockinSweeper> {
 public:
  // KVT, BLQ and DXR alone.
  static bool isSupported(DeviceFamily family);

  ~LockinSweeper() override;

  // The wait of a reader for the module thread (tests shorten it).
  void setReadTimeout(std::chrono::milliseconds timeout) { readTimeout_ = timeout; }
  // The time-out of each poll of a pass (tests shorten it).
  void setPollTimeout(std::chrono::milliseconds timeout);

 protected:
  void pre() override;
  void run() override;
  double doProgress() const override { return progress_.load(); }
  bool doTimestamp(uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& tree) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal,
                                                                bool internal) override;
  void unsubscribeDetail(const PathSignalPair& signal, const std::shared_ptr<ModuleSigInfo>& info,
                         bool internal) override;
  void resetState() override;
  void saveImpl(const std::string& fileName) override;
  void saveLookupImpl(const CoreNodeTree& tree, const std::string& fileName,
                      const FileFormatProperties& properties, const DeviceType& deviceType) override;

 private:
  friend class SharedOnly<LockinSweeper>;
  LockinSweeper(const std::string& name, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                const std::string& directory, const std::string& sessionDirectory);

  ClientSession& client() const;
  // The type of the sweep's first device, read when a save needs it.
  DeviceTypeSource deviceType() const;
  void flagRestart();
  // The checks of the device and sinc filter sets that the caller's thread makes (ApiSetCheck).
  void registerSetChecks();
  void manageStrategy();
  void onGridPoint(size_t index);
  // Module thread: moves the results into a waiting reader's tree.
  void fulfilRequest();
  void transferDataTo(CoreNodeTree& tree);
  // Withdraws the request; VXAPIException while the module thread runs, unless the transfer completed.
  void handleReadSpecificsTimeout(std::future<void>& done);

  // Before the nodes wrapper, whose construction already asks for a restart.
  bool restart_ = true;
  uint64_t loopCount_ = 0;
  std::atomic<double> progress_{0.0};
  SweeperNodesWrapper nodes_;
  SweeperStatisticsSink sink_;
  std::mutex requestMutex_;
  std::packaged_task<void()> request_;
  SweepTasks tasks_;
  std::unique_ptr<SynchronousSweepStrategy> strategy_;
  ScopedSubscription progressSubscription_;
  std::atomic<uint64_t> lastTimestamp_{0};
  ScopedSubscription timestampSubscription_;
  ScopedSubscription gridPointSubscription_;
  std::unique_ptr<ModuleSave> moduleSave_;
  std::chrono::milliseconds readTimeout_{8000};
};

}  // namespace detail
}  // namespace oxmira
