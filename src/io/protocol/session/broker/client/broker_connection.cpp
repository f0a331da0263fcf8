/*
 * Carries out a client session against a server of several kernels by holding one broker and
 * passing operations to it. Connecting runs in a fixed order: TCP stream, hello, provider and
 * manager launch, broker installed, then a version note that already needs that broker. After
 * that, calls take one of two paths: withBroker hands them to the broker as a whole, while routed
 * first finds the one kernel connection that serves a path. The broker pointer changes in
 * replaceBroker alone, which also keeps the lock, the flags and the socket descriptor in step with
 * it. Without a broker, most operations answer with a failed result instead of throwing.
 */
#include "io/protocol/session/broker/client/broker_connection.h"

#include <capnp/schema.h>
#include <fmt/format.h>

#include <utility>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "errors/exception.h"
#include "io/protocol/session/capnp/client/async_capnp_connection.h"
#include "io/protocol/session/broker/client/broker.h"
#include "io/protocol/session/broker/client/capnp_connections_provider.h"
#include "io/protocol/session/broker/client/http_connections_provider.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/async_client_connection_factory.h"
#include "io/protocol/session/client-async/connect_progress.h"
#include "io/protocol/session/client-async/pre_capnp_handshake.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/set_value_mode.h"
#include "logging/log_record.h"
#include "utils/kj/async.h"
#include "utils/kj/hopefully_coroutine.h"
#include "utils/path/node_path.h"
#include "utils/path/path_index.h"
#include "utils/socket_end.h"
#include "version/version.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using HelloProtocol = oxmira_capnp::HelloMsg::Protocol;

// Goes to the HTTP provider only; the Cap'n Proto branch of the launch takes no time-out here.
constexpr std::chrono::milliseconds kHttpUpgradeTimeout{10000};

// Builds the exception without throwing it, so that disconnectedFailure can wrap it in a result
// while the two subscription group methods throw it directly.
VXAPIDisconnectedException disconnectedException(const std::string& functionName) {
  return VXAPIDisconnectedException(disconnectedCallText(functionName));
}

// The disconnected failure: its class tells callers that the connection is gone, as the binary-message
// connection's refusal does.
template <class T>
ExceptionOr<T> disconnectedFailure(const std::string& functionName) {
  return ExceptionOr<T>(std::make_exception_ptr(disconnectedException(functionName)));
}

// The hello's protocol as the JSON codec writes an enumeration: the quoted name of a known value, else its number.
std::string protocolAsJson(HelloProtocol protocol) {
  // Enumerants are listed by their numeric value, so the value serves as the index. A newer server
  // may send a number past the end of the list: with three known enumerants, 0 to 2 give a quoted
  // name and 3 gives the bare text 3.
  const auto enumerants = capnp::Schema::from<HelloProtocol>().getEnumerants();
  const auto value = static_cast<uint16_t>(protocol);
  if (value < enumerants.size()) {
    return fmt::format("\"{}\"", enumerants[value].getProto().getName().cStr());
  }
  return std::to_string(value);
}

// The kernels that a call of the path waits for, as a time-out names them: the server's own, a device's, or
// for a path without a token or with a wildcard in its first one (which every kernel routed may serve) all.
std::string kernelsServing(const NodePath& path) {
  // The order of the tests matters: front() needs a non-empty list, and a wildcard must be caught
  // before the first token is taken for the name of a single device. A first token dev1234 that
  // does not name the server's kernel gives "the kernel of dev1234".
  const auto tokens = tokenizePath(path.string());
  if (tokens.empty() || isWildcardPattern(tokens.front())) {
    return "the kernels";
  }
  if (namesServerKernel(path)) {
    return "the server's kernel";
  }
  return "the kernel of " + std::string(tokens.front());
}

