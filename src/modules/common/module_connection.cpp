#include "modules/common/module_connection.h"

#include <algorithm>
#include <functional>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "io/protocol/session/client/execution_flow.h"
#include "io/protocol/session/client/json_string.h"
#include "utils/path/node_path.h"
#include "utils/typed_value.h"

namespace oxmira {

namespace {
// The group of a client session's plain subscriptions and polls.
const SubscriptionGroupId kDefaultGroup{1};
}  // namespace

ModuleConnection::ModuleConnection(std::unique_ptr<ClientConnection> stream, std::unique_ptr<ClientConnection> requests)
    : stream_(std::move(stream)), requests_(std::move(requests)) {
  if (!stream_ || !requests_) {
    OXMIRA_THROW(VXInternalException("A module connection needs two connections."));
  }
}

ModuleConnection::~ModuleConnection() = default;

std::unique_ptr<ClientConnection> ModuleConnection::doClone() const {
  return std::make_unique<ModuleConnection>(stream_->clone(), requests_->clone());
}

// ---- both ----

void ModuleConnection::connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) {
  try {
    stream_->connect(host, port, apiLevel);
    requests_->connect(host, port, apiLevel);
  } catch (...) {
    disconnect();
    throw;
  }
}

bool ModuleConnection::isConnected() const {
  return stream_->isConnected() && requests_->isConnected();
}

void ModuleConnection::disconnect() {
  // Both go, whatever the first one throws.
  std::exception_ptr error;
  for (ClientConnection* connection : {stream_.get(), requests_.get()}) {
    try {
      connection->disconnect();
    } catch (...) {
      if (!error) {
        error = std::current_exception();
      }
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

void ModuleConnection::interrupt() noexcept {
  stream_->interrupt();
  requests_->interrupt();
}

bool ModuleConnection::isNx4Server() const {
  return stream_->isNx4Server();
}

void ModuleConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  stream_->setCancelCallback(callback);
  requests_->setCancelCallback(std::move(callback));
}

void ModuleConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  stream_->setProgressCallback(callback);
  requests_->setProgressCallback(std::move(callback));
}

VXAPIVersion_enum ModuleConnection::connectionApiLevel() const {
  return stream_->connectionApiLevel();
}

bool ModuleConnection::isServerRevisionAvailable() const {
  return stream_->isServerRevisionAvailable();
}

// ---- requests ----

int64_t ModuleConnection::getIntegerData(const NodePath& path) {
  return requests_->getIntegerData(path);
}

void ModuleConnection::updateDevices() {
  requests_->updateDevices();
}

void ModuleConnection::disconnectDevice(const DeviceSerial& serial) {
  requests_->disconnectDevice(serial);
}

void ModuleConnection::connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                     const std::string& parameters) {
  requests_->connectDevice(serial, interface, parameters);
}

bool ModuleConnection::hasNewGetSupport() const {
  return requests_->hasNewGetSupport();
}

std::vector<std::unique_ptr<LazyNodeEvent>> ModuleConnection::getNodes(const NodePaths& paths, uint32_t flags) {
  return requests_->getNodes(paths, flags);
}

void ModuleConnection::getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) {
  requests_->getSample(path, buffer, size, valueType);
}

double ModuleConnection::getDoubleData(const NodePath& path) {
  return requests_->getDoubleData(path);
}

std::complex<double> ModuleConnection::getComplexData(const NodePath& path) {
  return requests_->getComplexData(path);
}

std::vector<unsigned char> ModuleConnection::getBinaryData(const NodePath& path) {
  return requests_->getBinaryData(path);
}

std::optional<double> ModuleConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  return requests_->setDoubleData(path, value, mode);
}

std::optional<std::complex<double>> ModuleConnection::setComplexData(const NodePath& path,
                                                                     const std::complex<double>& value,
                                                                     SetValueMode mode) {
  return requests_->setComplexData(path, value, mode);
}

