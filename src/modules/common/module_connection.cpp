/*
 * Splits one client connection into two halves, so that requests are answered without queueing
 * behind streamed samples. Methods reach the halves through two wrappers, onRequests and onStream,
 * which first throw a loss kept in lost_ and then record any new one. Polls also drive a silence
 * check that probes a quiet stream, so a dead link is noticed while nothing arrives. Default-group
 * subscriptions are recorded by path; those that name settings are sent without waiting, and their
 * replies are filtered out of later polls by tag. connect() has to come before the calls that need
 * a server, and it or disconnect() is what clears a loss.
 */
#include "modules/common/module_connection.h"

#include <algorithm>
#include <functional>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/lazy_node_event.h"
#include "api/common/vx_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "errors/result_codes.h"
#include "io/protocol/session/client/execution_flow.h"
#include "io/protocol/session/client/json_string.h"
#include "logging/log_record.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/time.h"
#include "utils/typed_value.h"

namespace oxmira {

namespace {
// The group of a client session's plain subscriptions and polls.
const SubscriptionGroupId kDefaultGroup{1};
// The lowest tag of the module connection's own subscriptions; below it a client session's tags would have to
// count for years.
constexpr uint32_t kLowestOwnTag = 0xF0000000U;
// A time-out of the system's calls, on either protocol.
bool isTimeout(const Exception& exception) {
  // The code is compared together with its category, since the same number in another category
  // would mean something else.
  return dynamic_cast<const VXTimeoutException*>(&exception) != nullptr ||
         dynamic_cast<const ApiTimeoutException*>(&exception) != nullptr ||
         (exception.code().category() == singleApiErrorCategory && exception.code().value() == VX_ERROR_TIMEOUT);
}

// The loss that an unanswered request of a module's connection stands for: its own text first.
std::exception_ptr lossOfTimeout(const Exception& timeout, const std::string& what) {
  // Built as an exception_ptr and not thrown here: the callers store it in lost_ first and throw a
  // copy.
  return sharedError(ApiConnectionException(
      std::string(timeout.what()) + " The module takes its connection to the data server as lost: " + what +
      "; connect() the session again to go on."));
}

}  // namespace

// Returns whatever the call returns, void included. The return type is deduced, so the body has to
// stand above its uses. A time-out reaches the caller as the connection loss made from it, not as
// the time-out itself; every other error goes on unchanged after keepLoss has looked at it.
template <typename Call>
decltype(auto) ModuleConnection::onRequests(Call&& call) {
  // Stands outside the try block, so a loss kept earlier goes straight to the caller and the
  // request is not sent.
  throwIfLost();
  try {
    return std::forward<Call>(call)();
  } catch (const Exception& e) {
    if (isTimeout(e)) {
      lost_ = lossOfTimeout(e, "nothing answered its request within the time-out");
      std::rethrow_exception(ownCopy(lost_));
    }
    keepLoss(std::current_exception());
    throw;
  }
}

// Differs from onRequests in one point: a time-out is not turned into a loss. An answer on this
// half comes behind everything streamed before it, so a late one does not show that the link is
// dead; watchSilence decides that.
template <typename Call>
decltype(auto) ModuleConnection::onStream(Call&& call) {
  throwIfLost();
  try {
    return std::forward<Call>(call)();
  } catch (const Exception&) {
    keepLoss(std::current_exception());
    throw;
  }
}

// The first loss stays: once lost_ is set, later errors do not replace it. An error that is no
// connection loss, such as a refused request, leaves the connection usable.
void ModuleConnection::keepLoss(std::exception_ptr error) {
  if (!lost_ && isConnectionLoss(error)) {
    // A copy of its own: the error itself goes on to the caller, on whichever thread that lets it go.
    lost_ = ownCopy(error);
  }
}

// Throws a fresh copy each time and leaves lost_ set, so the next call fails in the same way.
void ModuleConnection::throwIfLost() const {
  if (lost_) {
    std::rethrow_exception(ownCopy(lost_));
  }
}

// Runs after each poll of the stream, so silence is noticed only while somebody polls. With the
// default bound of 5000 ms, an empty poll 4900 ms after the last sign of life returns at once, and
// one at 5000 ms or later probes.
void ModuleConnection::watchSilence(bool delivered) {
  const auto now = std::chrono::steady_clock::now();
  // Without a recorded subscription nothing is due, so idle time must not add up towards the
  // bound.
  if (delivered || streamSubscriptions_.empty()) {
    streamAlive_ = now;
    return;
  }
  if (now - streamAlive_ < streamSilence_) {
    return;
  }
  // One round trip per device (the first level of the subscribed paths): over Cap'n Proto each device streams
  // through a connection of its own.
  std::set<std::string> probed;
  for (const std::string& path : streamSubscriptions_) {
    // The search starts at 1 to step over the leading slash: "/dev1/demods/0/sample" gives
    // "/dev1". A path without a second slash is taken whole, since find then returns npos.
    const std::string device = path.substr(0, path.find('/', 1));
    if (!probed.insert(device).second) {
      continue;
    }
    try {
      // The listing itself is dropped; only the fact of an answer counts. It is called directly
      // and not through onStream, because here a time-out does mean a loss.
      stream_->listNodes(NodePaths(path), VX_LIST_NODES_ABSOLUTE);
    } catch (const Exception& e) {
      if (isTimeout(e)) {
        lost_ = lossOfTimeout(e, "its stream delivered nothing for " + toString(toHigherRep(streamSilence_)) +
                                     ", and the data server did not answer a listing of " + path +
                                     " within the time-out");
        std::rethrow_exception(ownCopy(lost_));
      }
      keepLoss(std::current_exception());
      // Throws only if keepLoss has just recorded a loss; otherwise the loop goes on to the next
      // device.
      throwIfLost();
      // Any other answer comes from a server that is there.
    }
  }
  // The clock is read again, since the probes took time of their own.
  streamAlive_ = std::chrono::steady_clock::now();
}

// The check reads the members, because the parameters have been moved from by then.
ModuleConnection::ModuleConnection(std::unique_ptr<ClientConnection> stream, std::unique_ptr<ClientConnection> requests)
    : stream_(std::move(stream)), requests_(std::move(requests)) {
  if (!stream_ || !requests_) {
    OXMIRA_THROW(VXInternalException("A module connection needs two connections."));
  }
}

ModuleConnection::~ModuleConnection() = default;

// Only the two halves are cloned. The new object starts with no loss, no recorded subscriptions,
// the full range of tags and the default silence bound.
std::unique_ptr<ClientConnection> ModuleConnection::doClone() const {
  return std::make_unique<ModuleConnection>(stream_->clone(), requests_->clone());
}

// ---- both ----

void ModuleConnection::connect(const std::string& host, uint16_t port, VXAPIVersion_enum apiLevel) {
  lost_ = nullptr;
  streamAlive_ = std::chrono::steady_clock::now();
  try {
    stream_->connect(host, port, apiLevel);
    requests_->connect(host, port, apiLevel);
  } catch (...) {
    // The stream half may already be connected when the request half fails, and it must not stay
    // up alone.
    disconnect();
    throw;
  }
}

bool ModuleConnection::isConnected() const {
  // The kept loss counts beside the halves' own state: after a time-out both may still report
  // themselves connected.
  return !lost_ && stream_->isConnected() && requests_->isConnected();
}

bool ModuleConnection::isServerGone() const {
  return stream_->isServerGone() || requests_->isServerGone();
}

void ModuleConnection::disconnect() {
  lost_ = nullptr;
  // Both go, whatever the first one throws.
  std::exception_ptr error;
  for (ClientConnection* connection : {stream_.get(), requests_.get()}) {
    try {
      connection->disconnect();
    } catch (...) {
      // The first error is the one reported; it is thrown after the loop, when both halves have
      // had their turn.
      if (!error) {
        error = std::current_exception();
      }
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
}

// Reaches both halves, since a call may be waiting on either of them.
void ModuleConnection::interrupt() noexcept {
  stream_->interrupt();
  requests_->interrupt();
}

// One half can answer for both, as connect() gives them the same host, port and API level.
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
  // Capturing by reference is enough here and in the calls below, because onRequests runs the
  // lambda before it returns.
  return onRequests([&] { return requests_->getIntegerData(path); });
}

void ModuleConnection::updateDevices() {
  onRequests([&] { requests_->updateDevices(); });
}

void ModuleConnection::disconnectDevice(const DeviceSerial& serial) {
  onRequests([&] { requests_->disconnectDevice(serial); });
}

void ModuleConnection::connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                     const std::string& parameters) {
  onRequests([&] { requests_->connectDevice(serial, interface, parameters); });
}

// Asked without onRequests, so a kept loss is not thrown here; the same holds for
// hasTransactionSupport.
bool ModuleConnection::hasNewGetSupport() const {
  return requests_->hasNewGetSupport();
}

std::vector<std::unique_ptr<LazyNodeEvent>> ModuleConnection::getNodes(const NodePaths& paths, uint32_t flags) {
  return onRequests([&] { return requests_->getNodes(paths, flags); });
}

void ModuleConnection::getSample(const NodePath& path, void* buffer, size_t size, uint16_t valueType) {
  onRequests([&] { requests_->getSample(path, buffer, size, valueType); });
}

double ModuleConnection::getDoubleData(const NodePath& path) {
  return onRequests([&] { return requests_->getDoubleData(path); });
}

std::complex<double> ModuleConnection::getComplexData(const NodePath& path) {
  return onRequests([&] { return requests_->getComplexData(path); });
}

std::vector<unsigned char> ModuleConnection::getBinaryData(const NodePath& path) {
  return onRequests([&] { return requests_->getBinaryData(path); });
}

std::optional<double> ModuleConnection::setDoubleData(const NodePath& path, double value, SetValueMode mode) {
  return onRequests([&] { return requests_->setDoubleData(path, value, mode); });
}

std::optional<std::complex<double>> ModuleConnection::setComplexData(const NodePath& path,
                                                                     const std::complex<double>& value,
                                                                     SetValueMode mode) {
  return onRequests([&] { return requests_->setComplexData(path, value, mode); });
}

std::optional<int64_t> ModuleConnection::setIntegerData(const NodePath& path, int64_t value, SetValueMode mode) {
  return onRequests([&] { return requests_->setIntegerData(path, value, mode); });
}

void ModuleConnection::setBinaryData(const NodePath& path, const std::vector<unsigned char>& value,
                                     SetValueMode mode) {
  onRequests([&] { requests_->setBinaryData(path, value, mode); });
}

void ModuleConnection::setStringData(const NodePath& path, const std::string& value, SetValueMode mode) {
  onRequests([&] { requests_->setStringData(path, value, mode); });
}

bool ModuleConnection::hasTransactionSupport() const {
  return requests_->hasTransactionSupport();
}

// Transactions open and close on the same half that carries the sets, so the sets made in between
// belong to them.
void ModuleConnection::beginTransaction() {
  onRequests([&] { requests_->beginTransaction(); });
}

void ModuleConnection::endTransaction() {
  onRequests([&] { requests_->endTransaction(); });
}

void ModuleConnection::setVector(const NodePath& path, const void* data, VXVectorElementType_enum elementType,
                                 size_t count, SetValueMode mode) {
  onRequests([&] { requests_->setVector(path, data, elementType, count, mode); });
}

std::vector<std::string> ModuleConnection::listNodes(const NodePaths& paths, uint32_t flags) {
  if ((flags & VX_LIST_NODES_SUBSCRIBEDONLY) == 0) {
    return onRequests([&] { return requests_->listNodes(paths, flags); });
  }
  // The lookup compares the whole text of the path as it was subscribed. Another spelling, or a
  // list of several paths, does not match and ends at the stream connection below.
  if (settingsSubscriptions_.contains(paths.string())) {
    // Every node a settings path stands for is subscribed by it.
    return onRequests([&] { return requests_->listNodes(paths, flags & ~VX_LIST_NODES_SUBSCRIBEDONLY); });
  }
  // The plain listing is requested only if the first two conditions hold. A subscribed leaf lists
  // exactly itself and is returned. A subscribed branch lists its children, differs from its own
  // path and goes to the stream connection.
  if ((flags & VX_LIST_NODES_ABSOLUTE) != 0 && streamSubscriptions_.contains(paths.string()) &&
      onRequests([&] { return requests_->listNodes(paths, VX_LIST_NODES_ABSOLUTE); }) ==
          std::vector<std::string>{paths.string()}) {
    // A node subscribed by its own path is the one subscribed node the path lists; the stream connection would
    // answer the same behind everything it streamed since.
    return {paths.string()};
  }
  return onStream([&] { return stream_->listNodes(paths, flags); });
}

JsonString ModuleConnection::listNodesJson(const NodePaths& paths, uint32_t flags) {
  if ((flags & VX_LIST_NODES_SUBSCRIBEDONLY) != 0) {
    return onStream([&] { return stream_->listNodesJson(paths, flags); });
  }
  return onRequests([&] { return requests_->listNodesJson(paths, flags); });
}

// ---- the stream ----

void ModuleConnection::sync() {
  onRequests([&] { requests_->sync(); });
  onStream([&] { stream_->sync(); });
  // A completed synchronisation is an answer from the stream connection, so the silence is counted
  // anew.
  streamAlive_ = std::chrono::steady_clock::now();
}

void ModuleConnection::echoDevice(const DeviceSerial& serial) {
  // A round trip to the device behind the requests made before it; the stream is not part of it.
  onRequests([&] { requests_->echoDevice(serial); });
}

// Works in two passes: the first only checks, the second removes the tags. An event that also
// holds a reply with a foreign tag therefore goes to the caller whole, and no tag is removed for
// it.
bool ModuleConnection::isOwnReply(const VxEventHolder& event) {
  if (ownTags_.empty() || event.valueType() != VX_VALUE_TYPE_ASYNC_REPLY) {
    return false;
  }
  const auto replies = VxEventView<const VXAsyncReply>::createView(event.rawEvent());
  // The empty case is tested separately because all_of is true for an empty range.
  if (replies.begin() == replies.end() || !std::all_of(replies.begin(), replies.end(), [this](const auto& reply) {
        return ownTags_.contains(reply.tag);
      })) {
    return false;
  }
  for (const VXAsyncReply& reply : replies) {
    ownTags_.erase(reply.tag);
    // The subscribe or unsubscribe call returned without waiting for this answer, so a refusal can
    // only be logged.
    if (reply.resultCode != 0) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "Module connection: the server refused the subscription change of " << event.path() << " (code "
          << reply.resultCode << ").";
    }
  }
  return true;
}

