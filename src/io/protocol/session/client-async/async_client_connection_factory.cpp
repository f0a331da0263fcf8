/*
 * Turns a kernel's address, or a stream already connected to it, into an asynchronous connection
 * whose class depends on the wire protocol. The descriptor overload reduces a kernel descriptor to
 * host, port and protocol and hands these to the virtual overload, which switches on the protocol.
 * Cap'n Proto connections get the factory's network, timer and sink manager by reference;
 * binary-message ones need none of them and sit inside an AsyncConnectionAdapter. The two free
 * functions go the opposite way: each puts an asynchronous connection behind a
 * BlockingConnectionAdapter, which takes over the executor as well.
 */
#include "io/protocol/session/client-async/async_client_connection_factory.h"

#include <fmt/format.h>

#include <utility>

#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/capnp/client/capnp_connection.h"
#include "io/protocol/session/client-async/async_client_connection_launch.h"
#include "io/protocol/session/client-async/async_connection_adapter.h"
#include "io/protocol/session/client-async/blocking_connection_adapter.h"
#include "logging/log_record.h"
#include "io/protocol/session/broker/client/broker_connection.h"
#include "utils/kj/async.h"

namespace oxmira {

AsyncClientConnectionFactory::Launch AsyncClientConnectionFactory::launchClientConnection(
    const KernelDescriptor& descriptor, VXAPIVersion_enum apiLevel, const std::string& host) {
  // Must come before the dereference of begin() below, which is undefined for an empty set. The
  // error travels in the returned promise, not as a throw.
  if (descriptor.protocols.empty()) {
    return Launch(ExceptionOr<std::unique_ptr<AsyncClientConnection>>(std::make_exception_ptr(
        ApiConnectionException(fmt::format("The kernel at {} offers no wire protocol.", descriptor)))));
  }
  // The port comes from the descriptor in both cases; only the host varies. With descriptor host
  // "a" and caller's host "b", a remote kernel is reached at "a", any other at "b".
  return launchClientConnection(descriptor.isRemote ? descriptor.host : host, descriptor.port, apiLevel,
                                *descriptor.protocols.begin());
}

MainAsyncClientConnectionFactory::MainAsyncClientConnectionFactory(kj::Network& network, kj::Timer& timer,
                                                                   StreamedValueSinkManager& sinkManager)
    : network_(network), timer_(timer), sinkManager_(sinkManager) {}

AsyncClientConnectionFactory::Launch MainAsyncClientConnectionFactory::binmsgConnection(const std::string& host,
                                                                                        uint16_t port,
                                                                                        VXAPIVersion_enum apiLevel) {
  // A new adapter is idle, so its connect runs the blocking connect within this call: the event
  // loop stands still until that has succeeded or failed.
  return AsyncClientConnection::launch<AsyncConnectionAdapter>(
      host, port, apiLevel, AsyncConnectionAdapter::Executor(),
      std::unique_ptr<ClientConnection>(std::make_unique<BinmsgConnection>(OnKestroVersionMismatch::accept)));
}

AsyncClientConnectionFactory::Launch MainAsyncClientConnectionFactory::launchClientConnection(
    const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel, ClientWireProtocol protocol) {
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      return binmsgConnection(host, port, apiLevel);
    case ClientWireProtocol::capnp:
      logging::detail::LogRecord(logging::Severity::debug) << "Will create a new async capnp connection";
      return AsyncClientConnection::launch<CapnProtoConnection>(host, port, apiLevel, network_, timer_,
                                                                sinkManager_);
  }
  // Reached only by a value outside the enumeration, since both enumerators return above.
  logging::detail::LogRecord(logging::Severity::debug)
      << "Received an unknown ClientWireProtocol with code " << static_cast<uint32_t>(protocol) << ".";
  return binmsgConnection(host, port, apiLevel);
}

std::unique_ptr<AsyncClientConnection> MainAsyncClientConnectionFactory::makeClientConnection(
    kj::Own<kj::AsyncIoStream> stream, ClientWireProtocol protocol, VersionTriple version,
    VXAPIVersion_enum apiLevel) {
  // The same triple is read in two ways: {1, 12, 0} becomes schema version 1.12.0 for Cap'n Proto,
  // while for binary messages it fills the first three parts of a CalVer whose fourth is 0.
  switch (protocol) {
    case ClientWireProtocol::capnp:
      return makeCapnpConnection(kj::mv(stream), SemVer(version[0], version[1], version[2]));
    case ClientWireProtocol::binmsg:
      return makeBinmsgConnection(kj::mv(stream), apiLevel, CalVer(version[0], version[1], version[2], 0));
  }
  // Unlike a launch, a takeover has no fallback protocol, and it throws from the call because it
  // returns no promise.
  throwWithLocation(ApiConnectionException(fmt::format(
      "The data-server reported an unknown ClientWireProtocol with code {}.", static_cast<uint32_t>(protocol))));
}

std::unique_ptr<AsyncClientConnection> MainAsyncClientConnectionFactory::makeCapnpConnection(
    kj::Own<kj::AsyncIoStream> stream, const SemVer& schemaVersion) {
  // The stream is owned by this call, so throwing here also destroys it.
  if (!isSet(schemaVersion)) {
    throwWithLocation(ApiConnectionException("The server did not report its version."));
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Will create a new async capnp connection on top of an existing connection";
  return std::make_unique<CapnProtoConnection>(network_, timer_, sinkManager_, kj::mv(stream), schemaVersion);
}

std::unique_ptr<AsyncClientConnection> MainAsyncClientConnectionFactory::makeBinmsgConnection(
    kj::Own<kj::AsyncIoStream> stream, VXAPIVersion_enum apiLevel, const CalVer& version) {
  auto connection = std::make_unique<BinmsgConnection>(OnKestroVersionMismatch::accept);
  kj::AutoCloseFd socket;
  // The stream is given up here whatever the outcome; from now on the blocking connection works on
  // the duplicate descriptor, outside kj's asynchronous I/O.
  KJ_IF_MAYBE (duplicate, kj_asio::duplicateFdAndCloseOriginal(kj::mv(stream))) {
    socket = kj::mv(*duplicate);
  } else {
    throwWithLocation(ApiConnectionException("Socket duplication failed."));
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << "Will create a new async binmsg connection on top of an existing connection";
  // Done before wrapping, so the adapter starts with an accepted connection and needs no connect.
  // If this throws, the connection is destroyed with the exception.
  connection->accept(kj::mv(socket), apiLevel, version);
  return std::make_unique<AsyncConnectionAdapter>(AsyncConnectionAdapter::Executor(), std::move(connection));
}

std::unique_ptr<ClientConnection> wrapBrokerInBlockingLayer(const kj_asio::ExecutionSetup& setup,
                                                            const SessionConfig& config) {
  auto executor = kj_asio::makeExecutor(setup);
  // Fetched while the executor is still held here; the return line moves it into the adapter.
  auto& provider = kj_asio::getIoProviderOf(executor);
  auto broker = std::make_unique<BrokerClientConnection>(provider.network(), provider.timer(), config);
  return std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(broker), config.callTimeout);
}

std::unique_ptr<ClientConnection> wrapCapnpInBlockingLayer(const kj_asio::ExecutionSetup& setup,
                                                           const SessionConfig& config,
                                                           StreamedValueSinkManager& sinkManager) {
  auto executor = kj_asio::makeExecutor(setup);
  auto& provider = kj_asio::getIoProviderOf(executor);
  auto connection = std::make_unique<CapnProtoConnection>(provider.network(), provider.timer(), sinkManager);
  return std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(connection),
                                                     config.callTimeout);
}

}  // namespace oxmira