std::optional<int64_t> ModuleConnection::setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) {
  return requests_->setIntegerData(path, value, mode);
}

void ModuleConnection::setBinaryData(const NodePath& path, const std::vector<unsigned char>& value,
                                     SetValueMode mode) {
  requests_->setBinaryData(path, value, mode);
}

void ModuleConnection::setStringData(const NodePath& path, const std::string& value, SetValueMode mode) {
  requests_->setStringData(path, value, mode);
}

bool ModuleConnection::hasTransactionSupport() const {
  return requests_->hasTransactionSupport();
}

void ModuleConnection::beginTransaction() {
  requests_->beginTransaction();
}

void ModuleConnection::endTransaction() {
  requests_->endTransaction();
}

void ModuleConnection::setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                                 size_t count, SetValueMode mode) {
  requests_->setVector(path, data, elementType, count, mode);
}

std::vector<std::string> ModuleConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  if ((flags & VX_LIST_NODES_SUBSCRIBEDONLY) == 0) {
    return requests_->listNodes(paths, flags);
  }
  if (requestSubscriptions_.contains(paths.string())) {
    // A path subscribed on the request connection (of no streaming node) has nothing on the stream connection.
    return requests_->listNodes(paths, flags);
  }
  if ((flags & VX_LIST_NODES_ABSOLUTE) != 0 && streamSubscriptions_.contains(paths.string()) &&
      requests_->listNodes(paths, VX_LIST_NODES_ABSOLUTE) == std::vector<std::string>{paths.string()}) {
    // A node subscribed by its own path is the one subscribed node the path lists; the stream connection would
    // answer the same behind everything it streamed since.
    return {paths.string()};
  }
  std::vector<std::string> nodes = stream_->listNodes(paths, flags);
  if (!requestSubscriptions_.empty()) {
    for (std::string& node : requests_->listNodes(paths, flags)) {
      if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
        nodes.push_back(std::move(node));
      }
    }
  }
  return nodes;
}

JsonString ModuleConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  return (flags & VX_LIST_NODES_SUBSCRIBEDONLY) != 0 ? stream_->listNodesJson(paths, flags)
                                                    : requests_->listNodesJson(paths, flags);
}

// ---- the stream ----

void ModuleConnection::sync() {
  requests_->sync();
  stream_->sync();
}

void ModuleConnection::echoDevice(const DeviceSerial& serial) {
  // A round trip to the device behind the requests made before it; the stream is not part of it.
  requests_->echoDevice(serial);
}

std::optional<VxEventHolder> ModuleConnection::pollRequests(SubscriptionGroupId group, VxEventAllocator& allocator) {
  if (requestSubscriptions_.empty() || group != kDefaultGroup) {
    return std::nullopt;
  }
  // Settings change seldom: once the request connection was found empty it is asked again only after
  // `kRequestPollPeriod`, so a loop that polls its stream every millisecond does not pay a second system call
  // each time; while it holds events, they are taken one after the other.
  const auto now = std::chrono::steady_clock::now();
  if (now < nextRequestPoll_) {
    return std::nullopt;
  }
  auto event = requests_->poll(group, allocator, std::chrono::milliseconds(0));
  if (!event) {
    nextRequestPoll_ = now + kRequestPollPeriod;
  }
  return event;
}

std::optional<VxEventHolder> ModuleConnection::poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                    std::chrono::milliseconds timeout) {
  return pollBoth(group, allocator, timeout, [&](std::chrono::milliseconds wait) {
    return stream_->poll(group, allocator, wait);
  });
}

std::optional<VxEventHolder> ModuleConnection::pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                             std::chrono::milliseconds timeout,
                                                             const ExecutionFlow& flow) {
  return pollBoth(group, allocator, timeout, [&](std::chrono::milliseconds wait) {
    return stream_->pollWithYield(group, allocator, wait, flow);
  });
}

