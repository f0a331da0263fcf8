#pragma once
// QuantumAnalyzerModule: the module kind "quantumAnalyzerModule". A caller subscribes the result vector nodes of
// quantum analyzer instruments; the module keeps the newest vector of each node and builds per node a history
// of entries. An entry is one chunk of the result node: transformed copies of one input vector, one element
// per processing pass that touched it (a change of the transformation adds a re-transformed copy to the open
// entry). Complex double elements are shifted (shifti, shiftq), rotated counter-clockwise (rotation, degrees)
// and scaled per axis (scalingi, scalingq); every other element type is copied unchanged. `historylength`
// bounds the entries of a node: the oldest finished entries beyond it go.
//
// Threads: everything runs on the module thread except the reader's side of a read, which posts its tree on
// the request slot "read" and waits at most the request time-out. A read that times out is withdrawn under
// the slot's mutex, so the module thread never writes into a tree its caller has given up.

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/types/device_type.h"
#include "modules/common/saving_core_module.h"
#include "nodes/common/core_node_tree.h"
#include "utils/observer_ptr.h"
#include "utils/shared_only.h"

namespace oxmira {

class ClientSession;
class TimeTracker;
struct ChunkHeader;
class VxEventHolder;

namespace detail {

// The IQ transformation of complex elements: shift, then rotate by `rotation` degrees, then scale each axis.
struct QaTransform {
  double shiftI = 0;
  double shiftQ = 0;
  double rotation = 0;
  double scalingI = 1;
  double scalingQ = 1;
};

// The transformed value of one complex element.
std::complex<double> applyQaTransform(const QaTransform& transform, std::complex<double> value);

}  // namespace detail

class QuantumAnalyzerModule : public SavingCoreModule, public SharedOnly<QuantumAnalyzerModule> {
 public:
  ~QuantumAnalyzerModule() override;

  // The wait of a step that handled no vector (20 ms; tests shorten it). Set before the module runs.
  void setIdleSleep(std::chrono::milliseconds sleep) { idleSleep_ = sleep; }
  // Test hook, run on the module thread at the start of every step: a stalled module thread.
  void setStepHook(std::function<void()> hook) { stepHook_ = std::move(hook); }

 protected:
  QuantumAnalyzerModule(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                        const std::string& directory, const std::string& sessionDirectory);

  void run() override;
  double doProgress() const override { return 0.0; }
  bool doTimestamp(uint64_t& timestamp) override;
  void readSpecifics(CoreNodeTree& tree) override;
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(const PathSignalPair& signal, bool internal) override;
  void resetState() override;

 private:
  friend class SharedOnly<QuantumAnalyzerModule>;

  ClientSession* client() const;
  void requestPendingPaths();
  // Takes one polled vector event into the raw tree; true when it brought a newer vector.
  bool takeInput(const VxEventHolder& event);
  void processingPass();
  void trimHistory(VxNode& node) const;
  std::shared_ptr<ChunkHeader> makeChunkHeader();
  // Module thread, under the read slot's mutex.
  void serveRead(ObserverPtr<CoreNodeTree> tree);

  void onChangeTransform() { ++changeCounter_; }
  void onChangeClearHistory();

  std::shared_ptr<TimeTracker> timeTracker_;
  CoreNodeTree raw_;
  CoreNodeTree results_;
  uint64_t changeCounter_ = 0;
  uint64_t processedCounter_ = 0;
  std::atomic<bool> newResults_{false};
  std::atomic<uint64_t> newestTimestamp_{0};
  std::shared_ptr<ChunkHeader> templateHeader_;
  AsymmetricLock<ObserverPtr<CoreNodeTree>> readLock_;
  std::vector<std::string> pendingPaths_;
  bool firstExecution_ = true;
  DeviceType deviceType_;
  detail::QaTransform transform_;
  std::chrono::milliseconds idleSleep_{20};
  std::function<void()> stepHook_;

  std::shared_ptr<ModuleParamInt> historyLengthParam_;
  std::shared_ptr<ModuleParamInt> clearHistoryParam_;
  std::shared_ptr<ModuleParamDouble> shiftIParam_;
  std::shared_ptr<ModuleParamDouble> shiftQParam_;
  std::shared_ptr<ModuleParamDouble> rotationParam_;
  std::shared_ptr<ModuleParamDouble> scalingIParam_;
  std::shared_ptr<ModuleParamDouble> scalingQParam_;
};

}  // namespace oxmira
