#include "io/protocol/session/capnp/client/capnp_connection.h"

#include <fmt/format.h>

#include <limits>

#include "api/common/event_allocator.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/basic_async_capnp_connection.h"
#include "io/protocol/session/capnp/client/server_error.h"
#include "io/protocol/session/capnp/client/subscription_manager.h"
#include "io/protocol/session/capnp/client/value_visit.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/wrong_getter.h"
#include "logging/log_record.h"
#include "utils/kj/async.h"
#include "utils/kj/rpc_client.h"
#include "utils/kj/task_sets.h"
#include "utils/path/node_path.h"
#include "utils/time.h"

namespace oxmira {

namespace capnp_connection_detail {

using logging::Severity;
using logging::detail::LogRecord;

// The listing flags every bulk get adds: recursive, absolute, leaves only, gettable only, no streaming nodes.
constexpr uint32_t kGetNodesFlags = VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_ABSOLUTE |
                                    VX_LIST_NODES_LEAVESONLY | VX_LIST_NODES_GETONLY |
                                    VX_LIST_NODES_EXCLUDESTREAMING;
constexpr const char* kSyncNode = "raw/stats/sync";

// A ready failure holding `exception`.
template <class T, class E>
kj_asio::Hopefully<T> failed(E&& exception) {
  return ExceptionOr<T>(wrapException(std::forward<E>(exception)));
}

// The first node's value of a get reply of `path` as `T`. A kernel's not-found error is raised with the
// kernel's own text; one without a text names the node, as the binary-message gets do.
template <class T>
auto firstValueAs(std::string path) {
  return [path = std::move(path)](oxmira_capnp::GenericGetResponse&& response) {
    return namingTheNode(path, [&] { return CapnpApiDeserializer::parseResponse<T>(response); });
  };
}

}  // namespace capnp_connection_detail

using capnp_connection_detail::LogRecord;
using capnp_connection_detail::Severity;

// ---- Connection logger

CapnProtoConnection::ConnectionLogger::ConnectionLogger(const std::string& host, uint16_t port)
    : address_(host + ":" + std::to_string(port)) {}

CapnProtoConnection::ConnectionLogger::~ConnectionLogger() {
  if (!address_.empty()) {
    LogRecord(Severity::debug, "Disconnecting from Kernel at {}", address_);
  }
}

std::unique_ptr<CapnProtoConnection::ConnectionLogger>
CapnProtoConnection::ConnectionLogger::successfulConnection(const std::string& host, uint16_t port) {
  auto logger = std::make_unique<ConnectionLogger>(host, port);
  LogRecord(Severity::debug, "Successfully connected to Kernel at {}", logger->address_);
  return logger;
}

// ---- Construction, connect, setup

CapnProtoConnection::CapnProtoConnection(kj::Network& network, kj::Timer& timer,
                                         AnnotatedValueSinkManager& sinks)
    : network_(network), timer_(timer), sinks_(sinks), tasks_(std::make_unique<kj_asio::LoggingTaskSet>()) {}

CapnProtoConnection::CapnProtoConnection(kj::Network& network, kj::Timer& timer,
                                         AnnotatedValueSinkManager& sinks, kj::Own<kj::AsyncIoStream> stream,
                                         const SemVer& schemaVersion)
    : CapnProtoConnection(network, timer, sinks) {
  setup(kj::mv(stream), schemaVersion);
}

CapnProtoConnection::~CapnProtoConnection() {
  tasks_.reset();
  disconnect();
}

void CapnProtoConnection::setup(kj::Own<kj::AsyncIoStream> stream, const SemVer& schemaVersion) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::numeric_limits<uint64_t>::max();
  options.nestingLimit = 64;
  kj_asio::RpcMessageStream::Options messages;
  messages.untilIdle = true;
  auto rpcClient = std::make_unique<kj_asio::RpcClient>(kj::mv(stream), options, messages);
  auto vectorBuffers = std::make_shared<VectorSetBuffers>();
  auto session = std::make_unique<BasicAsyncCapnpConnection>(
      rpcClient->getMain().castAs<oxmira_capnp::Session>(), schemaVersion, vectorBuffers);
  auto subscriptions = std::make_unique<SubscriptionManager>(*session, sinks_);
  // The old subscriptions go before the old session, which goes before the RPC system that carried it, which
  // goes before the buffers it sent from.
  subscriptions_ = std::move(subscriptions);
  session_ = std::move(session);
  rpcClient_ = std::move(rpcClient);
  vectorBuffers_ = std::move(vectorBuffers);
  connected_ = true;
}