std::unique_ptr<AsyncClientConnectionFactory> makeMainFactory(kj::Network& network, kj::Timer& timer,
                                                              SubscriptionGroupManager& sinks) {
  return std::make_unique<MainAsyncClientConnectionFactory>(network, timer, sinks);
}

}  // namespace

// The API level 6 holds until connect stores the caller's level. The broker and the progress stay
// null until a connect, so each method that uses them tests for null first.
BrokerClientConnection::BrokerClientConnection(kj::Network& network, kj::Timer& timer, const SessionConfig& config)
    : network_(network),
      timer_(timer),
      apiLevel_(static_cast<VXAPIVersion_enum>(6)),
      config_(config),
      factoryMaker_(&makeMainFactory) {}

// Drops the broker while the other members still exist. Left to member destruction, the lock and
// the lost flag would go before the broker, as they are declared after it, yet the probe installed
// in replaceBroker reaches both through this object.
BrokerClientConnection::~BrokerClientConnection() {
  replaceBroker(nullptr);
}

// The call runs at once, before this function returns, and only its result is guarded. That is why
// the lambdas passed here may capture parameters by reference, unlike those given to routed. The
// result type is taken from the lambda, so the disconnected failure comes back in the same form as
// a real answer.
template <class F>
auto BrokerClientConnection::withBroker(const char* name, F&& call) const {
  using Result = std::invoke_result_t<F&, Broker&>;
  using T = typename Result::ValueType;
  if (!broker_) {
    return Result(disconnectedFailure<T>(name));
  }
  return broker_->guard(call(*broker_));
}

// The call runs only after the kernel look-up has ended, when the caller's arguments may be gone.
// The path is therefore copied, and lambdas passed here must capture by value. The name is kept as
// a bare pointer, so it must be a string literal or something that lives as long. The raw broker
// pointer relies on pending operations being cancelled when the broker is dropped.
template <class F>
auto BrokerClientConnection::routed(const NodePath& path, const char* name, F&& call) {
  using Result = std::invoke_result_t<F&, AsyncClientConnection&, const NodePath&>;
  using T = typename Result::ValueType;
  if (!broker_) {
    return Result(disconnectedFailure<T>(name));
  }
  // The kernel may be lost, and dropped, between the look-up and the call: the call goes only to one still held.
  return broker_->guard(broker_->connectionFor(path, name)
                            .then([broker = broker_.get(), path, name, call = std::forward<F>(call)](
                                      ConnectionRef kernel) mutable -> Result {
                              if (!broker->holds(kernel.get())) return Result(disconnectedFailure<T>(name));
                              return broker->answeredBy(kernel.get(), call(kernel.get(), path));
                            }));
}

// Installs a new broker, or none when given null, and is the only place that assigns the broker.
// It runs on the loop thread. The sequence is: end the old watch, swap the state under the lock,
// destroy the old broker outside the lock, then arm the probe and the watch for the new one.
void BrokerClientConnection::replaceBroker(std::unique_ptr<Broker> broker, int orchestratorFd) {
  orchestratorWatch_.reset();
  std::unique_ptr<Broker> previous;
  {
    // The broker, its descriptor and the flags change together, so a thread in isServerGone finds
    // a descriptor that belongs to the held broker. The old descriptor number is forgotten here,
    // before the old broker closes its socket; otherwise the probe could test a closed number or
    // one the system has reused.
    const std::lock_guard lock(brokerLock_);
    previous = std::move(broker_);
    broker_ = std::move(broker);
    // A descriptor is kept only along with a broker: a null broker stores -1 whatever was passed.
    orchestratorFd_ = broker_ ? orchestratorFd : -1;
    orchestratorLost_ = false;
    connected_ = broker_ != nullptr;
  }
  // Destroyed after the lock is released, so threads waiting for the lock are not held up by the
  // teardown, and code in it that came back through isServerGone would not lock the non-recursive
  // mutex a second time.
  previous.reset();
  if (broker_) {
    broker_->setOrchestratorSocketProbe([this] { return isServerGone(); });
    // Success and failure of the watched promise both mean that the orchestrator is lost, so the
    // outcome is ignored. Nobody waits for this promise, and KJ runs continuations lazily, so
    // without eagerlyEvaluate the flag would not be set. Destroying the stored promise cancels the
    // watch, which keeps an old broker's end from marking the new one as lost.
    orchestratorWatch_ = std::make_unique<kj::Promise<void>>(
        broker_->onOrchestratorLost()
            .release()
            .then([this](ExceptionOr<void>&&) { orchestratorLost_ = true; })
            .eagerlyEvaluate([](kj::Exception&& e) {
              LogRecord(Severity::debug) << "The watch of the orchestrator's connection ended: "
                                         << e.getDescription().cStr();
            }));
  }
}