// Keeps the caller's time-out as one total over several polls. With 100 ms and an own reply after
// 30 ms, the next poll waits about 70 ms.
std::optional<VxEventHolder> ModuleConnection::pollPastOwnReplies(
    std::chrono::milliseconds timeout,
    const std::function<std::optional<VxEventHolder>(std::chrono::milliseconds)>& pollStream) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::optional<VxEventHolder> event = onStream([&] { return pollStream(timeout); });
    // Comes before the filter, so an own reply counts as a sign of life too.
    watchSilence(event.has_value());
    if (!event || !isOwnReply(*event)) {
      return event;
    }
    // The event's storage goes back to the allocator before the next poll takes it.
    event.reset();
    // Rounded up, so that a remaining 0.4 ms becomes a wait of 1 ms and not 0. The lower bound of
    // 0 keeps a passed deadline from giving a negative wait.
    timeout = std::max(std::chrono::milliseconds(0),
                       std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  }
}

std::optional<VxEventHolder> ModuleConnection::poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                    std::chrono::milliseconds timeout) {
  return pollPastOwnReplies(timeout, [&](std::chrono::milliseconds wait) {
    return stream_->poll(group, allocator, wait);
  });
}

std::optional<VxEventHolder> ModuleConnection::pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                             std::chrono::milliseconds timeout,
                                                             const ExecutionFlow& flow) {
  return pollPastOwnReplies(timeout, [&](std::chrono::milliseconds wait) {
    return stream_->pollWithYield(group, allocator, wait, flow);
  });
}

