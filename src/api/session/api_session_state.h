#pragma once
// The state an ApiSession builds in `init`: the command log's sink (the state is the main client session's
// sink), the main client session and the module map. Destroying it removes the modules first, then the main
// client session, then the sink, which closes the log file.

#include <atomic>
#include <memory>
#include <string>

#include "api/common/api_command_log_file_stream_impl.h"
#include "api/session/module_map.h"

namespace oxmira {

class ClientConnectionFactory;
class ClientSession;
class ExceptionCarrier;
class SessionConfig;

namespace detail {

class ApiSessionState final : public ApiCommandLogFileStreamImpl {
 public:
  ApiSessionState(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel, const std::string& saveDirectory,
                  ExceptionCarrier& carrier, const SessionConfig& config,
                  std::shared_ptr<ClientConnectionFactory> factory, std::atomic<VXModuleHandle>& handleCounter,
                  ModuleMaker moduleMaker);
  ~ApiSessionState();

  ClientSession& clientSession() noexcept { return *clientSession_; }
  ModuleMap& moduleMap() noexcept { return *moduleMap_; }

 private:
  std::unique_ptr<ClientSession> clientSession_;
  std::unique_ptr<ModuleMap> moduleMap_;
};

}  // namespace detail
}  // namespace oxmira