// The clone shares the network and timer and takes the configuration and factory maker, but
// neither the broker nor the API level. It starts disconnected and needs its own connect.
std::unique_ptr<AsyncClientConnection> BrokerClientConnection::doClone() const {
  auto clone = std::make_unique<BrokerClientConnection>(network_, timer_, config_);
  clone->setFactoryMaker(factoryMaker_);
  return clone;
}

kj_asio::Hopefully<void> BrokerClientConnection::connect(const std::string& host, uint16_t port,
                                                         VXAPIVersion_enum apiLevel) {
  // Stored before the connect starts, because launchConnectionManager reads it for the
  // subscription groups and the manager. It keeps the new value even when the connect fails.
  apiLevel_ = apiLevel;
  return doConnect(host, port, config_.onKestroVersionMismatch);
}

// Takes the host by value because the coroutine outlives the call that started it. A broker from
// an earlier connect stays in place until the new manager has launched, so a connect that fails
// before then leaves the old broker held.
kj_asio::Hopefully<void> BrokerClientConnection::doConnect(std::string host, uint16_t port,
                                                           OnKestroVersionMismatch onMismatch) {
  // A fresh progress record is made before the first suspension, so connectAwaits can name the
  // server while the TCP connect is still pending.
  progress_ = std::make_shared<ConnectProgress>(ConnectProgress::serverText(host, port));
  auto stream = co_await kj_asio::connect(network_, host.c_str(), port);
  auto hello = co_await PreCapnpHandshake::doClientSideHandshake(
      kj::mv(stream), PreCapnpHandshake::ServerType::orchestrator, onMismatch);
  co_await launchConnectionManager(kj::mv(hello.stream), host, port, hello.protocol);
  co_await writeLogToDataServerIfVersionMismatch(hello.version);
}

