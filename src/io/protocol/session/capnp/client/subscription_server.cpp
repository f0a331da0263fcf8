#include "io/protocol/session/capnp/client/subscription_server.h"

namespace oxmira {

SubscriptionServer::SubscriptionServer(std::string path, Sink<oxmira_capnp::AnnotatedValue::Reader>& sink,
                                       kj::Promise<void> endSignal, std::shared_ptr<const bool> ended)
    : sink_(&sink),
      path_(std::move(path)),
      endWatch_(endSignal.then([this]() { sink_ = nullptr; }).eagerlyEvaluate(nullptr)),
      ended_(std::move(ended)) {}

kj::Promise<void> SubscriptionServer::sendValues(SendValuesContext context) {
  return sendValues(context.getParams());
}

kj::Promise<void> SubscriptionServer::sendValues(
    oxmira_capnp::StreamingHandle::SendValuesParams::Reader params) {
  if (sink_ == nullptr || (ended_ && *ended_)) {
    kj::throwFatalException(
        kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                      kj::str("Client requested to unsubscribe from node ", path_.c_str())));
  }
  for (const auto value : params.getValues()) {
    sink_->push(value);
  }
  return kj::READY_NOW;
}

}  // namespace oxmira
