#pragma once
// Makes the asynchronous connection to one kernel of a data server.
//
// The broker learns where a kernel lives either as a descriptor (from the orchestrator, or from an HTTP
// redirect), which the factory connects to afresh, or as a stream already connected to the kernel and past
// its HTTP protocol upgrade, which the factory takes over. Either way it picks the wire protocol: Cap'n Proto
// RPC through the per-kernel Cap'n Proto connection, or the binary-message protocol through a blocking
// binary-message connection behind the asynchronous adapter.
//
// Launches and takeovers run on the event-loop thread that owns the network, the timer and the stream. The
// two free functions at the end build the blocking entry points of a client session.

#include <kj/async-io.h>

#include <memory>
#include <string>

#include "io/protocol/session/broker/client/kernel_descriptor.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/fair_queue.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/session_config.h"
#include "utils/kj/executors/any_executor.h"
#include "utils/kj/hopefully.h"
#include "version/version.h"

namespace oxmira {

class AsyncClientConnectionFactory {
 public:
  using Launch = kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>>;

  virtual ~AsyncClientConnectionFactory() = default;

  // Connects to the kernel's own host when it is remote, else to `host` (through which the data server was
  // reached), with the descriptor's smallest wire protocol. A descriptor without protocol fails with
  // ApiConnectionException.
  Launch launchClientConnection(const KernelDescriptor& descriptor, VXAPIVersion_enum apiLevel,
                                const std::string& host);
  // An unknown protocol code is logged and launched as the binary-message protocol.
  virtual Launch launchClientConnection(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                        ClientWireProtocol protocol) = 0;
  // Takes over a stream past its HTTP upgrade; `version` is the kernel's schema version (Cap'n Proto) or
  // product version (binary messages). Throws ApiConnectionException for an unknown protocol.
  virtual std::unique_ptr<AsyncClientConnection> makeClientConnection(kj::Own<kj::AsyncIoStream> stream,
                                                                      ClientWireProtocol protocol,
                                                                      VersionTriple version,
                                                                      VXAPIVersion_enum apiLevel) = 0;
};

class MainAsyncClientConnectionFactory final : public AsyncClientConnectionFactory {
 public:
  // None of the three is owned; they must outlive the factory and every connection it makes.
  MainAsyncClientConnectionFactory(kj::Network& network, kj::Timer& timer, StreamedValueSinkManager& sinkManager);

  using AsyncClientConnectionFactory::launchClientConnection;
  Launch launchClientConnection(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel,
                                ClientWireProtocol protocol) override;
  std::unique_ptr<AsyncClientConnection> makeClientConnection(kj::Own<kj::AsyncIoStream> stream,
                                                              ClientWireProtocol protocol, VersionTriple version,
                                                              VXAPIVersion_enum apiLevel) override;

  // ApiConnectionException "The server did not report its version." for an unset version.
  std::unique_ptr<AsyncClientConnection> makeCapnpConnection(kj::Own<kj::AsyncIoStream> stream,
                                                             const SemVer& schemaVersion);
  // Takes the socket out of the stream for the blocking connection: ApiConnectionException "Socket
  // duplication failed." when the stream has none; the binary-message exchange's own exceptions pass.
  static std::unique_ptr<AsyncClientConnection> makeBinmsgConnection(kj::Own<kj::AsyncIoStream> stream,
                                                                     VXAPIVersion_enum apiLevel,
                                                                     const CalVer& version);
  static Launch binmsgConnection(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel);

 private:
  kj::Network& network_;
  kj::Timer& timer_;
  StreamedValueSinkManager& sinkManager_;
};

// The blocking adapter around a new broker connection on the loop that `setup` describes, with the
// configuration's call time-out.
std::unique_ptr<ClientConnection> wrapBrokerInBlockingLayer(const kj_asio::ExecutionSetup& setup,
                                                            const SessionConfig& config);
// The same around a new, unconnected Cap'n Proto connection to one kernel.
std::unique_ptr<ClientConnection> wrapCapnpInBlockingLayer(const kj_asio::ExecutionSetup& setup,
                                                           const SessionConfig& config,
                                                           StreamedValueSinkManager& sinkManager);

}  // namespace oxmira
