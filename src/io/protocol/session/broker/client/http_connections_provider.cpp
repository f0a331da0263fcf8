#include "io/protocol/session/broker/client/http_connections_provider.h"

#include <utility>
#include <variant>
#include <vector>

#include "io/protocol/session/broker/client/kernel_endpoint.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/async_client_connection_factory.h"
#include "io/protocol/session/client-async/http_protocol_upgrade.h"
#include "io/protocol/session/client/session_config.h"
#include "logging/log_record.h"
#include "utils/kj/hopefully_coroutine.h"

namespace oxmira {

kj_asio::Hopefully<KernelConnection> HttpConnectionsProvider::ensureConnection(KernelEndpoint endpoint,
                                                                               VXAPIVersion_enum apiLevel) {
  if (auto* upgraded = std::get_if<KernelStream>(&endpoint.target)) {
    co_return KernelConnection(endpoint.uid, factory_->makeClientConnection(kj::mv(upgraded->stream),
                                                                            upgraded->protocol, upgraded->version,
                                                                            apiLevel));
  }
  logging::detail::LogRecord(logging::Severity::debug) << "Attempt to create a separate connection.";
  const auto& descriptor = std::get<KernelDescriptor>(endpoint.target);
  const std::string host(host_.cStr());
  awaitingKernel(descriptor, host);
  auto connection = co_await factory_->launchClientConnection(descriptor, apiLevel, host);
  co_return KernelConnection(endpoint.uid, std::move(connection));
}

HttpConnectionsProvider::HttpConnectionsProvider(const std::string& host, unsigned short port, kj::Network& network,
                                                 kj::Timer& timer,
                                                 std::unique_ptr<AsyncClientConnectionFactory> factory,
                                                 OnKestroVersionMismatch versionMismatch,
                                                 KvtVectorParsing vectorParsing, std::chrono::milliseconds timeout)
    : host_(kj::str(host.c_str())),
      port_(port),
      network_(network),
      timer_(timer),
      factory_(std::move(factory)),
      versionMismatch_(versionMismatch),
      vectorParsing_(vectorParsing),
      timeout_(timeout) {}

HttpConnectionsProvider::~HttpConnectionsProvider() = default;

kj_asio::Hopefully<KernelConnection> HttpConnectionsProvider::newConnectionFor(const DestinationParams& destination) {
  return newConnectionFor(destination, kj::Own<kj::AsyncIoStream>());
}

kj_asio::Hopefully<KernelConnection> HttpConnectionsProvider::newConnectionFor(const DestinationParams& destination,
                                                                               kj::Own<kj::AsyncIoStream> stream) {
  const VXAPIVersion_enum apiLevel = destination.apiLevel();
  std::vector<ClientWireProtocol> protocols(2);
  protocols[0] = ClientWireProtocol::capnp;
  protocols[1] = ClientWireProtocol::binmsg;
  KernelEndpoint endpoint =
      co_await HttpProtocolUpgrade::attemptUpgrade(network_, timer_, host_, port_, destination,
                                                   HandshakeBehavior::unchecked, timeout_, std::move(protocols),
                                                   vectorParsing_, versionMismatch_, kj::mv(stream), progress());
  co_return co_await ensureConnection(kj::mv(endpoint), apiLevel);
}

}  // namespace oxmira