SubscriptionGroupId ModuleConnection::createSubscriptionGroup() {
  return onStream([&] { return stream_->createSubscriptionGroup(); });
}

// Uses up to two listings. A setting has no streaming leaf but does have a leaf, which gives true.
// A path with a streaming leaf gives false after the first listing alone. An unknown path finds
// nothing in either and gives false.
bool ModuleConnection::carriesNoStream(const NodePath& path) {
  constexpr uint32_t kStreamingLeaves =
      VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_LEAVESONLY | VX_LIST_NODES_STREAMINGONLY;
  constexpr uint32_t kLeaves = VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_LEAVESONLY;
  // A path that lists no node at all goes to the stream connection, which reports the error of subscribing it.
  return onRequests([&] {
    return requests_->listNodes(NodePaths(path.string()), kStreamingLeaves).empty() &&
           !requests_->listNodes(NodePaths(path.string()), kLeaves).empty();
  });
}

void ModuleConnection::sendSettingsSubscription(const NodePath& path, bool subscribe) {
  const uint32_t tag = nextTag_;
  // The tag is recorded and used up only if the call returns true; otherwise the next send takes
  // the same tag.
  if (onStream([&] { return stream_->asyncSubscribe(path, subscribe, tag); })) {
    ownTags_.insert(tag);
    // Counts down and starts again at the top after the lowest tag, which leaves 0x10000000
    // (268435456) different tags before one repeats.
    nextTag_ = tag == kLowestOwnTag ? UINT32_MAX : tag - 1;
  }
}

