#include "modules/sweeper/null_sweeper.h"

#include <algorithm>

#include "errors/exception.h"
#include "modules/common/basic_core_module.h"
#include "modules/common/module_node_props.h"
#include "modules/common/module_save.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "nodes/common/instances/core_vector_data.h"

namespace oxmira::detail {

namespace {

[[noreturn]] void throwDeviceNotSet() {
  throwWithLocation(VXAPIException("Device has not been set. The parameter 'device' must be set to a device ID in "
                                   "order for the sweeper module to work."));
}

template <typename T>
ModuleNodeProps::Node describe(const ModuleNode<T>& node) {
  const char* type = std::is_same_v<T, double> ? "Double" : std::is_same_v<T, int64_t> ? "Integer (64 bit)" : "String";
  return {std::string("/") + node.path, type, hasTrait(node.traits, ModuleParamTraits::ReadOnly)};
}

std::vector<ModuleNodeProps::Node> sweeperParameterNodes() {
  using N = SweeperNodes;
  using S = ModuleSaveNodes;
  std::vector<ModuleNodeProps::Node> nodes{
      describe(N::device),          describe(N::gridNode),         describe(N::start),
      describe(N::stop),            describe(N::loopCount),        describe(N::endless),
      describe(N::sampleCount),     describe(N::settlingTime),     describe(N::settlingTc),
      describe(N::settlingInaccuracy), describe(N::xMapping),      describe(N::phaseUnwrap),
      describe(N::scan),            describe(N::order),            describe(N::bandwidth),
      describe(N::maxBandwidth),    describe(N::bandwidthOverlap), describe(N::omegaSuppression),
      describe(N::averagingTc),     describe(N::averagingSample),  describe(N::averagingTime),
      describe(N::bandwidthControl), describe(N::sincFilter),      describe(N::clearHistory),
      describe(N::historyLength),   describe(N::remainingTime),    describe(N::awgControl),
      describe(N::filterMode),      describe(N::startDelay),       describe(S::fileFormat),
      describe(S::directory),       describe(S::fileName),         describe(S::csvSeparator),
      describe(S::csvLocale),       describe(S::save),             describe(S::saveOnRead),
  };
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return nodes;
}

}  // namespace

NullSweeper::NullSweeper(const std::string& name, ExceptionCarrier& carrier)
    : CoreModule(name, carrier, BasicCoreModule::kJoinTimeout) {}

NullSweeper::~NullSweeper() = default;

const ModuleNodeProps& NullSweeper::nodeProps() {
  if (!nodeProps_) {
    nodeProps_ = std::make_unique<ModuleNodeProps>(name(), sweeperParameterNodes());
  }
  return *nodeProps_;
}

void NullSweeper::pre() {
  requestThisStop();
}

std::vector<std::string> NullSweeper::doListNodes(const std::string& path, uint32_t flags) {
  return nodeProps().listNodes(path, flags);
}

std::string NullSweeper::doListNodesJson(const std::string& path, uint32_t flags) {
  return nodeProps().listNodesJson(path, flags);
}

void NullSweeper::doExecute() { throwDeviceNotSet(); }
void NullSweeper::doTrigger() { throwDeviceNotSet(); }
void NullSweeper::doFinish() { throwDeviceNotSet(); }
bool NullSweeper::doFinished() const { throwDeviceNotSet(); }
double NullSweeper::doProgress() const { throwDeviceNotSet(); }
bool NullSweeper::doTimestamp(uint64_t&) { throwDeviceNotSet(); }
void NullSweeper::doSubscribe(const std::string&) { throwDeviceNotSet(); }
void NullSweeper::doUnsubscribe(const std::string&) { throwDeviceNotSet(); }
void NullSweeper::doSet(const std::string&, const std::string&) { throwDeviceNotSet(); }
void NullSweeper::doSet(const std::string&, int64_t) { throwDeviceNotSet(); }
void NullSweeper::doSet(const std::string&, double) { throwDeviceNotSet(); }
void NullSweeper::doSet(const std::string&, const std::complex<double>&) { throwDeviceNotSet(); }
void NullSweeper::doSet(const std::string&, const CoreVectorData&) { throwDeviceNotSet(); }
CoreNodeTree NullSweeper::doGetNodes(const std::string&) { throwDeviceNotSet(); }
int64_t NullSweeper::doGetInt(const std::string&) { throwDeviceNotSet(); }
double NullSweeper::doGetDouble(const std::string&) { throwDeviceNotSet(); }
std::complex<double> NullSweeper::doGetComplex(const std::string&) { throwDeviceNotSet(); }
std::string NullSweeper::doGetString(const std::string&) { throwDeviceNotSet(); }
CoreVectorData NullSweeper::doGetVector(const std::string&) { throwDeviceNotSet(); }
void NullSweeper::doSave(const std::string&) { throwDeviceNotSet(); }
void NullSweeper::doSaveNodes(const CoreNodeTree&, const std::string&, const FileFormatProperties&,
                              const DeviceType&) {
  throwDeviceNotSet();
}
void NullSweeper::doReadNodes(CoreNodeTree&) { throwDeviceNotSet(); }
void NullSweeper::doReadAndCache(const std::string&) { throwDeviceNotSet(); }
void NullSweeper::doSelectNextNode(std::string&, VXValueType_enum&, size_t&) { throwDeviceNotSet(); }
CoreNodeTree::const_iterator& NullSweeper::doCurrentNode() { throwDeviceNotSet(); }
PointerRepository& NullSweeper::doModuleEventRepository() { throwDeviceNotSet(); }

}  // namespace oxmira::detail