AsyncCapnpConnection& CapnProtoConnection::connection() const {
  if (!session_) {
    throwWithLocation(ApiConnectionException("Not connected to a data server."));
  }
  return *session_;
}

SubscriptionManager& CapnProtoConnection::subscriptions() const {
  connection();
  return *subscriptions_;
}

kj_asio::Hopefully<void> CapnProtoConnection::connect(const std::string& host, uint16_t port,
                                                      VXAPIVersion_enum /*apiLevel*/) {
  return kj_asio::connect(network_, host.c_str(), port)
      .then([](kj::Own<kj::AsyncIoStream>&& stream) {
        return PreCapnpHandshake::doClientSideHandshake(kj::mv(stream), PreCapnpHandshake::ServerType::drn,
                                                        OnKestroVersionMismatch::accept);
      })
      .then([this, host, port](PreCapnpHandshake::HandshakeResult&& result) {
        setup(kj::mv(result.stream), result.schemaVersion);
        logger_ = ConnectionLogger::successfulConnection(host, port);
      });
}

kj_asio::Hopefully<void> CapnProtoConnection::onDisconnect() {
  if (!rpcClient_) {
    return capnp_connection_detail::failed<void>(ApiConnectionException("Not connected to a data server."));
  }
  return rpcClient_->onDisconnect();
}

std::string CapnProtoConnection::unreadableText() const {
  return rpcClient_ ? rpcClient_->messages().unreadableText() : std::string();
}

std::string CapnProtoConnection::endStalledStreams(std::chrono::milliseconds timeout) {
  if (!rpcClient_) {
    return {};
  }
  auto& messages = rpcClient_->messages();
  const std::string stalled = messages.stalledMessage(stalledMessageQuiet(timeout));
  if (stalled.empty()) {
    return {};
  }
  return messages.abandon(
      fmt::format("no reply came within {}, and the stream stopped {}", toString(toHigherRep(timeout)), stalled));
}

void CapnProtoConnection::disconnect() {
  connected_ = false;
  subscriptions_.reset();
  session_.reset();
  rpcClient_.reset();
  vectorBuffers_.reset();
  logger_.reset();
}

std::unique_ptr<AsyncClientConnection> CapnProtoConnection::doClone() const {
  return std::make_unique<CapnProtoConnection>(network_, timer_, sinks_);
}

// ---- Answers without the session

kj_asio::Hopefully<bool> CapnProtoConnection::isNx4Server() const {
  return ExceptionOr<bool>(false);
}

VXAPIVersion_enum CapnProtoConnection::connectionApiLevel() const {
  return VX_API_LEVEL6;
}

kj_asio::Hopefully<void> CapnProtoConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  LogRecord(Severity::debug) << "Cancellation of vector-data transfers with the DRN is not supported.";
  return ok();
}

kj_asio::Hopefully<void> CapnProtoConnection::setProgressCallback(std::weak_ptr<ProgressCallback>) {
  LogRecord(Severity::debug) << "The progress of vector-data transfers with the DRN is not available.";
  return ok();
}

kj_asio::Hopefully<void> CapnProtoConnection::updateDevices() {
  LogRecord(Severity::debug) << "UpdateDevices does nothing on non-NX4 devices";
  return ok();
}

kj_asio::Hopefully<void> CapnProtoConnection::connectDevice(const DeviceSerial&,
                                                            const UnparsedDeviceInterface&,
                                                            const std::string&) {
  return ok();
}

