#pragma once
// The modules of one API session, each under a handle together with a client session of its own that is
// connected to the session's data server. Handles come from the owning session's counter and are never used
// twice, so a handle of a module that is gone stays unknown. The map guards itself (a shared mutex), and
// lookups hand out a shared pointer that keeps the module alive for the whole call, so `clear` never frees a
// module under another thread's call. A module shares the ownership of its session, so no client session ends
// under a live module thread; a module thread that does not join in time has its session disconnected to
// unblock it, and the map goes on with the other modules.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/common/module_names.h"
#include "api/common/vx_event.h"
#include "io/protocol/session/client/session_config.h"
#include "modules/common/module_life.h"

namespace oxmira {

class CallerSession;
class ClientConnectionFactory;
class ClientSession;
class CoreModule;
class ExceptionCarrier;
class ModuleSession;

using VXModuleHandle = uint64_t;

namespace detail {

// What ended a module that its handle named: the handle's clear() (or the release of its last owner,
// `ModuleLife::cleared`), or the end of all of them (the session's disconnect(), `ModuleLife::disconnected`).
struct EndedModule {
  CoreModuleType type;
  ModuleLife end;
};

// Builds and starts a module of a kind on a module session (the module factory by default; tests put theirs).
using ModuleMaker = std::function<std::shared_ptr<CoreModule>(CoreModuleType, ExceptionCarrier&,
                                                              std::shared_ptr<ModuleSession>, const std::string&,
                                                              const std::string&)>;
ModuleMaker defaultModuleMaker();

class ModuleMap {
 public:
  ModuleMap(std::string host, uint16_t port, VXAPIVersion_enum apiLevel, std::string saveDirectory,
            ExceptionCarrier& carrier, std::shared_ptr<ClientConnectionFactory> factory,
            std::atomic<VXModuleHandle>& handleCounter, ModuleMaker maker = defaultModuleMaker());
  // Clears the map.
  ~ModuleMap();
  ModuleMap(const ModuleMap&) = delete;
  ModuleMap& operator=(const ModuleMap&) = delete;

  // A module of `type` on a new connected client session; nothing changes when either fails.
  VXModuleHandle makeModule(CoreModuleType type);
  // The recorder of the old recording call (kind "trigger") with the caller's recording time and poll flags, on
  // a new connected client session; nothing changes when either fails.
  VXModuleHandle makeDeprecatedRecorderModule(double recordingTime, uint32_t flags);

  // The module, or null for an unknown handle.
  std::shared_ptr<CoreModule> find(VXModuleHandle handle) const;
  // Exception "No module found for the handle specified." for an unknown handle.
  CoreModuleType moduleType(VXModuleHandle handle) const;
  std::vector<VXModuleHandle> handles() const;
  size_t size() const;

  // Removes the module, ends it (CoreModule::end) and remembers its handle as ended by `end`, then stops and
  // joins it and frees it with its session; an unknown handle changes nothing. A call of the module that the
  // stop meets under way finds it ended, and its handle unknown.
  void erase(VXModuleHandle handle, ModuleLife end = ModuleLife::cleared);
  // Ends every module (CoreModule::end) and remembers its handle as ended by `end`, then asks each to stop,
  // without waiting; `clear` removes them.
  void endAll(ModuleLife end = ModuleLife::disconnected);
  // Every module that needs it (CoreModule::needsReconnect, a lost one) connects its session again
  // (CoreModule::reconnect); when one does, or `sessionLost` (the session's own connection was made anew), every
  // finished module as well. One that cannot stays lost, with a warning.
  void reconnect(bool sessionLost);
  // Every module takes the loss of the session's connection as its own (CoreModule::connectionLost); waits for
  // nothing.
  void connectionLost(const std::exception_ptr& loss);
  // Removes every module, ends it and remembers its handle as ended by `end` (where `endAll` has not already),
  // then stops them in map order and frees them with their sessions.
  void clear(ModuleLife end = ModuleLife::disconnected);
  // What ended the module of a handle the map had: the newest `kEndedKept` handles are remembered, so that a
  // call with one is told why it finds no module; none for a handle it never had (or has forgotten).
  std::optional<EndedModule> ended(VXModuleHandle handle) const;
  static constexpr size_t kEndedKept = 4096;

  // A new client session by the module-session recipe (`oxmira::makeModuleSession` with the map's connection
  // factory): fixed configuration, level 0 raised to 1, connected, no command sink.
  std::unique_ptr<ClientSession> makeSession();
  std::unique_ptr<ClientSession> makeModuleSession(const std::string& host, uint16_t port,
                                                   VXAPIVersion_enum apiLevel);

 private:
  struct Entry;

  VXModuleHandle add(std::shared_ptr<CoreModule> module, CoreModuleType type, std::shared_ptr<ModuleSession> session);
  // Stops one module; on a join time-out its session is disconnected to unblock the thread.
  static void stopModule(Entry& entry);
  // Under the unique lock: the first end of a handle stays.
  void rememberEnded(VXModuleHandle handle, const Entry& entry, ModuleLife end);

  mutable std::shared_mutex mutex_;
  std::unordered_map<VXModuleHandle, std::shared_ptr<Entry>> modules_;
  // Under the mutex; by handle, so that the oldest go first.
  std::map<VXModuleHandle, EndedModule> ended_;
  std::string host_;
  uint16_t port_;
  VXAPIVersion_enum apiLevel_;
  std::string saveDirectory_;
  ExceptionCarrier& carrier_;
  std::shared_ptr<ClientConnectionFactory> factory_;
  std::atomic<VXModuleHandle>& handleCounter_;
  ModuleMaker maker_;
  // The session that the checks of module sets on callers' threads share.
  std::shared_ptr<CallerSession> callerSession_;
};

}  // namespace detail
}  // namespace oxmira
