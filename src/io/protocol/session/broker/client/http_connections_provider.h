#pragma once
// The kernels of a data server reached by HTTP protocol upgrades.
//
// Used when the server's hello names the HTTP protocol: for every destination a new connection to the server
// carries an upgrade request. The server either switches that connection over to the kernel (101), which
// becomes the kernel connection, or names the kernel to connect to separately (200 with a descriptor, followed
// once). The uid is always the one of the "Oxmira-Kernel-Uid" response header.

#include <kj/async-io.h>
#include <kj/string.h>
#include <kj/timer.h>

#include <chrono>
#include <memory>
#include <string>

#include "io/protocol/session/broker/client/broker_connection_manager.h"
#include "io/protocol/session/broker/client/kernel_endpoint.h"

namespace oxmira {

class AsyncClientConnectionFactory;

class HttpConnectionsProvider final : public BrokerConnectionsProvider {
 public:
  // `timeout` bounds one upgrade attempt (connection, hello, request, answer); the connection of a redirect is
  // outside it.
  HttpConnectionsProvider(const std::string& host, unsigned short port, kj::Network& network, kj::Timer& timer,
                          std::unique_ptr<AsyncClientConnectionFactory> factory,
                          OnKestroVersionMismatch versionMismatch, KvtVectorParsing vectorParsing,
                          std::chrono::milliseconds timeout);
  ~HttpConnectionsProvider() override;

  kj_asio::Hopefully<KernelConnection> newConnectionFor(const DestinationParams& destination) override;
  // The same over `stream`, connected to the server with its hello not yet read.
  kj_asio::Hopefully<KernelConnection> newConnectionFor(const DestinationParams& destination,
                                                        kj::Own<kj::AsyncIoStream> stream);

 private:
  // The kernel connection of an upgrade's answer: on the switched stream, or to the kernel a redirect names.
  kj_asio::Hopefully<KernelConnection> ensureConnection(KernelEndpoint endpoint, VXAPIVersion_enum apiLevel);

  kj::String host_;
  unsigned short port_;
  kj::Network& network_;
  kj::Timer& timer_;
  std::shared_ptr<AsyncClientConnectionFactory> factory_;
  OnKestroVersionMismatch versionMismatch_;
  KvtVectorParsing vectorParsing_;
  std::chrono::milliseconds timeout_;
};

}  // namespace oxmira