kj_asio::Hopefully<void> CapnProtoConnection::getSample(const NodePath& path, void*, size_t, uint16_t valueType) {
  // The call the caller made: each sample kind has its own getter.
  const char* const getter = sampleGetterOf(valueType).name;
  const auto tokens = tokenizePath(path.string());
  if (!tokens.empty()) {
    try {
      // The device as the path names it, the form every other answer about a path names it in.
      const DeviceSerial serial(tokens.front());
      return capnp_connection_detail::failed<void>(Exception(fmt::format(
          "Device {} does not support the '{}' function. To obtain samples, it is recommended to "
          "subscribe to the path '{}' and then call 'poll'.",
          tokens.front(), getter, path.string())));
    } catch (const Exception&) {
      // The first token names no device.
    }
  }
  return capnp_connection_detail::failed<void>(
      Exception(fmt::format("Function '{}' cannot be called with path {}", getter, path.string())));
}

kj_asio::Hopefully<std::optional<VxEventHolder>> CapnProtoConnection::poll(SubscriptionGroupId,
                                                                           VxEventAllocator&,
                                                                           std::chrono::milliseconds) {
  return capnp_connection_detail::failed<std::optional<VxEventHolder>>(
      Exception("Cannot call 'poll' directly on a capnp connection."));
}

SubscriptionGroupId CapnProtoConnection::createSubscriptionGroup() {
  throwWithLocation(Exception("Cannot call 'createSubscriptionGroup' directly on a capnp connection."));
}

// ---- Node operations on the session

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::listNodes(const NodePaths& paths,
                                                                            uint32_t flags) {
  return connection().listNodes(paths.string(), flags);
}

kj_asio::Hopefully<JsonString> CapnProtoConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  return connection().listNodesJson(paths.string(), flags);
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> CapnProtoConnection::getNodes(
    const NodePaths& paths, uint32_t flags) {
  return connection().getNodes(paths.string(), flags | capnp_connection_detail::kGetNodesFlags);
}

kj_asio::Hopefully<int64_t> CapnProtoConnection::getIntegerData(const NodePath& path) {
  return connection()
      .get(path.string())
      .then([read = capnp_connection_detail::firstValueAs<VXIntegerDataTS>(path.string())](
                oxmira_capnp::GenericGetResponse&& response) { return static_cast<int64_t>(read(std::move(response)).value); });
}

kj_asio::Hopefully<double> CapnProtoConnection::getDoubleData(const NodePath& path) {
  return connection()
      .get(path.string())
      .then([read = capnp_connection_detail::firstValueAs<VXDoubleDataTS>(path.string())](
                oxmira_capnp::GenericGetResponse&& response) { return read(std::move(response)).value; });
}

kj_asio::Hopefully<std::complex<double>> CapnProtoConnection::getComplexData(const NodePath& path) {
  return connection().get(path.string()).then(capnp_connection_detail::firstValueAs<std::complex<double>>(path.string()));
}

kj_asio::Hopefully<std::vector<uint8_t>> CapnProtoConnection::getBinaryData(const NodePath& path) {
  return connection().get(path.string()).then(capnp_connection_detail::firstValueAs<std::vector<uint8_t>>(path.string()));
}

kj_asio::Hopefully<std::optional<double>> CapnProtoConnection::setDoubleData(const NodePath& path,
                                                                             double value,
                                                                             SetValueMode mode) {
  return connection().setDoubleData(path.string(), value, mode);
}

kj_asio::Hopefully<std::optional<std::complex<double>>> CapnProtoConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return connection().setComplexData(path.string(), value, mode);
}

kj_asio::Hopefully<std::optional<int64_t>> CapnProtoConnection::setIntegerData(const NodePath& path,
                                                                               int64_t value,
                                                                               SetValueMode mode) {
  return connection().setIntegerData(path.string(), value, mode);
}

kj_asio::Hopefully<void> CapnProtoConnection::setBinaryData(const NodePath& path,
                                                            const std::vector<uint8_t>& value,
                                                            SetValueMode mode) {
  return connection().setBinaryData(path.string(), value, mode);
}

kj_asio::Hopefully<void> CapnProtoConnection::setStringData(const NodePath& path, const std::string& value,
                                                            SetValueMode mode) {
  return connection().setStringData(path.string(), value, mode);
}

