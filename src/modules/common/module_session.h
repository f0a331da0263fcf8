#pragma once
// ModuleSession: what the module framework itself asks of the data-server session a module works on. The
// module shares ownership of it, so no session ends under a running module thread.
//
// The framework needs only the signal subscriptions, the node listing that resolves a subscribed path into
// concrete nodes, the session's counters and device types. Modules that drive instruments reach the full
// client session through `clientSession()`.
//
// `ClientModuleSession` is the module session of a real module: it owns a connected client session of its
// own, which nothing else uses, so the module's calls never wait behind the caller's and nothing the module
// does reaches the caller's command log:
//
//   auto session = std::make_shared<ClientModuleSession>(makeModuleSession(host, port, apiLevel));
//   auto module = makeModule(CoreModuleType::SaveEngine, carrier, session, "", saveDirectory);

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "device/types/fwd.h"

namespace oxmira {

class ClientConnectionFactory;
class ClientSession;
class CounterSet;

// A session of the data server for the checks that callers' threads make of module sets (is the device there?),
// apart from the module sessions, which only their modules' threads use: a set is then refused by its own call
// even while the module's thread is busy. One caller at a time; connected at its first use, and again at the next
// use after its connection was lost. The modules of one API session share one.
class CallerSession {
 public:
  CallerSession(std::string host, uint16_t port, VXAPIVersion_enum apiLevel,
                std::shared_ptr<ClientConnectionFactory> factory);
  ~CallerSession();
  CallerSession(const CallerSession&) = delete;
  CallerSession& operator=(const CallerSession&) = delete;

  // As the client session's listing and device type; what the connect or the call raises passes.
  std::vector<std::string> listNodes(const std::string& path, uint32_t flags);
  DeviceType getDeviceType(const std::string& device);
  // Closes the connection, if one is open; the next use connects again.
  void disconnect();

 private:
  template <typename Call>
  auto withSession(Call&& call);

  std::mutex mutex_;
  std::string host_;
  uint16_t port_;
  VXAPIVersion_enum apiLevel_;
  std::shared_ptr<ClientConnectionFactory> factory_;
  std::unique_ptr<ClientSession> session_;
};

class ModuleSession {
 public:
  virtual ~ModuleSession() = default;

  // Subscribes (group 1) or unsubscribes a node path.
  virtual void subscribe(const std::string& path) = 0;
  virtual void unsubscribe(const std::string& path) = 0;
  // The node paths a path expression stands for (flags of the node listing: 2 absolute, 32 subscribed only).
  virtual std::vector<std::string> listNodes(const std::string& path, uint32_t flags) = 0;
  virtual CounterSet& counterSet() = 0;
  virtual DeviceType getDeviceType(const std::string& device) = 0;
  // The client session behind this one; null where there is none (a session that only serves the framework).
  virtual ClientSession* clientSession() { return nullptr; }
  // A session of its own for an inner module: a connected copy of the client session behind this one
  // (VXInternalException where there is none). A session that reaches no server (the one a module is built on
  // only to read its parameter table) copies itself instead, so that modules with inner modules build on it.
  virtual std::shared_ptr<ModuleSession> copy();
  // The same questions for a caller's thread (the check of a set), through the API session's caller session;
  // none where there is none (no server to ask apart from the module's thread).
  virtual std::optional<std::vector<std::string>> listNodesForCaller(const std::string& path, uint32_t flags);
  virtual std::optional<DeviceType> deviceTypeForCaller(const std::string& device);
};

// The module session over a client session that it owns. Calls from the module thread and a disconnect from
// the owner's thread (to unblock a module thread that does not end) may meet: the client session guards itself.
class ClientModuleSession final : public ModuleSession {
 public:
  // VXInternalException for a null session. `caller`: the caller session of the API session (may be null).
  explicit ClientModuleSession(std::unique_ptr<ClientSession> session, std::shared_ptr<CallerSession> caller = nullptr);
  ~ClientModuleSession() override;
  ClientModuleSession(const ClientModuleSession&) = delete;
  ClientModuleSession& operator=(const ClientModuleSession&) = delete;

  void subscribe(const std::string& path) override;
  void unsubscribe(const std::string& path) override;
  std::vector<std::string> listNodes(const std::string& path, uint32_t flags) override;
  CounterSet& counterSet() override;
  DeviceType getDeviceType(const std::string& device) override;
  ClientSession* clientSession() override { return session_.get(); }
  // A copy shares the caller session.
  std::shared_ptr<ModuleSession> copy() override;
  std::optional<std::vector<std::string>> listNodesForCaller(const std::string& path, uint32_t flags) override;
  std::optional<DeviceType> deviceTypeForCaller(const std::string& device) override;

 private:
  std::unique_ptr<ClientSession> session_;
  std::shared_ptr<CallerSession> caller_;
};

// A connected copy of `session`: the same host, port, connection factory, configuration and API level, with
// no command sink and empty caches. Blocks for the connection; what the copy or the connect throws reaches the
// caller, and a copy that did not connect is destroyed. Modules that run inner modules give each one its own.
std::unique_ptr<ClientSession> cloneSession(ClientSession& session);
// The same as a module session of its own: `session.copy()`.
std::shared_ptr<ModuleSession> cloneSession(ModuleSession& session);

// A connected client session for a module, whatever settings the caller's session has: streaming errors are
// dropped in the queues, any server version is accepted, vector parsing is off, API level 0 is taken as 1, and
// no command sink is set (nothing a module does reaches the command log). Its connection is a
// `ModuleConnection`: the module's gets and sets travel apart from its stream, so they never wait behind it.
// `factory` null: a connection factory of its own. When connecting fails the session is destroyed and the
// error propagates.
std::unique_ptr<ClientSession> makeModuleSession(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                                 std::shared_ptr<ClientConnectionFactory> factory = nullptr);

}  // namespace oxmira