std::optional<VxEventHolder> ModuleConnection::pollBoth(
    SubscriptionGroupId group, VxEventAllocator& allocator, std::chrono::milliseconds timeout,
    const std::function<std::optional<VxEventHolder>(std::chrono::milliseconds)>& pollStream) {
  if (auto event = pollRequests(group, allocator)) {
    return event;
  }
  if (requestSubscriptions_.empty() || group != kDefaultGroup || timeout <= kRequestPollPeriod) {
    return pollStream(timeout);
  }
  // A long wait on the stream is cut into slices, between which the request connection is asked.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto event = pollStream(std::clamp(left, std::chrono::milliseconds(0), kRequestPollPeriod))) {
      return event;
    }
    if (auto event = pollRequests(group, allocator)) {
      return event;
    }
    if (left <= kRequestPollPeriod) {
      return std::nullopt;
    }
  }
}

SubscriptionGroupId ModuleConnection::createSubscriptionGroup() {
  return stream_->createSubscriptionGroup();
}

bool ModuleConnection::carriesNoStream(const NodePath& path) {
  constexpr uint32_t kStreamingLeaves =
      VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_LEAVESONLY | VX_LIST_NODES_STREAMINGONLY;
  constexpr uint32_t kLeaves = VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_LEAVESONLY;
  // A path that lists no node at all goes to the stream connection, which reports the error of subscribing it.
  return requests_->listNodes(NodePaths(path.string()), kStreamingLeaves).empty() &&
         !requests_->listNodes(NodePaths(path.string()), kLeaves).empty();
}

void ModuleConnection::subscribe(SubscriptionGroupId group, const NodePath& path) {
  if (group == kDefaultGroup && !isNx4Server() && carriesNoStream(path)) {
    requests_->subscribe(group, path);
    requestSubscriptions_.insert(path.string());
    return;
  }
  stream_->subscribe(group, path);
  if (group == kDefaultGroup) {
    streamSubscriptions_.insert(path.string());
  }
}

std::vector<std::string> ModuleConnection::unsubscribe(SubscriptionGroupId group, const NodePath& path) {
  if (requestSubscriptions_.erase(path.string()) != 0) {
    return requests_->unsubscribe(group, path);
  }
  streamSubscriptions_.erase(path.string());
  std::vector<std::string> unsubscribed = stream_->unsubscribe(group, path);
  if (group == kDefaultGroup && !requestSubscriptions_.empty() && path.string().find('*') != std::string::npos) {
    // A wildcard ends the matching subscriptions of both.
    for (std::string& node : requests_->unsubscribe(group, path)) {
      unsubscribed.push_back(std::move(node));
    }
    if (path.string() == "*" || path.string() == "/*") {
      requestSubscriptions_.clear();
      streamSubscriptions_.clear();
    }
  }
  return unsubscribed;
}

void ModuleConnection::deleteSubscriptionGroup(SubscriptionGroupId group) {
  stream_->deleteSubscriptionGroup(group);
}

bool ModuleConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  return stream_->asyncSubscribe(path, subscribe, tag);
}

void ModuleConnection::getValueAsPollData(const NodePath& path, SubscriptionGroupId group) {
  stream_->getValueAsPollData(path, group);
}

bool ModuleConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) {
  return stream_->asyncGetValueAsPollData(path, tag, group);
}

// ---- factory ----

ModuleConnectionFactory::ModuleConnectionFactory(std::shared_ptr<ClientConnectionFactory> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<MainClientConnectionFactory>()) {}

ModuleConnectionFactory::~ModuleConnectionFactory() = default;

std::unique_ptr<ClientConnection> ModuleConnectionFactory::makeClientConnection(DataServerKind kind,
                                                                                const SessionConfig& config) {
  return std::make_unique<ModuleConnection>(inner_->makeClientConnection(kind, config),
                                            inner_->makeClientConnection(kind, config));
}

}  // namespace oxmira
