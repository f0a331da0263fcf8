#include "modules/common/core_module.h"

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception_ptr.hpp>

#include "errors/exception.h"
#include "modules/common/module_param.h"
#include "nodes/common/instances/core_vector_data.h"
#include "session/client_session.h"

namespace oxmira {

CoreModule::CoreModule(std::string name, ExceptionCarrier& carrier, std::chrono::milliseconds joinTimeout)
    : Runnable(std::move(name), carrier, joinTimeout) {}

CoreModule::~CoreModule() = default;

void CoreModule::translateRethrow(std::exception_ptr exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const Exception& e) {
    if (isConnectionLoss(e)) {
      // The caller's `except ConnectionError` around a module loop catches it as it catches the session's.
      throw;
    }
    VXDeviceException device(e.what());
    device << boost::errinfo_nested_exception(boost::current_exception());
    OXMIRA_THROW(device);
  }
}

// Every public operation: the API lock around the do operation of the same name.
#define OXMIRA_MODULE_CALL(call)          \
  std::lock_guard apiLock(apiMutex);      \
  return call;

void CoreModule::execute() { OXMIRA_MODULE_CALL(doExecute()) }
void CoreModule::trigger() { OXMIRA_MODULE_CALL(doTrigger()) }
void CoreModule::finish() { OXMIRA_MODULE_CALL(doFinish()) }
// The module's own state, without the API lock.
bool CoreModule::finished() const { return doFinished(); }
double CoreModule::progress() const { return doProgress(); }
bool CoreModule::timestamp(uint64_t& timestamp) { OXMIRA_MODULE_CALL(doTimestamp(timestamp)) }
void CoreModule::subscribe(const std::string& path) { OXMIRA_MODULE_CALL(doSubscribe(path)) }
void CoreModule::unsubscribe(const std::string& path) { OXMIRA_MODULE_CALL(doUnsubscribe(path)) }
std::vector<std::string> CoreModule::listNodes(const std::string& path, uint32_t flags) {
  OXMIRA_MODULE_CALL(doListNodes(path, flags))
}
std::string CoreModule::listNodesJson(const std::string& path, uint32_t flags) {
  OXMIRA_MODULE_CALL(doListNodesJson(path, flags))
}
void CoreModule::set(const std::string& path, const std::string& value) { OXMIRA_MODULE_CALL(doSet(path, value)) }
void CoreModule::set(const std::string& path, int64_t value) { OXMIRA_MODULE_CALL(doSet(path, value)) }
void CoreModule::set(const std::string& path, double value) { OXMIRA_MODULE_CALL(doSet(path, value)) }
void CoreModule::set(const std::string& path, const std::complex<double>& value) {
  OXMIRA_MODULE_CALL(doSet(path, value))
}
void CoreModule::set(const std::string& path, const CoreVectorData& value) { OXMIRA_MODULE_CALL(doSet(path, value)) }
CoreNodeTree CoreModule::getNodes(const std::string& path) { OXMIRA_MODULE_CALL(doGetNodes(path)) }
int64_t CoreModule::getInt(const std::string& path) { OXMIRA_MODULE_CALL(doGetInt(path)) }
double CoreModule::getDouble(const std::string& path) { OXMIRA_MODULE_CALL(doGetDouble(path)) }
std::complex<double> CoreModule::getComplex(const std::string& path) { OXMIRA_MODULE_CALL(doGetComplex(path)) }
std::string CoreModule::getString(const std::string& path) { OXMIRA_MODULE_CALL(doGetString(path)) }
CoreVectorData CoreModule::getVector(const std::string& path) { OXMIRA_MODULE_CALL(doGetVector(path)) }
void CoreModule::save(const std::string& fileName) { OXMIRA_MODULE_CALL(doSave(fileName)) }
std::map<std::string, ParameterValue> CoreModule::parameterValues() { OXMIRA_MODULE_CALL(doParameterValues()) }
std::optional<std::string> CoreModule::requestedText(const std::string& path) {
  OXMIRA_MODULE_CALL(doRequestedText(path))
}
void CoreModule::saveNodes(const CoreNodeTree& tree, const std::string& fileName,
                           const FileFormatProperties& properties, const DeviceType& deviceType) {
  OXMIRA_MODULE_CALL(doSaveNodes(tree, fileName, properties, deviceType))
}
void CoreModule::readNodes(CoreNodeTree& tree) { OXMIRA_MODULE_CALL(doReadNodes(tree)) }
void CoreModule::readAndCache(const std::string& path) { OXMIRA_MODULE_CALL(doReadAndCache(path)) }
void CoreModule::selectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count) {
  OXMIRA_MODULE_CALL(doSelectNextNode(path, valueType, count))
}
CoreNodeTree::const_iterator& CoreModule::currentNode() { OXMIRA_MODULE_CALL(doCurrentNode()) }
PointerRepository& CoreModule::moduleEventRepository() { OXMIRA_MODULE_CALL(doModuleEventRepository()) }
void CoreModule::reconnect() { OXMIRA_MODULE_CALL(doReconnect()) }

#undef OXMIRA_MODULE_CALL

std::optional<std::string> CoreModule::doRequestedText(const std::string& path) {
  const std::map<std::string, ParameterValue> values = doParameterValues();
  const auto found = values.find(getLocalPath(name(), path));
  if (found == values.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

}  // namespace oxmira