void ModuleConnection::subscribe(SubscriptionGroupId group, const NodePath& path) {
  // Other groups are not recorded, so neither the silence check nor the shortcuts in listNodes
  // know their paths.
  if (group != kDefaultGroup) {
    onStream([&] { stream_->subscribe(group, path); });
    return;
  }
  // On an Nx4 server the second condition is not evaluated, which saves its listings, and every
  // path is subscribed with an answer.
  if (!isNx4Server() && carriesNoStream(path)) {
    sendSettingsSubscription(path, true);
    settingsSubscriptions_.insert(path.string());
  } else {
    onStream([&] { stream_->subscribe(group, path); });
  }
  if (streamSubscriptions_.empty()) {
    // The silence of a stream is counted from its first subscription.
    streamAlive_ = std::chrono::steady_clock::now();
  }
  // Settings paths are recorded here as well, so this set covers both kinds. A path subscribed
  // twice has one entry.
  streamSubscriptions_.insert(path.string());
}

std::vector<std::string> ModuleConnection::unsubscribe(SubscriptionGroupId group, const NodePath& path) {
  // The erase is also the test: it returns 0 for a path that was not subscribed as a setting,
  // which then takes the waiting route below.
  if (group == kDefaultGroup && settingsSubscriptions_.erase(path.string()) != 0) {
    streamSubscriptions_.erase(path.string());
    // The unsubscription is sent without waiting and returns no nodes, so the result is made from
    // a listing of the leaves under the path.
    std::vector<std::string> nodes = onRequests([&] {
      return requests_->listNodes(NodePaths(path.string()),
                                  VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_LEAVESONLY);
    });
    sendSettingsSubscription(path, false);
    return nodes;
  }
  std::vector<std::string> unsubscribed = onStream([&] { return stream_->unsubscribe(group, path); });
  if (group == kDefaultGroup) {
    streamSubscriptions_.erase(path.string());
    if (path.string().find('*') != std::string::npos) {
      // A wildcard ends every matching subscription, those of settings paths among them.
      for (const std::string& node : unsubscribed) {
        streamSubscriptions_.erase(node);
        settingsSubscriptions_.erase(node);
      }
      // These patterns match everything. Clearing the sets also removes entries whose text differs
      // from the reported node names, such as a subscribed branch.
      if (path.string() == "*" || path.string() == "/*") {
        streamSubscriptions_.clear();
        settingsSubscriptions_.clear();
      }
    }
  }
  return unsubscribed;
}

