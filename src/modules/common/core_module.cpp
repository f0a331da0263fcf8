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

ModuleLife CoreModule::life() const {
  if (const ModuleLife ended = end_.load(); ended != ModuleLife::live) {
    return ended;
  }
  return heldLoss() ? ModuleLife::lost : ModuleLife::live;
}

void CoreModule::end(ModuleLife end) noexcept {
  ModuleLife live = ModuleLife::live;
  end_.compare_exchange_strong(live, end);
}

void CoreModule::admit(ModuleCall call) const {
  const ModuleLife now = life();
  switch (callAnswer(call, now)) {
    case CallAnswer::runs:
    case CallAnswer::answersFromState:
      return;
    case CallAnswer::raisesLoss:
      if (const std::exception_ptr loss = heldLoss()) {
        std::rethrow_exception(loss);
      }
      // Connected again between the two looks: the call runs.
      return;
    case CallAnswer::refused:
      throwWithLocation(
          VXAPIException("Module thread of " + name() + " is not running. The module was ended by " + endedBy(now) + "."));
  }
}

// Every public operation: the API lock around the do operation of the same name, once the module's life admits
// the call (`kind`).
#define OXMIRA_MODULE_CALL(kind, call)    \
  std::lock_guard apiLock(apiMutex);      \
  admit(ModuleCall::kind);                \
  return call;
// The calls that answer whatever the module's life: what the module is, for listings and for repr().
#define OXMIRA_MODULE_ANSWER(call)        \
  std::lock_guard apiLock(apiMutex);      \
  return call;

void CoreModule::execute() { OXMIRA_MODULE_CALL(execute, doExecute()) }
void CoreModule::trigger() { OXMIRA_MODULE_CALL(set, doTrigger()) }
void CoreModule::finish() { OXMIRA_MODULE_CALL(finish, doFinish()) }
// The module's own state, without the API lock.
bool CoreModule::finished() const {
  admit(ModuleCall::finished);
  return doFinished();
}
double CoreModule::progress() const {
  admit(ModuleCall::progress);
  return doProgress();
}
bool CoreModule::timestamp(uint64_t& timestamp) { OXMIRA_MODULE_CALL(parameterRead, doTimestamp(timestamp)) }
void CoreModule::subscribe(const std::string& path) { OXMIRA_MODULE_CALL(subscription, doSubscribe(path)) }
void CoreModule::unsubscribe(const std::string& path) { OXMIRA_MODULE_CALL(subscription, doUnsubscribe(path)) }
std::vector<std::string> CoreModule::listNodes(const std::string& path, uint32_t flags) {
  OXMIRA_MODULE_CALL(parameterRead, doListNodes(path, flags))
}
std::string CoreModule::listNodesJson(const std::string& path, uint32_t flags) {
  OXMIRA_MODULE_CALL(parameterRead, doListNodesJson(path, flags))
}
void CoreModule::set(const std::string& path, const std::string& value) { OXMIRA_MODULE_CALL(set, doSet(path, value)) }
void CoreModule::set(const std::string& path, int64_t value) { OXMIRA_MODULE_CALL(set, doSet(path, value)) }
void CoreModule::set(const std::string& path, double value) { OXMIRA_MODULE_CALL(set, doSet(path, value)) }
void CoreModule::set(const std::string& path, const std::complex<double>& value) {
  OXMIRA_MODULE_CALL(set, doSet(path, value))
}
void CoreModule::set(const std::string& path, const CoreVectorData& value) {
  OXMIRA_MODULE_CALL(set, doSet(path, value))
}
CoreNodeTree CoreModule::getNodes(const std::string& path) { OXMIRA_MODULE_CALL(parameterRead, doGetNodes(path)) }
int64_t CoreModule::getInt(const std::string& path) { OXMIRA_MODULE_CALL(parameterRead, doGetInt(path)) }
double CoreModule::getDouble(const std::string& path) { OXMIRA_MODULE_CALL(parameterRead, doGetDouble(path)) }
std::complex<double> CoreModule::getComplex(const std::string& path) {
  OXMIRA_MODULE_CALL(parameterRead, doGetComplex(path))
}
std::string CoreModule::getString(const std::string& path) { OXMIRA_MODULE_CALL(parameterRead, doGetString(path)) }
CoreVectorData CoreModule::getVector(const std::string& path) { OXMIRA_MODULE_CALL(parameterRead, doGetVector(path)) }
void CoreModule::save(const std::string& fileName) { OXMIRA_MODULE_CALL(save, doSave(fileName)) }
std::map<std::string, ParameterValue> CoreModule::parameterValues() { OXMIRA_MODULE_ANSWER(doParameterValues()) }
std::optional<std::string> CoreModule::requestedText(const std::string& path) {
  OXMIRA_MODULE_ANSWER(doRequestedText(path))
}
void CoreModule::saveNodes(const CoreNodeTree& tree, const std::string& fileName,
                           const FileFormatProperties& properties, const DeviceType& deviceType) {
  OXMIRA_MODULE_CALL(save, doSaveNodes(tree, fileName, properties, deviceType))
}
void CoreModule::readNodes(CoreNodeTree& tree) { OXMIRA_MODULE_CALL(read, doReadNodes(tree)) }
// A get or a read, which the life admits as such.
void CoreModule::readAndCache(const std::string& path) { OXMIRA_MODULE_ANSWER(doReadAndCache(path)) }
void CoreModule::selectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count) {
  OXMIRA_MODULE_CALL(parameterRead, doSelectNextNode(path, valueType, count))
}
CoreNodeTree::const_iterator& CoreModule::currentNode() { OXMIRA_MODULE_CALL(parameterRead, doCurrentNode()) }
PointerRepository& CoreModule::moduleEventRepository() { OXMIRA_MODULE_ANSWER(doModuleEventRepository()) }
// Asks nothing of the life: the module decides what a connect makes of its state.
void CoreModule::reconnect(ReconnectScope scope) { OXMIRA_MODULE_ANSWER(doReconnect(scope)) }

#undef OXMIRA_MODULE_CALL
#undef OXMIRA_MODULE_ANSWER

std::optional<std::string> CoreModule::doRequestedText(const std::string& path) {
  const std::map<std::string, ParameterValue> values = doParameterValues();
  const auto found = values.find(getLocalPath(name(), path));
  if (found == values.end()) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
  return std::nullopt;
}

}  // namespace oxmira