kj_asio::Hopefully<void> CapnProtoConnection::setVector(const NodePath& path, const void* data,
                                                        VXVectorElementType_enum elementType, size_t count,
                                                        SetValueMode mode) {
  return connection().setVector(path.string(), data, elementType, count, mode);
}

kj_asio::Hopefully<bool> CapnProtoConnection::hasTransactionSupport() const {
  return connection().hasTransactionSupport();
}

kj_asio::Hopefully<void> CapnProtoConnection::beginTransaction() {
  return connection().beginTransaction();
}

kj_asio::Hopefully<void> CapnProtoConnection::endTransaction() {
  return connection().endTransaction();
}

kj_asio::Hopefully<void> CapnProtoConnection::disconnectDevice(const DeviceSerial&) {
  return connection().disconnectDevice();
}

// ---- Synchronisation and poll data

kj_asio::Hopefully<std::vector<SyncTimestamp>> CapnProtoConnection::sync() {
  using Timestamps = std::vector<SyncTimestamp>;
  auto flushed = connection().waitOutstandingSets().catch_([](kj::Exception&& failure) {
    LogRecord(Severity::debug, "Flushing of outstanding set commands failed: {}",
              failure.getDescription().cStr());
  });
  return kj::Promise<kj_asio::Hopefully<Timestamps>>(flushed.then([this]() -> kj_asio::Hopefully<Timestamps> {
    try {
      return connection()
          .get(capnp_connection_detail::kSyncNode)
          .then([](oxmira_capnp::GenericGetResponse&& response) {
            try {
              return Timestamps{CapnpApiDeserializer::parseResponse<SyncTimestamp>(response)};
            } catch (const ApiNotFoundException&) {
              // An instrument without a device time: its answer still follows every earlier set and what the
              // kernel streamed before it, so the round trip alone synchronises; no time to filter by.
              LogRecord(Severity::debug, "No device time from {}: the sync is its round trip alone",
                        capnp_connection_detail::kSyncNode);
              return Timestamps{};
            }
          });
    } catch (...) {
      return ExceptionOr<Timestamps>(wrapCurrentException());
    }
  }));
}

kj_asio::Hopefully<void> CapnProtoConnection::echoDevice(const DeviceSerial&) {
  return sync().ignoreResult();
}

kj_asio::Hopefully<void> CapnProtoConnection::getValueAsPollData(const NodePath& path,
                                                                 SubscriptionGroupId group) {
  return connection()
      .getNodesRaw(path.string(), 0)
      .then([this, path = path.string(), group](oxmira_capnp::GenericGetResponse&& response) {
        const auto results = response.outcome();
        if (results.size() == 0) {
          throw ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path));
        }
        for (const auto result : results) {
          if (result.isErr()) {
            const std::string message = result.hasErr() ? result.getErr().getMessage().cStr() : "";
            LogRecord(Severity::info, "Failed to get a value as poll data for path {}: {}", path, message);
            continue;
          }
          sinks_.getSink(group).push(result.getOk());
        }
      });
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t,
                                                                      SubscriptionGroupId group) {
  tasks_->fireAndForget(getValueAsPollData(path, group),
                        fmt::format("asyncGetValueAsPollData({})", path.string()), Severity::debug);
  return ExceptionOr<bool>(false);
}

// ---- Subscriptions

kj_asio::Hopefully<void> CapnProtoConnection::subscribe(SubscriptionGroupId group, const NodePath& path) {
  return subscriptions().subscribe(group, path);
}

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::unsubscribe(SubscriptionGroupId group,
                                                                              const NodePath& path) {
  return subscriptions().unsubscribe(group, path);
}

kj_asio::Hopefully<void> CapnProtoConnection::deleteSubscriptionGroup(SubscriptionGroupId group) {
  return subscriptions().deleteSubscriptionGroup(group);
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncSubscribe(const NodePath& path, bool subscribing,
                                                             uint32_t) {
  auto work = subscribing ? subscribe(SubscriptionGroupId(1), path)
                          : unsubscribe(SubscriptionGroupId(1), path).ignoreResult();
  tasks_->fireAndForget(std::move(work), "an unknown task", Severity::debug);
  return ExceptionOr<bool>(false);
}

}  // namespace oxmira
