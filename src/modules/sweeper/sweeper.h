#pragma once
// Sweeper: the module kind "sweep". A facade that owns one implementation module and forwards every module
// operation to it. Until devices are named the implementation is the device-less `NullSweeper`, which lists
// the parameters and refuses everything else. The first text set of "device", the first set of "gridnode" to
// a path that names a device, or the first subscription builds the implementation that fits the families of
// those devices (the general sweeper for NX4, RMD, PZ and WKFEB, the lock-in sweeper for KVT, BLQ and DXR) and
// starts it as the facade's child; it is never rebuilt afterwards.
//
// The facade's own thread ends after its `pre`; status questions (running, stop requested, thrown) answer for
// the implementation. The implementation handle is an atomic shared pointer, so those questions take no lock
// while a caller's thread builds the implementation.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "modules/common/core_module.h"
#include "utils/shared_only.h"
#include "utils/typed_value.h"

namespace oxmira {

class ModuleSession;

class Sweeper : public CoreModule, public SharedOnly<Sweeper> {
 public:
  ~Sweeper() override;

  bool hasThrown() const override;
  bool isStopRequested() const override;
  bool isRunning() const override;
  // Also the implementation's: an execute or a reconnect that started its thread anew took it out of this tree.
  void requestStop() override;
  void stop() override;

  // The current implementation, shared with the caller.
  std::shared_ptr<CoreModule> impl() const {
    const std::lock_guard lock(implPointerMutex_);
    return impl_;
  }

 protected:
  void pre() override;

  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() const override;
  double doProgress() const override;
  bool doTimestamp(uint64_t& timestamp) override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, uint32_t flags) override;
  std::string doListNodesJson(const std::string& path, uint32_t flags) override;
  void doSet(const std::string& path, const std::string& value) override;
  void doSet(const std::string& path, int64_t value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, const std::complex<double>& value) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  CoreNodeTree doGetNodes(const std::string& path) override;
  int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override;
  void doSaveNodes(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                   const DeviceType& deviceType) override;
  void doReadNodes(CoreNodeTree& tree) override;
  void doReadAndCache(const std::string& path) override;
  void doSelectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count) override;
  CoreNodeTree::const_iterator& doCurrentNode() override;
  PointerRepository& doModuleEventRepository() override;
  std::map<std::string, ParameterValue> doParameterValues() override;
  std::optional<std::string> doRequestedText(const std::string& path) override;
  void doReconnect(ReconnectScope scope) override;
  void doConnectionLost(std::exception_ptr loss) override;
  std::exception_ptr doHeldLoss() const override;
  bool doNeedsReconnect() override;

 private:
  friend class SharedOnly<Sweeper>;
  using ImplSource = std::variant<ConstRefTypedValue<std::string, PathTag>, ConstRefTypedValue<std::string, DevicesTag>>;

  Sweeper(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, std::string directory,
          std::string sessionDirectory);

  // Builds and starts the implementation once, from a node path or a device-list text.
  void makeImpl(const ImplSource& source);

  // Guarded by a mutex of its own, held only to copy or replace it: impl() is called from every thread that
  // calls the module, while makeImpl holds implMutex_ for the whole build.
  std::shared_ptr<CoreModule> impl_;
  mutable std::mutex implPointerMutex_;
  std::atomic<bool> implPending_{true};
  std::mutex implMutex_;
  ExceptionCarrier& carrier_;
  std::shared_ptr<ModuleSession> session_;
  std::string directory_;
  std::string sessionDirectory_;
  // The implementation kept while the facade is read through a reference returned by `doCurrentNode`.
  std::shared_ptr<CoreModule> lastReader_;
};

namespace detail {
// The implementation for the devices: the general sweeper when every family is one of its own (also for no
// device), the lock-in sweeper when every family is one of its. VXAPIException with the unsupported-families
// message otherwise.
std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& devices, const std::string& name,
                                              ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                              const std::string& directory, const std::string& sessionDirectory);
}  // namespace detail

}  // namespace oxmira