void ModuleConnection::deleteSubscriptionGroup(SubscriptionGroupId group) {
  onStream([&] { stream_->deleteSubscriptionGroup(group); });
}

// The tag belongs to the caller and is not added to ownTags_, so a poll hands the reply on instead
// of dropping it. The path is not recorded either.
bool ModuleConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  return onStream([&] { return stream_->asyncSubscribe(path, subscribe, tag); });
}

// Goes through the stream connection because the value is delivered as poll data, and the polls
// read from that half.
void ModuleConnection::getValueAsPollData(const NodePath& path, SubscriptionGroupId group) {
  onStream([&] { stream_->getValueAsPollData(path, group); });
}

bool ModuleConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) {
  return onStream([&] { return stream_->asyncGetValueAsPollData(path, tag, group); });
}

// ---- factory ----

ModuleConnectionFactory::ModuleConnectionFactory(std::shared_ptr<ClientConnectionFactory> inner)
    : inner_(inner ? std::move(inner) : std::make_shared<MainClientConnectionFactory>()) {}

ModuleConnectionFactory::~ModuleConnectionFactory() = default;

// Asks the inner factory twice with the same kind and configuration, so each half is an object of
// its own. The language does not fix which of the two calls runs first.
std::unique_ptr<ClientConnection> ModuleConnectionFactory::makeClientConnection(DataServerKind kind,
                                                                                const SessionConfig& config) {
  return std::make_unique<ModuleConnection>(inner_->makeClientConnection(kind, config),
                                            inner_->makeClientConnection(kind, config));
}

}  // namespace oxmira
