#pragma once
// NullSweeper: the sweeper before any device is named. It lists the sweeper's parameters (with or without
// their descriptions) and refuses every other operation with one message that asks for the parameter
// "device". It holds no values and does no work on a thread.

#include <memory>
#include <string>

#include "modules/common/core_module.h"
#include "utils/shared_only.h"

namespace oxmira {

class ModuleNodeProps;

namespace detail {

class NullSweeper : public CoreModule, public SharedOnly<NullSweeper> {
 public:
  ~NullSweeper() override;

  // The parameter description, built at the first listing.
  const ModuleNodeProps& nodeProps();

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

 private:
  friend class SharedOnly<NullSweeper>;
  // `directory`: the folder the sweeper is given, which the implementation it makes saves to.
  NullSweeper(const std::string& name, ExceptionCarrier& carrier, std::string directory);
  // Refuses a set or get of `path`: "not found" for a name the sweeper lacks, else that the device is not set.
  [[noreturn]] void refuse(const std::string& path) const;

  std::unique_ptr<ModuleNodeProps> nodeProps_;
  std::string directory_;
};

}  // namespace detail
}  // namespace oxmira
