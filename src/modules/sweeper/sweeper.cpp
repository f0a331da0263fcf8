/*
 * Hands each module operation to the implementation currently held in impl_ and swaps the initial
 * NullSweeper for a real sweeper once the devices are known. doSubscribe and the text form of
 * doSet go through makeImpl before they forward, so the call that names the devices already
 * reaches the new implementation. implMutex_ keeps makeImpl and pre from starting the same child
 * twice, and the separate pointer mutex covers just the copy or swap of the handle. Status calls
 * therefore do not wait for a build.
 */
#include "modules/sweeper/sweeper.h"

#include <algorithm>
#include <utility>

#include "api/common/module_names.h"
#include "errors/exception.h"
#include "modules/common/module_param.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/device_lists.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/lockin_sweeper.h"
#include "modules/sweeper/null_sweeper.h"
#include "nodes/common/instances/core_vector_data.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace {
// Names the facade and the built implementation alike. doSet strips this name only for its own
// comparison and forwards the full path.
constexpr const char* kSweeperName = "sweep";
}  // namespace

// impl_ is declared before directory_, so NullSweeper gets the directory before it is moved into
// the member; reordering the members would hand it a moved-from string.
Sweeper::Sweeper(ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session, std::string directory,
                 std::string sessionDirectory)
    : CoreModule(kSweeperName, carrier, BasicCoreModule::kJoinTimeout),
      impl_(detail::NullSweeper::makeShared(getModuleApiName(CoreModuleType::Sweep, ApiType::C), carrier, directory)),
      carrier_(carrier),
      session_(std::move(session)),
      directory_(std::move(directory)),
      sessionDirectory_(std::move(sessionDirectory)) {}

Sweeper::~Sweeper() = default;

bool Sweeper::hasThrown() const {
  return impl()->hasThrown();
}

bool Sweeper::isStopRequested() const {
  return impl()->isStopRequested();
}

bool Sweeper::isRunning() const {
  return impl()->isRunning();
}

void Sweeper::requestStop() {
  CoreModule::requestStop();
  impl()->requestStop();
}

void Sweeper::stop() {
  // Asked first: the facade's stop waits for every thread it ever started, the implementation's among them.
  impl()->requestStop();
  // impl() is read afresh at each step, so the final stop goes to the implementation installed by
  // then.
  CoreModule::stop();
  impl()->stop();
}

void Sweeper::pre() {
  requestThisStop();
  std::lock_guard lock(implMutex_);
  const auto current = impl();
  // While the build is pending there is only the NullSweeper, which is not started. Once built,
  // the implementation is started here only if it is not running, since makeImpl normally started
  // it already.
  if (!implPending_.load() && !current->isRunning()) {
    addStartChild(current);
  }
}

void Sweeper::makeImpl(const ImplSource& source) {
  // Cheap exit without a lock for the calls after the build; it also spares them the device
  // lookup.
  if (!implPending_.load()) {
    return;
  }
  // The tag type tells the two kinds of text apart: a node path is resolved to devices through the
  // session, a device list is just split. This happens before the lock, so pre and other callers
  // do not wait for the lookup.
  const std::vector<std::string> devices = std::visit(
      [this](const auto& value) {
        using Source = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Source, ConstRefTypedValue<std::string, PathTag>>) {
          return detail::getDeviceList(value.value(), *session_);
        } else {
          return detail::splitDevices(value.value());
        }
      },
      source);
  std::lock_guard lock(implMutex_);
  // Two threads can both pass the first check; the one that gets the lock second finds the work
  // done and drops its device list.
  if (!implPending_.load()) {
    return;
  }
  // If this throws, for instance for unsupported families, impl_ and implPending_ are unchanged,
  // so the NullSweeper stays and a later call can try again.
  auto built = detail::makeSweeperModule(devices, kSweeperName, carrier_, session_, directory_, sessionDirectory_);
  std::shared_ptr<CoreModule> standIn;  // ends at the return, outside the pointer's lock
  {
    const std::lock_guard pointerLock(implPointerMutex_);
    standIn = std::exchange(impl_, built);
  }
  addStartChild(built);
  // Cleared last: a caller that sees false without the lock can rely on impl_ being the started
  // implementation. Cleared earlier, a concurrent doSubscribe could skip the wait and subscribe on
  // the NullSweeper.
  implPending_ = false;
}

// In these forwards the temporary returned by impl() keeps the implementation alive until the call
// ends, even if makeImpl swaps the handle meanwhile.
void Sweeper::doExecute() { impl()->execute(); }
void Sweeper::doTrigger() { impl()->trigger(); }
void Sweeper::doFinish() { impl()->finish(); }
bool Sweeper::doFinished() const { return impl()->finished(); }
double Sweeper::doProgress() const { return impl()->progress(); }
bool Sweeper::doTimestamp(uint64_t& timestamp) { return impl()->timestamp(timestamp); }

