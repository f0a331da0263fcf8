#include "io/protocol/session/capnp/client/basic_async_capnp_connection.h"

#include <array>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/random_generator.hpp>

#include "io/protocol/session/capnp/client/session_continuations.h"
#include "io/protocol/session/capnp/client/subscription_server.h"
#include "io/protocol/session/capnp/client/uuid.h"
#include "io/protocol/session/client/client_connection.h"

namespace oxmira {

namespace session_detail {

ExceptionOr<void> sessionClosed() {
  return wrapException(ApiConnectionException("The session with the kernel has been closed."));
}

}  // namespace session_detail

using oxmira_capnp::Session;
using session_detail::parseResponse;
using session_detail::returnError;
using session_detail::settled;
using session_detail::text;

namespace {
const SubscriptionGroupId kDefaultGroup{1};
}  // namespace

BasicAsyncCapnpConnection::BasicAsyncCapnpConnection(oxmira_capnp::Session::Client session,
                                                     const SemVer& serverSchemaVersion,
                                                     std::shared_ptr<VectorSetBuffers> vectorBuffers)
    : clientId_(boost::uuids::random_generator()()),
      session_(kj::mv(session)),
      outstandingSets_(),
      transactionSets_(),
      garbageCollector_(),
      serverSchemaVersion_(serverSchemaVersion),
      vectorBuffers_(std::move(vectorBuffers)) {}

BasicAsyncCapnpConnection::~BasicAsyncCapnpConnection() = default;

boost::uuids::uuid BasicAsyncCapnpConnection::subscriberId(SubscriptionGroupId group) const {
  std::array<unsigned char, 8> name{};
  for (std::size_t i = 0; i < name.size(); ++i) {
    name[i] = static_cast<unsigned char>(group.value() >> (8 * i));
  }
  return boost::uuids::name_generator_sha1(clientId_)(name.data(), name.size());
}

// ---- Listing

capnp::RemotePromise<Session::ListNodesResults> BasicAsyncCapnpConnection::sendListNodes(
    const std::string& path, uint32_t flags) {
  auto request = session_->listNodesRequest();
  request.setPathExpression(text(path));
  request.setFlags(flags | VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_LEAVESONLY);
  writeSubscriberId(request, kDefaultGroup);
  return request.send();
}

kj_asio::Hopefully<std::vector<std::string>> BasicAsyncCapnpConnection::listNodes(
    const std::string& path, uint32_t flags, SubscriptionGroupId subscriber) {
  auto request = session_->listNodesRequest();
  request.setPathExpression(text(path));
  request.setFlags(flags);
  writeSubscriberId(request, subscriber);
  using Paths = std::vector<std::string>;
  return request.send().then(parseResponse<Paths>()).catch_(returnError<Paths>());
}

kj_asio::Hopefully<JsonString> BasicAsyncCapnpConnection::listNodesJson(const std::string& path,
                                                                        uint32_t flags) {
  auto request = session_->listNodesJsonRequest();
  request.setPathExpression(text(path));
  request.setFlags(flags);
  writeSubscriberId(request, kDefaultGroup);
  return request.send().then(parseResponse<JsonString>()).catch_(returnError<JsonString>());
}

// ---- Gets

kj_asio::Hopefully<capnp::Response<Session::GetValueResults>>
BasicAsyncCapnpConnection::doGetNodesNoListNodes(const std::string& path) {
  auto request = session_->getValueRequest();
  request.setPathExpression(text(path));
  request.setLookupMode(oxmira_capnp::LookupMode::DIRECT_LOOKUP);
  request.setFlags(0);
  writeClientId(request);
  return settled<Session::GetValueResults>(request.send());
}

kj_asio::Hopefully<capnp::Response<Session::DeprecatedGetValuesResults>>
BasicAsyncCapnpConnection::doDeprecatedGetNodesNoListNodes(const std::string& path) {
  auto request = session_->deprecatedGetValuesRequest();
  request.initPaths(1).set(0, text(path));
  writeClientId(request);
  return settled<Session::DeprecatedGetValuesResults>(request.send());
}

kj_asio::Hopefully<capnp::Response<Session::GetValueResults>> BasicAsyncCapnpConnection::doGetNodes(
    const std::string& path, uint32_t flags) {
  auto request = session_->getValueRequest();
  request.setPathExpression(text(path));
  request.setLookupMode(oxmira_capnp::LookupMode::WITH_EXPANSION);
  request.setFlags(flags);
  writeClientId(request);
  return settled<Session::GetValueResults>(request.send());
}

kj_asio::Hopefully<capnp::Response<Session::DeprecatedGetValuesResults>>
BasicAsyncCapnpConnection::doDeprecatedGetNodes(const std::string& path, uint32_t flags) {
  // The values are asked for only once the listing has answered, with its paths as they came.
  auto fetch = [session = *session_,
                clientId = clientId_](capnp::Response<Session::ListNodesResults>&& listing) mutable
      -> kj::Promise<capnp::Response<Session::DeprecatedGetValuesResults>> {
    auto request = session.deprecatedGetValuesRequest();
    request.setPaths(listing.getPaths());
    CapnpTrait<boost::uuids::uuid, capnp::Data>::toCapnp(clientId, request.initClient(16));
    return request.send();
  };
  return settled<Session::DeprecatedGetValuesResults>(sendListNodes(path, flags).then(kj::mv(fetch)));
}

namespace {
auto parseGetResponse() {
  return [](auto&& response) { return CapnpApiDeserializer::parseResponse(std::move(response)); };
}
}  // namespace

kj_asio::Hopefully<oxmira_capnp::GenericGetResponse> BasicAsyncCapnpConnection::get(const std::string& path) {
  if (isOlderThan(minVersionForServerSidePathResolving)) {
    return doDeprecatedGetNodesNoListNodes(path).then(parseGetResponse());
  }
  return doGetNodesNoListNodes(path).then(parseGetResponse());
}

kj_asio::Hopefully<oxmira_capnp::GenericGetResponse> BasicAsyncCapnpConnection::getNodesRaw(
    const std::string& path, uint32_t flags) {
  if (isOlderThan(minVersionForServerSidePathResolving)) {
    return doDeprecatedGetNodes(path, flags).then(parseGetResponse());
  }
  return doGetNodes(path, flags).then(parseGetResponse());
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BasicAsyncCapnpConnection::getNodes(
    const std::string& path, uint32_t flags) {
  using Events = std::vector<std::unique_ptr<LazyNodeEvent>>;
  auto lazilyConvert = [this,
                        alive = std::weak_ptr<const bool>(alive_)](auto&& response) -> ExceptionOr<Events> {
    if (alive.expired()) {
      return ExceptionOr<Events>(session_detail::sessionClosed());
    }
    return ExceptionOr<Events>(
        CapnpApiDeserializer::lazilyParseResponse(std::move(response), *garbageCollector_));
  };
  if (isOlderThan(minVersionForServerSidePathResolving)) {
    return doDeprecatedGetNodes(path, flags).then(lazilyConvert);
  }
  return doGetNodes(path, flags).then(lazilyConvert);
}

// ---- Subscriptions and the device

kj_asio::Hopefully<SubscriptionLifetime> BasicAsyncCapnpConnection::subscribe(SubscriptionGroupId group,
                                                                              const std::string& path,
                                                                              AnnotatedValueSink& sink) {
  SubscriptionLifetime lifetime;
  auto server = kj::heap<SubscriptionServer>(path, sink, lifetime.onDestruction(), lifetime.ended());
  auto request = session_->subscribeRequest();
  auto subscription = request.initSubscription();
  subscription.setPath(text(path));
  writeSubscriberId(subscription, group);
  subscription.setStreamingHandle(kj::mv(server));
  // A refused subscription keeps its lifetime here, and ends it when the continuation goes.
  return request.send()
      .then([lifetime = std::move(lifetime)](capnp::Response<Session::SubscribeResults>&& response) mutable {
        auto judged = parseResponse<void>()(std::move(response));
        if (judged.hasException()) {
          return ExceptionOr<SubscriptionLifetime>(judged);
        }
        return ExceptionOr<SubscriptionLifetime>(std::move(lifetime));
      })
      .catch_(returnError<SubscriptionLifetime>());
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::unsubscribe(SubscriptionGroupId group,
                                                                const std::vector<std::string>& paths) {
  auto request = session_->unsubscribeRequest();
  writeSubscriberId(request, group);
  auto list = request.initPaths(static_cast<unsigned int>(paths.size()));
  for (unsigned int i = 0; i < paths.size(); ++i) {
    list.set(i, text(paths[i]));
  }
  return request.send().then([](auto&&) { return ok(); }, returnError<void>());
}

kj_asio::Hopefully<void> BasicAsyncCapnpConnection::disconnectDevice() {
  // A kernel that closes the connection on its way out has done what was asked.
  return session_->disconnectDeviceRequest().send().then(
      [](auto&&) { return ok(); },
      [](kj::Exception&& failure) {
        if (failure.getType() == kj::Exception::Type::DISCONNECTED) {
          return ok();
        }
        return wrapException(kj::mv(failure));
      });
}

}  // namespace oxmira
