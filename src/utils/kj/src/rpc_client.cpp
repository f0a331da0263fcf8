/*
 * Runs the client side of a two-party Cap'n Proto connection over a stream it owns, with
 * m_messages carrying messages between that stream and the RPC network.
 */
#include "utils/kj/rpc_client.h"

#include "errors/exception.h"
#include "errors/exception_utils.h"

namespace oxmira::kj_asio {

RpcClient::RpcClient(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options,
                     RpcMessageStream::Options messages)
    : m_stream(kj::mv(stream)),
      m_messages(*m_stream, messages),
      m_network(m_messages, capnp::rpc::twoparty::Side::CLIENT, options, kj::systemCoarseMonotonicClock()),
      m_rpcSystem(capnp::makeRpcClient(m_network)) {}

capnp::Capability::Client RpcClient::getMain() {
  // The builder needs a zeroed first segment; four words fit the root pointer and the small VatId
  // without a heap allocation.
  capnp::word scratch[4] = {};
  capnp::MallocMessageBuilder message(scratch);
  auto vatId = message.getRoot<capnp::rpc::twoparty::VatId>();
  vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
  return m_rpcSystem.bootstrap(vatId);
}

// A clean disconnect gives ok(); a KJ exception is turned into an error that keeps its type and
// description.
Hopefully<void> RpcClient::onDisconnect() {
  return Hopefully<void>(m_network.onDisconnect().then(
      [] { return ok(); },
      [](kj::Exception&& e) {
        return wrapException(Exception(kj::make_error_code(e.getType()),
                                       std::string("Unexpected exception while waiting for disconnection: ") +
                                           e.getDescription().cStr()));
      }));
}

}  // namespace oxmira::kj_asio
