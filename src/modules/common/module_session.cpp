#include "modules/common/module_session.h"

#include "errors/exception.h"
#include "io/protocol/session/client/client_connection_factory.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "modules/common/module_connection.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/path/node_path.h"

namespace oxmira {

namespace {
SessionConfig moduleSessionConfig() {
  return SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off);
}
VXAPIVersion_enum moduleApiLevel(VXAPIVersion_enum apiLevel) {
  return apiLevel == 0 ? VX_API_LEVEL1 : apiLevel;
}
}  // namespace

// ---- caller session ----

CallerSession::CallerSession(std::string host, uint16_t port, VXAPIVersion_enum apiLevel,
                             std::shared_ptr<ClientConnectionFactory> factory)
    : host_(std::move(host)), port_(port), apiLevel_(moduleApiLevel(apiLevel)), factory_(std::move(factory)) {}

CallerSession::~CallerSession() = default;

template <typename Call>
auto CallerSession::withSession(Call&& call) {
  const std::lock_guard lock(mutex_);
  // A connection kept from an earlier check may have been lost since: one more try on a new one.
  for (int attempt = 0;; ++attempt) {
    const bool kept = session_ != nullptr;
    if (!kept) {
      auto session = std::make_unique<ClientSession>(host_, port_, factory_, moduleSessionConfig(), apiLevel_);
      session->connect();
      session_ = std::move(session);
    }
    try {
      return call(*session_);
    } catch (const Exception& e) {
      if (!isConnectionLoss(e)) {
        throw;
      }
      session_.reset();
      if (!kept || attempt > 0) {
        throw;
      }
    }
  }
}

std::vector<std::string> CallerSession::listNodes(const std::string& path, uint32_t flags) {
  return withSession([&](ClientSession& session) { return session.listNodes(NodePaths(path), flags); });
}

DeviceType CallerSession::getDeviceType(const std::string& device) {
  return withSession([&](ClientSession& session) { return oxmira::getDeviceType(session, device); });
}

void CallerSession::disconnect() {
  std::unique_ptr<ClientSession> session;
  {
    const std::lock_guard lock(mutex_);
    session = std::move(session_);
  }
}

// ---- module sessions ----

std::optional<std::vector<std::string>> ModuleSession::listNodesForCaller(const std::string&, uint32_t) {
  return std::nullopt;
}

std::optional<DeviceType> ModuleSession::deviceTypeForCaller(const std::string&) {
  return std::nullopt;
}

ClientModuleSession::ClientModuleSession(std::unique_ptr<ClientSession> session, std::shared_ptr<CallerSession> caller)
    : session_(std::move(session)), caller_(std::move(caller)) {
  if (!session_) {
    OXMIRA_THROW(VXInternalException("A module session needs a client session."));
  }
}

std::shared_ptr<ModuleSession> ClientModuleSession::copy() {
  return std::make_shared<ClientModuleSession>(cloneSession(*session_), caller_);
}

std::optional<std::vector<std::string>> ClientModuleSession::listNodesForCaller(const std::string& path,
                                                                                uint32_t flags) {
  if (!caller_) {
    return std::nullopt;
  }
  return caller_->listNodes(path, flags);
}

std::optional<DeviceType> ClientModuleSession::deviceTypeForCaller(const std::string& device) {
  if (!caller_) {
    return std::nullopt;
  }
  return caller_->getDeviceType(device);
}

ClientModuleSession::~ClientModuleSession() = default;

void ClientModuleSession::subscribe(const std::string& path) {
  session_->subscribe(NodePath(path));
}

void ClientModuleSession::unsubscribe(const std::string& path) {
  session_->unsubscribe(NodePath(path));
}

std::vector<std::string> ClientModuleSession::listNodes(const std::string& path, uint32_t flags) {
  return session_->listNodes(NodePaths(path), flags);
}

CounterSet& ClientModuleSession::counterSet() {
  return session_->counterSet();
}

DeviceType ClientModuleSession::getDeviceType(const std::string& device) {
  return oxmira::getDeviceType(*session_, device);
}

std::unique_ptr<ClientSession> cloneSession(ClientSession& session) {
  std::unique_ptr<ClientSession> clone = session.doClone();
  clone->connect();
  return clone;
}

std::shared_ptr<ModuleSession> ModuleSession::copy() {
  ClientSession* client = clientSession();
  if (client == nullptr) {
    OXMIRA_THROW(VXInternalException("The module session has no client session to copy."));
  }
  return std::make_shared<ClientModuleSession>(cloneSession(*client));
}

std::shared_ptr<ModuleSession> cloneSession(ModuleSession& session) {
  return session.copy();
}

std::unique_ptr<ClientSession> makeModuleSession(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                                 std::shared_ptr<ClientConnectionFactory> factory) {
  auto session = std::make_unique<ClientSession>(host, port,
                                                 std::make_shared<ModuleConnectionFactory>(std::move(factory)),
                                                 moduleSessionConfig(), moduleApiLevel(apiLevel));
  session->connect();
  return session;
}

}  // namespace oxmira
