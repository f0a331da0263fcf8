#pragma once
// The client end of a Cap'n Proto two-party RPC connection over one stream.

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/rpc.h>

#include "utils/kj/hopefully.h"
#include "utils/kj/rpc_message_stream.h"

namespace oxmira::kj_asio {

// Destroying it destroys the RPC system, the network and then the stream.
//
// The messages travel through an RpcMessageStream, which reads through a buffer. With a timer in `messages`,
// a message that only ends a call or releases a capability also waits (at most the options' bound) to leave
// with the next one: one write less per call, but the peer then handles the end of the last call just before
// the next call, which against some servers makes the next call's answer come later; so nothing is held
// unless asked for.
class RpcClient {
 public:
  RpcClient(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options = {},
            RpcMessageStream::Options messages = {});

  // The server side's bootstrap capability (the data server's main interface).
  capnp::Capability::Client getMain();
  // Success when the connection ended; a broken network is an error value
  // "Unexpected exception while waiting for disconnection: <description>".
  Hopefully<void> onDisconnect();
  // The message stream under the RPC system.
  RpcMessageStream& messages() { return m_messages; }

 private:
  kj::Own<kj::AsyncIoStream> m_stream;
  RpcMessageStream m_messages;
  capnp::TwoPartyVatNetwork m_network;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> m_rpcSystem;
};

}  // namespace oxmira::kj_asio
