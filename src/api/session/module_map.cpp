/*
 * Connects a client session for each new module, builds the module on it and keeps both under a
 * fresh handle. Lookups take the shared lock, adding and removing the unique one. Removal takes
 * the entry out and notes why its handle ended in one locked step, then stops the module with the
 * lock released, since a stop can wait for a thread.
 */
#include "api/session/module_map.h"

#include <algorithm>
#include <mutex>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "nodes/common/vx_node.h"
#include "session/client_session.h"
#include "threading/exception_carrier.h"

namespace oxmira::detail {

// Held by shared pointer, so that an entry copied out under the lock outlives its removal from the
// table. The session is kept for stopModule, which interrupts it when the thread does not join.
struct ModuleMap::Entry {
  std::shared_ptr<CoreModule> module;
  CoreModuleType type;
  std::shared_ptr<ModuleSession> session;
};

ModuleMaker defaultModuleMaker() {
  return [](CoreModuleType type, ExceptionCarrier& carrier, std::shared_ptr<ModuleSession> session,
            const std::string& directory, const std::string& sessionDirectory) {
    return oxmira::makeModule(type, carrier, std::move(session), directory, sessionDirectory);
  };
}

// The caller session is built from the members because `host` and `factory` have been moved from
// by then, so callerSession_ must stay declared after them. The carrier and the handle counter are
// held by reference and must outlive the map.
ModuleMap::ModuleMap(std::string host, uint16_t port, VXAPIVersion_enum apiLevel, std::string saveDirectory,
                     ExceptionCarrier& carrier, std::shared_ptr<ClientConnectionFactory> factory,
                     std::atomic<VXModuleHandle>& handleCounter, ModuleMaker maker)
    : host_(std::move(host)),
      port_(port),
      apiLevel_(apiLevel),
      saveDirectory_(std::move(saveDirectory)),
      carrier_(carrier),
      factory_(std::move(factory)),
      handleCounter_(handleCounter),
      maker_(std::move(maker)),
      callerSession_(std::make_shared<CallerSession>(host_, port_, apiLevel_, factory_)) {}

ModuleMap::~ModuleMap() {
  clear();
}

std::unique_ptr<ClientSession> ModuleMap::makeModuleSession(const std::string& host, uint16_t port,
                                                            VXAPIVersion_enum apiLevel) {
  return oxmira::makeModuleSession(host, port, apiLevel, factory_);
}

std::unique_ptr<ClientSession> ModuleMap::makeSession() {
  return makeModuleSession(host_, port_, apiLevel_);
}

VXModuleHandle ModuleMap::add(std::shared_ptr<CoreModule> module, CoreModuleType type,
                              std::shared_ptr<ModuleSession> session) {
  // Counted up before the lock is taken: the counter is atomic, so two threads adding at once
  // still get different handles. A counter at 4 gives handle 5.
  const VXModuleHandle handle = ++handleCounter_;
  auto entry = std::make_shared<Entry>(Entry{std::move(module), type, std::move(session)});
  const std::unique_lock lock(mutex_);
  modules_.emplace(handle, std::move(entry));
  return handle;
}

VXModuleHandle ModuleMap::makeModule(CoreModuleType type) {
  // Only the last step touches the map, so a failed connect or build throws with no handle used
  // up. The module gets a copy of the session pointer and the entry takes the original.
  auto session = std::make_shared<ClientModuleSession>(makeSession(), callerSession_);
  auto module = maker_(type, carrier_, session, "", saveDirectory_);
  return add(std::move(module), type, std::move(session));
}

VXModuleHandle ModuleMap::makeDeprecatedRecorderModule(double recordingTime, uint32_t flags) {
  auto session = std::make_shared<ClientModuleSession>(makeSession(), callerSession_);
  // Built directly and not through maker_, so a maker given to the constructor has no effect here.
  // The entry is filed as Trigger, which moduleType then reports.
  auto module = oxmira::makeDeprecatedRecorderModule(carrier_, session, recordingTime, toPollFlags(flags), "",
                                                     saveDirectory_);
  return add(std::move(module), CoreModuleType::Trigger, std::move(session));
}

std::shared_ptr<CoreModule> ModuleMap::find(VXModuleHandle handle) const {
  const std::shared_lock lock(mutex_);
  const auto found = modules_.find(handle);
  return found == modules_.end() ? nullptr : found->second->module;
}

CoreModuleType ModuleMap::moduleType(VXModuleHandle handle) const {
  const std::shared_lock lock(mutex_);
  const auto found = modules_.find(handle);
  if (found == modules_.end()) OXMIRA_THROW(Exception("No module found for the handle specified."));
  return found->second->type;
}

std::vector<VXModuleHandle> ModuleMap::handles() const {
  const std::shared_lock lock(mutex_);
  std::vector<VXModuleHandle> result;
  for (const auto& [handle, entry] : modules_) result.push_back(handle);
  return result;
}

size_t ModuleMap::size() const {
  const std::shared_lock lock(mutex_);
  return modules_.size();
}

void ModuleMap::stopModule(Entry& entry) {
  try {
    entry.module->stop();
  } catch (const JoinTimeoutException& e) {
    logging::detail::LogRecord(logging::Severity::error)
        << "Module thread did not join in time; interrupting its session to end it: " << e.what();
    // The module thread owns the session and may be inside a call: it is only interrupted here, and the
    // thread tears the connection down itself when the session goes.
    if (ClientSession* session = entry.session->clientSession()) session->interrupt();
  }
}

void ModuleMap::rememberEnded(VXModuleHandle handle, const Entry& entry, ModuleLife end) {
  // Ended before its thread is asked to stop: a call that the stop fails says what ended the module.
  entry.module->end(end);
  // The first record wins: after endAll with `disconnected`, a later erase with `cleared` changes
  // nothing here. Handles count up, so the front of the map is the oldest handle: with 1 to 4096
  // recorded, adding 4097 drops 1.
  ended_.try_emplace(handle, EndedModule{entry.type, entry.module->life()});
  while (ended_.size() > kEndedKept) ended_.erase(ended_.begin());
}

// After endAll a handle is both here and in the live table, so an answer does not mean that find
// returns null.
std::optional<EndedModule> ModuleMap::ended(VXModuleHandle handle) const {
  const std::shared_lock lock(mutex_);
  const auto found = ended_.find(handle);
  if (found == ended_.end()) return std::nullopt;
  return found->second;
}

void ModuleMap::erase(VXModuleHandle handle, ModuleLife end) {
  std::shared_ptr<Entry> entry;
  {
    const std::unique_lock lock(mutex_);
    const auto found = modules_.find(handle);
    if (found == modules_.end()) return;
    // Moved out before the node is erased, so that the module is not destroyed under the lock. A
    // second thread erasing the same handle returns at once, without waiting for the join.
    entry = std::move(found->second);
    modules_.erase(found);
    rememberEnded(handle, *entry, end);
  }
  // Joined outside the lock: other modules stay reachable meanwhile.
  stopModule(*entry);
}

void ModuleMap::endAll(ModuleLife end) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    const std::unique_lock lock(mutex_);
    for (const auto& [handle, entry] : modules_) {
      rememberEnded(handle, *entry, end);
      entries.push_back(entry);
    }
  }
  // Outside the lock: a module's stop request may wait for its last saves, and the others stay reachable.
  for (const auto& entry : entries) entry->module->requestStop();
}