// This is a plain function that returns a promise, not a coroutine, so its reference parameters
// are read before it returns and the continuation takes its own copy of the host.
kj_asio::Hopefully<void> BrokerClientConnection::launchConnectionManager(kj::Own<kj::AsyncIoStream> stream,
                                                                         const std::string& host, uint16_t port,
                                                                         HelloProtocol protocol) {
  // The factory keeps working with these groups by reference, so they must outlive it. Moving the
  // unique pointer, first into the continuation and then into the broker, leaves the object at the
  // same address and the reference valid.
  auto groups = std::make_unique<SubscriptionGroupManager>(timer_, apiLevel_, SubscriptionGroupManager::defaultByteCap,
                                                           config_.reportStreamingError);
  auto factory = factoryMaker_(network_, timer_, *groups);
  // The orchestrator's socket, which a Cap'n Proto provider keeps open for as long as the broker lives.
  int orchestratorFd = -1;
  // The descriptor has to be read before the stream is moved into the provider. It stays -1 for
  // HTTP, and also when the stream has no descriptor to offer.
  if (protocol == HelloProtocol::CAPNP) {
    KJ_IF_MAYBE (fd, stream->getFd()) {
      orchestratorFd = *fd;
    }
  }
  std::unique_ptr<BrokerConnectionsProvider> provider;
  switch (protocol) {
    case HelloProtocol::HTTP:
      // Closes the connection that carried the hello. The HTTP provider gets the host and port
      // instead and opens connections of its own.
      stream = nullptr;
      provider = std::make_unique<HttpConnectionsProvider>(host, port, network_, timer_, std::move(factory),
                                                           config_.onKestroVersionMismatch, config_.kvtVectorParsing,
                                                           kHttpUpgradeTimeout);
      break;
    case HelloProtocol::CAPNP:
      provider = std::make_unique<CapnpConnectionsProvider>(host, kj::mv(stream), std::move(factory));
      break;
    // The number comes from the server, so it may be one that this client's schema does not know.
    // The failure is returned before replaceBroker is reached, which leaves an earlier broker
    // untouched. For an unknown value 7 the text reads "(7)"; a known but unsupported one shows
    // its quoted name.
    default: {
      const std::string text = protocolAsJson(protocol);
      LogRecord(Severity::debug) << "Connection to server failed. Unsupported protocol '" << text
                                 << "'. Expected: capnp.";
      return ExceptionOr<void>(std::make_exception_ptr(VXIOInternalException(
          "The server uses a protocol unrecognized by this client (" + text +
          "). This usually indicates a outdated client. Please update the client to the latest Kestro release.")));
    }
  }
  // Must come before the launch, whose steps are reported through this record.
  provider->reportProgressTo(progress_);
  return BrokerConnectionManager::launch(std::move(provider), apiLevel_)
      .then([this, groups = std::move(groups), host, port,
             orchestratorFd](std::unique_ptr<BrokerConnectionManager>&& manager) mutable {
        // Runs once the manager has launched. The broker takes over both the groups and the
        // manager, and any earlier broker is dropped at this point, along with its pending
        // operations.
        replaceBroker(std::make_unique<Broker>(std::move(groups), std::move(manager)), orchestratorFd);
        LogRecord(Severity::debug) << "Broker successfully connected to Orchestrator at " << host << ":" << port;
      });
}

// Leaves a note in the server's log when the versions differ. It runs after the launch because it
// needs the broker to find the server's kernel, and does nothing if there is none.
kj_asio::Hopefully<void> BrokerClientConnection::writeLogToDataServerIfVersionMismatch(CalVer serverVersion) {
  if (versionMatches(serverVersion) || !broker_) {
    co_return;
  }
  static const CalVer clientVersion(std::string("26.07.2"));
  const std::string message = fmt::format(
      "Version mismatch detected. A client on version {} attempted to connect to this data-server (version {}).",
      toString(clientVersion), toString(serverVersion));
  // The JSON is put together by hand: doubled braces are how fmt writes a single one, and 4 fills
  // the severity, giving { "message" : "...", "severity" : 4 }. Nothing is escaped, so message
  // text containing a quote or backslash would need escaping first.
  const std::string entry = fmt::format("{{ \"message\" : \"{}\", \"severity\" : {} }}", message, 4);
  // The note is a courtesy: a failure is logged at debug level and swallowed, so that it does not
  // fail a connect that has already succeeded.
  try {
    const NodePath node("/vx/raw/debug/writedebuglog");
    progress_->awaiting("answer to setString of " + node.string() + " from the server's kernel");
    AsyncClientConnection& kernel = co_await broker_->connectionFor(node, "setString");
    co_await kernel.setStringData(node, entry, SetValueMode::asynchronous);
  } catch (const std::exception& exception) {
    LogRecord(Severity::debug, "Attempt to write a log message to the data-server failed: {}", exception.what());
  }
}

kj_asio::Hopefully<void> BrokerClientConnection::onDisconnect() {
  return withBroker("onDisconnect", [](Broker& broker) { return broker.onDisconnect(); });
}

// Tells whether a broker is held, not whether the server still answers. It stays true after the
// orchestrator is lost, until a disconnect or destruction; isServerGone reports the loss.
bool BrokerClientConnection::isConnected() const {
  return connected_;
}

