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

ClientModuleSession::ClientModuleSession(std::unique_ptr<ClientSession> session) : session_(std::move(session)) {
  if (!session_) {
    OXMIRA_THROW(VXInternalException("A module session needs a client session."));
  }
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
  const SessionConfig config(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off);
  const VXAPIVersion_enum level = apiLevel == 0 ? VX_API_LEVEL1 : apiLevel;
  auto session = std::make_unique<ClientSession>(
      host, port, std::make_shared<ModuleConnectionFactory>(std::move(factory)), config, level);
  session->connect();
  return session;
}

}  // namespace oxmira
