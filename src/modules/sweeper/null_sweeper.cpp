#include "modules/sweeper/null_sweeper.h"

#include <algorithm>

#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "modules/common/basic_core_module.h"
#include "modules/common/module_node_props.h"
#include "modules/common/module_save.h"
#include "modules/sweeper/sweeper_data_saver.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "nodes/common/instances/core_vector_data.h"
#include "utils/path/path_expressions.h"
#include "utils/typed_value.h"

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

// Calls `visit` with every parameter the sweeper implementations declare.
template <typename Visit>
void forEachSweeperNode(Visit&& visit) {
  using N = SweeperNodes;
  using S = ModuleSaveNodes;
  const auto each = [&](const auto&... nodes) { (visit(nodes), ...); };
  each(N::device, N::gridNode, N::start, N::stop, N::loopCount, N::endless, N::sampleCount, N::settlingTime,
       N::settlingTc, N::settlingInaccuracy, N::xMapping, N::phaseUnwrap, N::scan, N::order, N::bandwidth,
       N::maxBandwidth, N::bandwidthOverlap, N::omegaSuppression, N::averagingTc, N::averagingSample,
       N::averagingTime, N::bandwidthControl, N::sincFilter, N::clearHistory, N::historyLength, N::remainingTime,
       N::awgControl, N::filterMode, N::startDelay, S::fileFormat, S::directory, S::fileName, S::csvSeparator,
       S::csvLocale, S::save, S::saveOnRead);
}

std::vector<ModuleNodeProps::Node> sweeperParameterNodes() {
  std::vector<ModuleNodeProps::Node> nodes;
  forEachSweeperNode([&](const auto& node) { nodes.push_back(describe(node)); });
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return nodes;
}

}  // namespace

void NullSweeper::refuse(const std::string& path) const {
  // A name the sweeper lacks is told as such first: setting the device would not help it.
  const std::string local = getLocalPath(name(), path);
  const std::vector<ModuleNodeProps::Node> nodes = sweeperParameterNodes();
  if (std::none_of(nodes.begin(), nodes.end(), [&](const auto& node) { return node.path == local; })) {
    throwWithLocation(ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path)));
  }
  throwDeviceNotSet();
}

NullSweeper::NullSweeper(const std::string& name, ExceptionCarrier& carrier, std::string directory)
    : CoreModule(name, carrier, BasicCoreModule::kJoinTimeout), directory_(std::move(directory)) {}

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
void NullSweeper::doSet(const std::string& path, const std::string&) { refuse(path); }
void NullSweeper::doSet(const std::string& path, int64_t) { refuse(path); }
void NullSweeper::doSet(const std::string& path, double) { refuse(path); }
void NullSweeper::doSet(const std::string& path, const std::complex<double>&) { refuse(path); }
void NullSweeper::doSet(const std::string& path, const CoreVectorData&) { refuse(path); }
CoreNodeTree NullSweeper::doGetNodes(const std::string& path) {
  if (isWildcardPath(getLocalPath(name(), path))) {
    throwDeviceNotSet();
  }
  refuse(path);
}
int64_t NullSweeper::doGetInt(const std::string& path) { refuse(path); }
double NullSweeper::doGetDouble(const std::string& path) { refuse(path); }
std::complex<double> NullSweeper::doGetComplex(const std::string& path) { refuse(path); }
std::string NullSweeper::doGetString(const std::string& path) { refuse(path); }
CoreVectorData NullSweeper::doGetVector(const std::string& path) { refuse(path); }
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

// The values an implementation starts with: the declared defaults, which it copies unchanged, and the folder and
// file name its save component takes.
std::map<std::string, ParameterValue> NullSweeper::doParameterValues() {
  std::map<std::string, ParameterValue> values;
  forEachSweeperNode([&](const auto& node) {
    values.emplace(std::string("/") + node.path, ParameterValue(node.defaultValue));
  });
  values["/" + std::string(ModuleSaveNodes::directory.path)] = BasicCoreModule::defaultDirectory(directory_);
  values["/" + std::string(ModuleSaveNodes::fileName.path)] = std::string(kSweeperSaveName);
  return values;
}

}  // namespace oxmira::detail