bool BrokerClientConnection::isServerGone() const {
  // The two atomic flags are read first and settle most cases without the lock. If the broker is
  // dropped between this test and the lock, the descriptor read below is already -1.
  if (!connected_) return false;
  if (orchestratorLost_) return true;
  // The loop may not have read the end of the orchestrator's connection yet; the socket knows of it already.
  // The descriptor is the held broker's, which is not dropped while the lock is held.
  const std::lock_guard lock(brokerLock_);
  return socketPeerHasEnded(orchestratorFd_);
}

// May be called without a broker. The API level and the progress record of the last connect are
// kept.
void BrokerClientConnection::disconnect() {
  replaceBroker(nullptr);
}

std::string BrokerClientConnection::endStalledStreams(std::chrono::milliseconds timeout) {
  return broker_ ? broker_->endStalledStreams(timeout) : std::string();
}

std::string BrokerClientConnection::connectAwaits() const {
  return progress_ ? progress_->awaited() : std::string();
}

// Describes what a stalled call is waiting for. With a kernel already serving the path, getInt on
// a device dev1234 gives "answer to getInt from the kernel of dev1234". Without one, the last
// progress step is named, followed by "(asked for getInt)". An empty text means there is nothing
// to name, either for want of a broker or of a step.
std::string BrokerClientConnection::callAwaits(const std::string& call, const NodePath& path) const {
  if (!broker_) {
    return {};
  }
  if (broker_->routes(path)) {
    return "answer to " + call + " from " + kernelsServing(path);
  }
  const std::string step = progress_ ? progress_->awaited() : std::string();
  if (step.empty()) {
    return {};
  }
  return step + " (asked for " + call + ")";
}

VXAPIVersion_enum BrokerClientConnection::connectionApiLevel() const {
  return apiLevel_;
}

kj_asio::Hopefully<int64_t> BrokerClientConnection::getIntegerData(const NodePath& path) {
  // The name is that of the API call, not of this method, and it ends up in the text of a
  // disconnected failure. The other routed calls follow the same pattern.
  return routed(path, "getInt", [](AsyncClientConnection& k, const NodePath& p) { return k.getIntegerData(p); });
}

kj_asio::Hopefully<bool> BrokerClientConnection::isNx4Server() const {
  return withBroker("isNx4Server", [](Broker& broker) { return broker.isNx4Server(); });
}

kj_asio::Hopefully<void> BrokerClientConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return withBroker("setCancelCallback", [&callback](Broker& broker) { return broker.setCancelCallback(callback); });
}

kj_asio::Hopefully<void> BrokerClientConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return withBroker("setProgressCallback",
                    [&callback](Broker& broker) { return broker.setProgressCallback(callback); });
}

kj_asio::Hopefully<void> BrokerClientConnection::updateDevices() {
  return withBroker("updateDevices", [](Broker& broker) { return broker.updateDevices(); });
}

kj_asio::Hopefully<void> BrokerClientConnection::disconnectDevice(const DeviceSerial& serial) {
  return withBroker("disconnectDevice", [&serial](Broker& broker) { return broker.disconnectDevice(serial); });
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> BrokerClientConnection::sync() {
  return withBroker("sync", [](Broker& broker) { return broker.sync(); });
}

kj_asio::Hopefully<void> BrokerClientConnection::echoDevice(const DeviceSerial& serial) {
  return withBroker("echoDevice", [&serial](Broker& broker) { return broker.echoDevice(serial); });
}

kj_asio::Hopefully<void> BrokerClientConnection::connectDevice(const DeviceSerial& serial,
                                                               const UnparsedDeviceInterface& interface,
                                                               const std::string& parameters) {
  return withBroker("connectDevice", [&](Broker& broker) { return broker.connectDevice(serial, interface, parameters); });
}

// Takes a whole list of paths, which may belong to different kernels, so it goes to the broker and
// not through routed, which picks one kernel for one path. listNodesJson and getNodes do the same.
kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  return withBroker("listNodes", [&](Broker& broker) { return broker.listNodes(paths, flags); });
}

