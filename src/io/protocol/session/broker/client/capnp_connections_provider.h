#pragma once
// The kernels of a data server as its orchestrator names them over Cap'n Proto.
//
// Used when the server's hello names the Cap'n Proto protocol: the stream that carried the hello becomes an
// RPC connection to the orchestrator, which is asked for the kernel of each destination (getKernelInfo for a
// device, getSelfKernelInfo for the server's own paths). The descriptor it answers with is connected through
// the per-kernel connection factory. Nothing is retried and no time-out is set here.

#include <kj/async-io.h>

#include <memory>
#include <string>

#include "io/protocol/capnp/orchestrator/orchestrator.capnp.h"
#include "io/protocol/session/broker/client/broker_connection_manager.h"
#include "utils/kj/destructor_catcher.h"
#include "utils/kj/fwd.h"
#include "utils/kj/kj_signal.h"

namespace oxmira {

class AsyncClientConnectionFactory;

class CapnpConnectionsProvider final : public BrokerConnectionsProvider {
 public:
  // Over an orchestrator capability that exists already.
  CapnpConnectionsProvider(std::string host, oxmira_capnp::Orchestrator::Client orchestrator,
                           std::unique_ptr<AsyncClientConnectionFactory> factory);
  // Runs the RPC system on `stream` (past the hello) and takes the peer's bootstrap capability.
  CapnpConnectionsProvider(std::string host, kj::Own<kj::AsyncIoStream> stream,
                           std::unique_ptr<AsyncClientConnectionFactory> factory);
  ~CapnpConnectionsProvider() override;

  kj_asio::Hopefully<KernelConnection> newConnectionFor(const DestinationParams& destination) override;
  // The end of the RPC connection that the provider runs (never over a capability that exists already), or
  // else the first query that the orchestrator answered as disconnected (its session gone while the
  // connection stays open); at once when either came before.
  kj_asio::Hopefully<void> onOrchestratorLost() override;

  kj::Promise<ExceptionOr<KernelDescriptor>> queryKernelFor(const DeviceConnectionParams& device);
  kj::Promise<ExceptionOr<KernelDescriptor>> queryKernelFor(const VxPathConnectionParams& vx);

 private:
  void noteSessionLost();

  std::string host_;
  std::unique_ptr<kj_asio::RpcClient> rpcClient_;
  utils::DestructorCatcher<oxmira_capnp::Orchestrator::Client> orchestrator_;
  std::unique_ptr<AsyncClientConnectionFactory> factory_;
  bool sessionLost_ = false;
  kj_asio::KjSignal sessionLostSignal_;
};

}  // namespace oxmira