void ModuleMap::reconnect(bool sessionLost) {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    const std::shared_lock lock(mutex_);
    for (const auto& [handle, entry] : modules_) entries.push_back(entry);
  }
  // A loss anywhere makes every connection of the session suspect that has not been used since.
  const bool loss = sessionLost || std::any_of(entries.begin(), entries.end(), [](const auto& entry) {
                      return entry->module->needsReconnect();
                    });
  // Settled before the first module reconnects: with one lost among three, all three are called
  // with lostAndFinished. Without a loss each is still called, with the scope `lost`.
  const ReconnectScope scope = loss ? ReconnectScope::lostAndFinished : ReconnectScope::lost;
  // Outside the lock: a connect takes a round trip, and the other modules stay reachable meanwhile.
  for (const auto& entry : entries) {
    try {
      entry->module->reconnect(scope);
    } catch (const std::exception& e) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "A module whose connection was lost could not connect again and stays lost: " << e.what();
    }
  }
}

void ModuleMap::connectionLost(const std::exception_ptr& loss) {
  // The lock is held during these calls, so a module's connectionLost must not call back into a
  // method of this map that locks it.
  const std::shared_lock lock(mutex_);
  for (const auto& [handle, entry] : modules_) entry->module->connectionLost(loss);
}

void ModuleMap::clear(ModuleLife end) {
  std::unordered_map<VXModuleHandle, std::shared_ptr<Entry>> taken;
  {
    const std::unique_lock lock(mutex_);
    taken.swap(modules_);
    for (const auto& [handle, entry] : taken) rememberEnded(handle, *entry, end);
  }
  for (auto& [handle, entry] : taken) stopModule(*entry);
  // The module goes before its session (the module shares it, so the session ends with the last owner).
  for (auto& [handle, entry] : taken) entry->module.reset();
  // Comes last because the module sessions were built on it, and runs even when the map was empty.
  callerSession_->disconnect();
}

}  // namespace oxmira::detail