kj_asio::Hopefully<JsonString> BrokerClientConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  return withBroker("listNodesJson", [&](Broker& broker) { return broker.listNodesJson(paths, flags); });
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag,
                                                                         SubscriptionGroupId group) {
  return routed(path, "asyncGetAsEvent", [tag, group](AsyncClientConnection& k, const NodePath& p) {
    return k.asyncGetValueAsPollData(p, tag, group);
  });
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BrokerClientConnection::getNodes(
    const NodePaths& paths, uint32_t flags) {
  return withBroker("getNodes", [&](Broker& broker) { return broker.getNodes(paths, flags); });
}

// Only the pointer is captured, and it is used after the kernel look-up, so the caller must keep
// the buffer alive and at least size bytes long until the operation has ended.
kj_asio::Hopefully<void> BrokerClientConnection::getSample(const NodePath& path, void* buffer, size_t size,
                                                           uint16_t valueType) {
  return routed(path, "getSample", [buffer, size, valueType](AsyncClientConnection& k, const NodePath& p) {
    return k.getSample(p, buffer, size, valueType);
  });
}

kj_asio::Hopefully<double> BrokerClientConnection::getDoubleData(const NodePath& path) {
  return routed(path, "getDouble", [](AsyncClientConnection& k, const NodePath& p) { return k.getDoubleData(p); });
}

kj_asio::Hopefully<std::complex<double>> BrokerClientConnection::getComplexData(const NodePath& path) {
  return routed(path, "getComplex", [](AsyncClientConnection& k, const NodePath& p) { return k.getComplexData(p); });
}

// Unlike the scalar getters, this hands the path to the broker itself, so the look-up and the
// check that the kernel is still held in routed do not apply here.
kj_asio::Hopefully<std::vector<uint8_t>> BrokerClientConnection::getBinaryData(const NodePath& path) {
  return withBroker("getBinaryData", [&path](Broker& broker) { return broker.getBinaryData(path); });
}

kj_asio::Hopefully<std::optional<double>> BrokerClientConnection::setDoubleData(const NodePath& path, double value,
                                                                                SetValueMode mode) {
  return routed(path, "setDouble", [value, mode](AsyncClientConnection& k, const NodePath& p) {
    return k.setDoubleData(p, value, mode);
  });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> BrokerClientConnection::setComplexData(
    const NodePath& path, const std::complex<double>& value, SetValueMode mode) {
  return routed(path, "setComplex", [value, mode](AsyncClientConnection& k, const NodePath& p) {
    return k.setComplexData(p, value, mode);
  });
}

kj_asio::Hopefully<std::optional<int64_t>> BrokerClientConnection::setIntegerData(const NodePath& path, int64_t value,
                                                                                  SetValueMode mode) {
  return routed(path, "setInt", [value, mode](AsyncClientConnection& k, const NodePath& p) {
    return k.setIntegerData(p, value, mode);
  });
}

// The lambda holds its own copy of the bytes, so the caller may release the vector while the
// kernel is still being looked up. setStringData copies its text for the same reason.
kj_asio::Hopefully<void> BrokerClientConnection::setBinaryData(const NodePath& path, const std::vector<uint8_t>& value,
                                                               SetValueMode mode) {
  return routed(path, "setBinary", [value, mode](AsyncClientConnection& k, const NodePath& p) {
    return k.setBinaryData(p, value, mode);
  });
}

kj_asio::Hopefully<void> BrokerClientConnection::setStringData(const NodePath& path, const std::string& value,
                                                               SetValueMode mode) {
  return routed(path, "setString", [value, mode](AsyncClientConnection& k, const NodePath& p) {
    return k.setStringData(p, value, mode);
  });
}

kj_asio::Hopefully<bool> BrokerClientConnection::hasTransactionSupport() const {
  return withBroker("hasTransactionSupport", [](Broker& broker) { return broker.hasTransactionSupport(); });
}

kj_asio::Hopefully<void> BrokerClientConnection::beginTransaction() {
  return withBroker("beginTransaction", [](Broker& broker) { return broker.beginTransaction(); });
}

kj_asio::Hopefully<void> BrokerClientConnection::endTransaction() {
  return withBroker("endTransaction", [](Broker& broker) { return broker.endTransaction(); });
}

kj_asio::Hopefully<std::optional<VxEventHolder>> BrokerClientConnection::poll(SubscriptionGroupId group,
                                                                              VxEventAllocator& allocator,
                                                                              std::chrono::milliseconds timeout) {
  return withBroker("poll", [&](Broker& broker) { return broker.poll(group, allocator, timeout); });
}

// In contrast to setBinaryData, the elements are not copied here: the data pointer is passed on
// after the look-up, so the caller's array must stay valid until the operation has ended.
kj_asio::Hopefully<void> BrokerClientConnection::setVector(const NodePath& path, const void* data,
                                                           VXVectorElementType_enum elementType, size_t count,
                                                           SetValueMode mode) {
  return routed(path, "setVector", [data, elementType, count, mode](AsyncClientConnection& k, const NodePath& p) {
    return k.setVector(p, data, elementType, count, mode);
  });
}

// Holds the lock for the whole call, since it runs on a caller's thread while the loop thread may
// be replacing the broker. Whatever the broker does in this call must not come back to
// isServerGone or replaceBroker, which take the same lock. It returns a plain id and no promise,
// so the missing broker is reported by throwing.
SubscriptionGroupId BrokerClientConnection::createSubscriptionGroup() {
  const std::lock_guard lock(brokerLock_);
  if (!broker_) {
    throw disconnectedException("createSubscriptionGroup");
  }
  return broker_->createSubscriptionGroup();
}

kj_asio::Hopefully<void> BrokerClientConnection::subscribe(SubscriptionGroupId group, const NodePath& path) {
  return withBroker("subscribe", [&](Broker& broker) { return broker.subscribe(group, path); });
}

kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::unsubscribe(SubscriptionGroupId group,
                                                                                 const NodePath& path) {
  return withBroker("unsubscribe", [&](Broker& broker) { return broker.unsubscribe(group, path); });
}

// Written out instead of using withBroker because a missing broker throws at the call itself, not
// through the returned promise. It runs on the loop thread, which is also where the broker is
// replaced, so it takes no lock.
kj_asio::Hopefully<void> BrokerClientConnection::deleteSubscriptionGroup(SubscriptionGroupId group) {
  if (!broker_) {
    throw disconnectedException("deleteSubscriptionGroup");
  }
  return broker_->guard(broker_->deleteSubscriptionGroup(group));
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  // May be null. In that case routed returns its failure without ever running the lambda, so the
  // pointer is not used.
  Broker* broker = broker_.get();
  return routed(path, "asyncSubscribe", [broker, subscribe, tag](AsyncClientConnection& k, const NodePath& p) {
    if (subscribe) {
      // Noted before the request is sent, so the broker knows the subscriber even if the kernel's
      // answer is late or a failure. The call has no group parameter, so the entry goes under
      // group 1. An unsubscribe skips this step and only sends the request.
      broker->noteSubscriber(k, SubscriptionGroupId(1), p.string());
    }
    return k.asyncSubscribe(p, subscribe, tag);
  });
}

kj_asio::Hopefully<void> BrokerClientConnection::getValueAsPollData(const NodePath& path, SubscriptionGroupId group) {
  return routed(path, "getValueAsPollData", [group](AsyncClientConnection& k, const NodePath& p) {
    return k.getValueAsPollData(p, group);
  });
}

}  // namespace oxmira
