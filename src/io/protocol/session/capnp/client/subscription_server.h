#pragma once
// The client-side object behind the `StreamingHandle` capability of one subscription.
//
// The kernel streams the subscribed node's values by calling `sendValues`; every value of a batch is pushed
// into the group's sink in list order (the sink copies what it keeps: the reader lives only during the call).
// Once the subscription's end signal has fired and the loop has run on, every further call fails with a
// DISCONNECTED kj exception "Client requested to unsubscribe from node <path>", which is how the kernel
// learns that the subscription is over. Owned by the RPC system through a local capability. Event-loop thread
// only.

#include <kj/async.h>

#include <memory>
#include <string>

#include "io/protocol/capnp/streaming/streaming.capnp.h"
#include "io/protocol/session/client-async/sink.h"

namespace oxmira {

class SubscriptionServer final : public oxmira_capnp::StreamingHandle::Server {
 public:
  // `ended`, when given, stops the server taking values at once when it turns true.
  SubscriptionServer(std::string path, Sink<oxmira_capnp::AnnotatedValue::Reader>& sink,
                     kj::Promise<void> endSignal, std::shared_ptr<const bool> ended = nullptr);

  kj::Promise<void> sendValues(SendValuesContext context) override;
  kj::Promise<void> sendValues(oxmira_capnp::StreamingHandle::SendValuesParams::Reader params);

 private:
  Sink<oxmira_capnp::AnnotatedValue::Reader>* sink_;
  std::string path_;
  kj::Promise<void> endWatch_;
  std::shared_ptr<const bool> ended_;
};

}  // namespace oxmira