void Sweeper::doSubscribe(const std::string& path) {
  // Must come first, or the subscription would go to the NullSweeper. If the build throws, nothing
  // is subscribed.
  makeImpl(ConstRefTypedValue<std::string, PathTag>(path));
  impl()->subscribe(path);
}

void Sweeper::doUnsubscribe(const std::string& path) { impl()->unsubscribe(path); }

std::vector<std::string> Sweeper::doListNodes(const std::string& path, uint32_t flags) {
  return impl()->listNodes(path, flags);
}

std::string Sweeper::doListNodesJson(const std::string& path, uint32_t flags) {
  return impl()->listNodesJson(path, flags);
}

void Sweeper::doSet(const std::string& path, const std::string& value) {
  std::string local = getLocalPath(kSweeperName, path);
  // Drops the leading separator, so "/device" compares as "device".
  local.erase(0, 1);
  if (local == "device") {
    makeImpl(ConstRefTypedValue<std::string, DevicesTag>(value));
  } else if (local == "gridnode" && !extractDeviceFromPath(value).empty()) {
    makeImpl(ConstRefTypedValue<std::string, PathTag>(value));
  }
  impl()->set(path, value);
}

void Sweeper::doSet(const std::string& path, int64_t value) { impl()->set(path, value); }
void Sweeper::doSet(const std::string& path, double value) { impl()->set(path, value); }
void Sweeper::doSet(const std::string& path, const std::complex<double>& value) { impl()->set(path, value); }
void Sweeper::doSet(const std::string& path, const CoreVectorData& value) { impl()->set(path, value); }
CoreNodeTree Sweeper::doGetNodes(const std::string& path) { return impl()->getNodes(path); }
int64_t Sweeper::doGetInt(const std::string& path) { return impl()->getInt(path); }
double Sweeper::doGetDouble(const std::string& path) { return impl()->getDouble(path); }
std::complex<double> Sweeper::doGetComplex(const std::string& path) { return impl()->getComplex(path); }
std::string Sweeper::doGetString(const std::string& path) { return impl()->getString(path); }
CoreVectorData Sweeper::doGetVector(const std::string& path) { return impl()->getVector(path); }
void Sweeper::doSave(const std::string& fileName) { impl()->save(fileName); }
std::map<std::string, ParameterValue> Sweeper::doParameterValues() { return impl()->parameterValues(); }
std::optional<std::string> Sweeper::doRequestedText(const std::string& path) { return impl()->requestedText(path); }
void Sweeper::doReconnect(ReconnectScope scope) { impl()->reconnect(scope); }

void Sweeper::doConnectionLost(std::exception_ptr loss) { impl()->connectionLost(std::move(loss)); }
std::exception_ptr Sweeper::doHeldLoss() const { return impl()->heldLoss(); }
bool Sweeper::doNeedsReconnect() { return impl()->needsReconnect(); }

void Sweeper::doSaveNodes(const CoreNodeTree& tree, const std::string& fileName,
                          const FileFormatProperties& properties, const DeviceType& deviceType) {
  impl()->saveNodes(tree, fileName, properties, deviceType);
}

void Sweeper::doReadNodes(CoreNodeTree& tree) { impl()->readNodes(tree); }
void Sweeper::doReadAndCache(const std::string& path) { impl()->readAndCache(path); }

void Sweeper::doSelectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count) {
  impl()->selectNextNode(path, valueType, count);
}

CoreNodeTree::const_iterator& Sweeper::doCurrentNode() {
  // The reference points into the implementation: the facade keeps it alive.
  lastReader_ = impl();
  return lastReader_->currentNode();
}

// Shares lastReader_ with doCurrentNode: after a swap of the implementation, a call to either one
// gives up the hold on the old implementation that earlier references relied on.
PointerRepository& Sweeper::doModuleEventRepository() {
  lastReader_ = impl();
  return lastReader_->moduleEventRepository();
}

namespace detail {

std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& devices, const std::string& name,
                                              ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
                                              const std::string& directory, const std::string& sessionDirectory) {
  // Reads *session before either branch moves it on. Families split between the two sweepers pass
  // neither check and end in the exception.
  const std::set<DeviceFamily> families = getDeviceFamilies(getDeviceTypes(devices, *session));
  if (std::all_of(families.begin(), families.end(), GeneralSweeper::isSupported)) {
    return GeneralSweeper::makeShared(name, carrier, std::move(session), directory, sessionDirectory);
  }
  if (std::all_of(families.begin(), families.end(), LockinSweeper::isSupported)) {
    return LockinSweeper::makeShared(name, carrier, std::move(session), directory, sessionDirectory);
  }
  throwWithLocation(VXAPIException(makeUnsupportedFamiliesErrorMessage(families)));
}

}  // namespace detail

}  // namespace oxmira
