#include "io/protocol/session/broker/client/broker.h"

#include <kj/vector.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <typeinfo>
#include <utility>

#include "api/common/event_allocator.h"
#include "api/common/lazy_node_event.h"
#include "device/types/device_serial.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "errors/exception_utils.h"
#include "errors/result_codes.h"
#include "io/protocol/session/capnp/client/async_capnp_connection.h"
#include "io/protocol/session/capnp/client/sync_timestamp.h"
#include "io/protocol/session/client-async/async_client_connection.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "io/protocol/session/client/json_string.h"
#include "io/protocol/session/client/path_refusal.h"
#include "logging/log_record.h"
#include "utils/kj/hopefully_coroutine.h"
#include "utils/kj/map_reduce.h"
#include "utils/path/node_path.h"
#include "utils/path/path_index.h"
#include "utils/regex.h"

namespace oxmira {

namespace {

using logging::Severity;
using logging::detail::LogRecord;
using OptionalEvent = std::optional<VxEventHolder>;

constexpr const char* kConnectionResetText =
    "Lost connection to the data server. This usually means that the dataserver was either stopped or exited due "
    "to an error.";

// Refuses a path that no single kernel can serve: one without tokens, or with a '*' in its first token.
void checkPathAcceptable(const NodePath& path, const std::string& functionName) {
  const auto tokens = tokenizePath(path.string());
  if (tokens.empty()) {
    throwPathWithoutNode(path.string(), functionName);
  }
  if (isWildcardPattern(tokens.front())) {
    throw VXAPIException(fmt::format(
        "'{}' is not a valid path for command '{}'. '{}' does not accept a path with a wildcard in the first "
        "token.",
        path.string(), functionName, functionName));
  }
}

// The failure of a path that no kernel serves and whose lookup did not fail. (A device the data server has no
// kernel for fails the lookup with the server's own answer, which the caller gets instead.) A device path is
// told as a binary-message server tells a path it lacks; a path that names no device at all is no path any
// kernel could serve.
std::exception_ptr noKernelFor(const NodePath& path) {
  if (deviceOfPath(path)) {
    return std::make_exception_ptr(ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path)));
  }
  return std::make_exception_ptr(Exception("No ClientConnection found for path " + path.string()));
}

// Whether a path of a lookup asks for every device: no token (unless skipped) or '*' in its first token.
bool needsAllDevices(const NodePath& path, SkipEmptyPaths skipEmptyPaths) {
  const auto tokens = tokenizePath(path.string());
  if (tokens.empty()) {
    return !skipEmptyPaths.value();
  }
  return isWildcardPattern(tokens.front());
}

// Whether a path pattern reaches the path: the pattern's tokens, wildcards honoured and letter case ignored,
// match the path's first tokens (a pattern without tokens reaches every path).
bool reaches(const std::string& pattern, const std::string& path) {
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const std::string patternText = lower(pattern);
  const std::string pathText = lower(path);
  std::vector<std::string_view> patternTokens;
  for (const auto token : tokenizePath(std::string_view(patternText))) patternTokens.push_back(token);
  std::vector<std::string_view> pathTokens;
  for (const auto token : tokenizePath(std::string_view(pathText))) pathTokens.push_back(token);
  if (patternTokens.size() > pathTokens.size()) {
    return false;
  }
  for (size_t i = 0; i < patternTokens.size(); ++i) {
    if (!wildcardMatch(patternTokens[i], pathTokens[i])) return false;
  }
  return true;
}

// Joins the per-kernel answers of a fan-out in the order of the kernels.
struct JoinResults {
  template <class T>
  std::vector<T> operator()(kj::Array<std::vector<T>>&& lists) const {
    std::vector<T> joined;
    for (auto& list : lists) {
      std::move(list.begin(), list.end(), std::back_inserter(joined));
    }
    return joined;
  }
  JsonString operator()(kj::Array<JsonString>&& texts) const {
    if (texts.size() == 0) {
      return JsonString();
    }
    JsonString joined = std::move(texts[0]);
    for (size_t i = 1; i < texts.size(); ++i) {
      joined += texts[i];
    }
    return joined;
  }
};

// The one answer all kernels agree on; `mixed` when they do not; `none` without kernels.
template <class Message>
auto agreeingAnswer(bool none, Message mixed) {
  return [none, mixed](kj::Array<bool>&& answers) {
    if (answers.size() == 0) {
      return none;
    }
    for (bool answer : answers) {
      if (answer != answers[0]) {
        throw Exception(mixed);
      }
    }
    return answers[0];
  };
}

// A failure that says the kernel's side of the session is gone while its connection is not.
bool failedAsDisconnected(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const KernelDisconnectedException&) {
    return true;
  } catch (...) {
    return false;
  }
}

kj_asio::Hopefully<void> disconnectDeviceCoroutine(Broker& broker, BrokerConnectionManager& manager,
                                                   DeviceSerial serial) {
  try {
    AsyncClientConnection& connection = co_await manager.getServerFor(serial);
    co_await broker.answeredBy(connection, connection.disconnectDevice(serial));
  } catch (const Exception& exception) {
    if (!isDeviceNotFound(exception)) {
      throw;
    }
  }
  co_return;
}

}  // namespace

std::vector<DeviceSerial> devicesFromByteArray(const std::vector<uint8_t>& bytes) {
  static const boost::regex tokenRegex("\\w+");
  const std::string text(bytes.begin(), bytes.end());
  const boost::sregex_iterator first(text.begin(), text.end(), tokenRegex);
  const boost::sregex_iterator last;
  std::vector<DeviceSerial> serials;
  serials.reserve(static_cast<size_t>(std::distance(first, last)));
  for (auto match = first; match != last; ++match) {
    const std::string word = match->str();
    try {
      serials.emplace_back(word);
    } catch (const Exception& exception) {
      LogRecord(Severity::debug) << "Failed to convert " << word << " to device serial: " << exception.what();
    } catch (const std::bad_cast& exception) {
      // A run of digits too large for a serial is no device either; it must not fail the whole list.
      LogRecord(Severity::debug) << "Failed to convert " << word << " to device serial: " << exception.what();
    }
  }
  return serials;
}

Broker::Broker(std::unique_ptr<SubscriptionGroupManager> groups, std::unique_ptr<BrokerConnectionManager> manager)
    : groups_(std::move(groups)), manager_(std::move(manager)) {}

Broker::~Broker() {
  canceler_.cancel("The broker was dropped.");
  lossWatch_ = nullptr;
  orchestratorWatch_ = nullptr;
  manager_.reset();
  groups_.reset();
}

std::exception_ptr Broker::droppedFailure() {
  return std::make_exception_ptr(
      VXIOConnectionResetException("The operation was cancelled: the connection to the data server was dropped."));
}

kj_asio::Hopefully<ConnectionRef> Broker::connectionFor(const NodePath& path, const std::string& functionName) {
  try {
    checkPathAcceptable(path, functionName);
  } catch (const VXAPIException&) {
    return ExceptionOr<ConnectionRef>(std::current_exception());
  }
  return manager_->getServersForPath(path).then([path](ConnectionList&& found) -> ConnectionRef {
    if (found.empty()) {
      std::rethrow_exception(noKernelFor(path));
    }
    if (found.size() > 1) {
      LogRecord(Severity::debug) << "Multiple connections match " << path.string() << ". This is unexpected.";
    }
    return found.back();
  });
}

kj_asio::Hopefully<ConnectionList> Broker::getServersForPaths(const NodePaths& paths,
                                                              SkipEmptyPaths skipEmptyPaths) {
  bool refresh = false;
  for (const auto& path : paths) {
    if (needsAllDevices(path, skipEmptyPaths)) {
      refresh = true;
      break;
    }
  }
  Hopefully<void> devices = refresh ? makeConnectionsForAllDevices() : Hopefully<void>(ok());
  return std::move(devices).then([this, paths, skipEmptyPaths]() {
    return manager_->getServersForPaths(paths, skipEmptyPaths);
  });
}

kj_asio::Hopefully<void> Broker::onDisconnect() {
  return manager_->onDisconnect();
}

kj_asio::Hopefully<void> Broker::onOrchestratorLost() {
  return manager_->onOrchestratorLost();
}

kj_asio::Hopefully<std::vector<uint8_t>> Broker::getBinaryData(const NodePath& path) {
  return connectionFor(path, "getBinaryData").then([this, path](ConnectionRef connection) {
    return answeredBy(connection.get(), connection.get().getBinaryData(path));
  });
}

kj_asio::Hopefully<void> Broker::makeConnectionsForAllDevices() {
  return getBinaryData(NodePath("/vx/devices/connected")).then([this](std::vector<uint8_t>&& bytes) {
    return kj_asio::mapJoin(devicesFromByteArray(bytes), [this](const DeviceSerial& serial) {
      return manager_->getServerFor(serial).ignoreResult();
    });
  });
}

SubscriptionGroupId Broker::createSubscriptionGroup() {
  return groups_->createSubscriptionGroup();
}

kj_asio::Hopefully<void> Broker::subscribe(SubscriptionGroupId group, const NodePath& path) {
  return connectionFor(path, "subscribe").then([this, group, path](ConnectionRef connection) {
    // Noted before the answer, so that a kernel lost while it subscribes names the path; a refused subscribe
    // takes back what it noted, so that no later loss names a subscription that never was.
    const PendingSubscription pending = noteSubscription(connection.get(), group, path.string());
    return answeredBy(connection.get(), connection.get().subscribe(group, path))
        .release()
        .then([this, pending](ExceptionOr<void>&& subscribed) {
          if (subscribed.hasException()) {
            dropSubscription(pending);
          } else {
            forgetLostSubscriptions(pending.group, pending.path);
          }
          return kj::mv(subscribed);
        });
  });
}

Broker::PendingSubscription Broker::noteSubscription(const AsyncClientConnection& kernel, SubscriptionGroupId group,
                                                     const std::string& path) {
  PendingSubscription pending{&kernel, group, path, false, false};
  const auto told = lossToTell_.find(group);
  pending.toldLost = told != lossToTell_.end() &&
                     std::find(told->second.begin(), told->second.end(), path) != told->second.end();
  pending.added = noteSubscriber(kernel, group, path);
  return pending;
}

void Broker::dropSubscription(const PendingSubscription& pending) {
  if (pending.added) {
    for (auto& subscriber : subscribers_) {
      if (subscriber.kernel == pending.kernel && subscriber.group == pending.group) {
        std::erase(subscriber.paths, pending.path);
      }
    }
  }
  // A kernel lost while it answered took the path among its losses: one that was not told before goes.
  if (!pending.toldLost) {
    const auto told = lossToTell_.find(pending.group);
    if (told != lossToTell_.end()) {
      std::erase(told->second, pending.path);
      if (told->second.empty()) lossToTell_.erase(told);
    }
  }
}

kj_asio::Hopefully<std::vector<std::string>> Broker::unsubscribe(SubscriptionGroupId group, const NodePath& path) {
  return manager_->getServersForPath(path).then([this, group, path](ConnectionList&& found) {
    // What the unsubscribe ends is, once it has ended it, not told as lost any more, nor noted as held by a
    // kernel; a failed unsubscribe leaves both as they were.
    auto forget = [this, group, pattern = path.string()](std::vector<std::string>&& ended) {
      forgetLostSubscriptions(group, pattern);
      for (auto& subscriber : subscribers_) {
        if (subscriber.group == group) {
          std::erase_if(subscriber.paths, [&pattern](const std::string& held) { return reaches(pattern, held); });
        }
      }
      return kj::mv(ended);
    };
    if (found.empty()) {
      if (needsAllDevices(path, SkipEmptyPaths(false))) {
        // No kernel is connected now (all of them lost, say): none holds a subscription to end.
        return Hopefully<std::vector<std::string>>(ExceptionOr<std::vector<std::string>>(forget({})));
      }
      std::rethrow_exception(noKernelFor(path));
    }
    return kj_asio::mapReduce(
               found,
               [this, group, &path](ConnectionRef connection) {
                 return answeredBy(connection.get(), connection.get().unsubscribe(group, path));
               },
               JoinResults())
        .then(kj::mv(forget));
  });
}

kj_asio::Hopefully<void> Broker::deleteSubscriptionGroup(SubscriptionGroupId group) {
  groups_->deleteSubscriptionGroup(group);
  if (group.value() != 1) {
    std::erase_if(subscribers_, [group](const Subscriber& subscriber) { return subscriber.group == group; });
    lossToTell_.erase(group);
  }
  return kj_asio::mapJoin(manager_->getAllServers(), [this, group](AsyncClientConnection& connection) {
    return answeredBy(connection, connection.deleteSubscriptionGroup(group));
  });
}

kj_asio::Hopefully<OptionalEvent> Broker::poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                               std::chrono::milliseconds timeout) {
  if (lossToTell_.contains(group)) {
    return queuedBeforeLoss(group, allocator, [this, group] { return lossFailure(group); });
  }
  if (timeout == std::chrono::milliseconds::zero()) {
    return readyFirst(groups_->getQueue(group), group, allocator, timeout);
  }
  FairQueue* queue = nullptr;
  try {
    queue = &groups_->getQueue(group);
  } catch (const Exception& exception) {
    return ExceptionOr<OptionalEvent>(std::make_exception_ptr(Exception(exception)));
  }
  return readyFirst(*queue, group, allocator, timeout);
}

kj_asio::Hopefully<OptionalEvent> Broker::readyFirst(FairQueue& queue, SubscriptionGroupId group,
                                                     VxEventAllocator& allocator, std::chrono::milliseconds timeout) {
  auto queued = queue.tryPopulate(allocator);
  if (queued.hasException() || queued.unwrap().has_value()) {
    return queued;
  }
  const bool wait = timeout != std::chrono::milliseconds::zero();
  if (auto* direct = connectionWithDirectPoll(); direct != nullptr && group.value() == 1) {
    auto immediate = direct->poll(group, allocator, std::chrono::milliseconds::zero());
    if (!wait) {
      return immediate;
    }
    return std::move(immediate).then(
        [this, group, &allocator, timeout](OptionalEvent&& event) -> kj_asio::Hopefully<OptionalEvent> {
          if (event.has_value()) {
            return ExceptionOr<OptionalEvent>(std::move(event));
          }
          return waitingPoll(group, allocator, timeout);
        });
  }
  if (!wait) {
    return ExceptionOr<OptionalEvent>(OptionalEvent());
  }
  return waitingPoll(group, allocator, timeout);
}

kj_asio::Hopefully<OptionalEvent> Broker::waitingPoll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                      std::chrono::milliseconds timeout) {
  auto direct = doDirectPoll(group, allocator, timeout).release();
  auto queue = doQueuePoll(group, allocator, timeout).release();
  // A lost kernel streams nothing more into the groups: a poll waiting for its values ends at once, with what
  // it sent before the loss or else the loss, which is then told to this group. kj keeps a continuation handed
  // over as an lvalue by reference, so each one is made in place: it runs after this frame is gone.
  auto disconnected = onDisconnect().release().then([this, group, &allocator](ExceptionOr<void>&& ended) {
    return queuedBeforeLoss(group, allocator, [this, group, &ended] {
      return ended.hasException() ? ended.exception() : lossFailure(group);
    });
  });
  watchKernelLosses();
  auto kernelLost = kernelLost_.wait().then([this, group, &allocator] {
    return queuedBeforeLoss(group, allocator, [this, group] { return lossFailure(group); });
  });
  return direct.exclusiveJoin(kj::mv(queue)).exclusiveJoin(kj::mv(disconnected)).exclusiveJoin(kj::mv(kernelLost));
}

bool Broker::noteSubscriber(const AsyncClientConnection& kernel, SubscriptionGroupId group, const std::string& path) {
  watchKernelLosses();
  auto found = std::find_if(subscribers_.begin(), subscribers_.end(), [&kernel, group](const Subscriber& subscriber) {
    return subscriber.kernel == &kernel && subscriber.group == group;
  });
  if (found == subscribers_.end()) {
    subscribers_.push_back(Subscriber{&kernel, group, {}});
    found = std::prev(subscribers_.end());
  }
  if (std::find(found->paths.begin(), found->paths.end(), path) != found->paths.end()) {
    return false;
  }
  found->paths.push_back(path);
  return true;
}

void Broker::noteLostSubscriptions(SubscriptionGroupId group, const std::vector<std::string>& paths) {
  // A kernel whose subscriptions of the group were all ended held none that could be lost.
  if (paths.empty()) return;
  auto& lost = lossToTell_[group];
  for (const auto& path : paths) {
    if (std::find(lost.begin(), lost.end(), path) == lost.end()) lost.push_back(path);
  }
}

void Broker::forgetLostSubscriptions(SubscriptionGroupId group, const std::string& pattern) {
  auto found = lossToTell_.find(group);
  if (found == lossToTell_.end()) return;
  std::erase_if(found->second, [&pattern](const std::string& lost) { return reaches(pattern, lost); });
  if (found->second.empty()) {
    lossToTell_.erase(found);
  }
}

std::exception_ptr Broker::lossFailure(SubscriptionGroupId group) const {
  // A kernel whose stream could not be read is told as such, not as a server that stopped.
  const std::string lost = unreadableLoss_.empty() ? std::string(kConnectionResetText) : unreadableLoss_;
  auto found = lossToTell_.find(group);
  if (found == lossToTell_.end() || found->second.empty()) {
    return std::make_exception_ptr(VXIOConnectionResetException(lost));
  }
  std::string paths;
  for (const auto& path : found->second) {
    paths += (paths.empty() ? "" : ", ") + path;
  }
  // A lost kernel is connected again by the next call that needs it; a server that is gone (killed, say, and
  // started again) only by connect().
  const char* const again = serverGone() ? "connect() connects to the data server again"
                                         : "the connection is made again at the next call that needs it";
  return std::make_exception_ptr(VXIOConnectionResetException(
      fmt::format("{} The subscriptions to {} were lost with it; {}, and a subscribe() then brings their values back.",
                  lost, paths, again)));
}

bool Broker::serverGone() const {
  return orchestratorLost_ || (orchestratorSocketEnded_ && orchestratorSocketEnded_());
}

void Broker::noteAnswer(const AsyncClientConnection& kernel, const std::exception_ptr& failure) {
  if (!holds(kernel)) return;
  if (failure && failedAsDisconnected(failure)) {
    noteKernelDisconnected(kernel);
  } else if (!failure) {
    disconnectedKernels_.erase(&kernel);
  }
}

void Broker::noteKernelDisconnected(const AsyncClientConnection& kernel) {
  // The watch forgets the kernel once its connection ends, before another can be made in its place.
  watchKernelLosses();
  if (!disconnectedKernels_.insert(&kernel).second) return;
  std::erase_if(subscribers_, [this, &kernel](const Subscriber& subscriber) {
    if (subscriber.kernel != &kernel) {
      return false;
    }
    noteLostSubscriptions(subscriber.group, subscriber.paths);
    return true;
  });
  // Whichever kernel it was (the server's own among them, which holds no subscriptions), as for a lost
  // connection.
  kernelLost_.fulfill();
}

void Broker::watchKernelLosses() {
  if (lossWatch_ == nullptr) {
    lossWatch_ = nextKernelLoss().eagerlyEvaluate([](kj::Exception&& e) {
      LogRecord(Severity::debug) << "The watch for lost kernels ended: " << e.getDescription().cStr();
    });
    orchestratorWatch_ = manager_->onOrchestratorLost()
                             .release()
                             .then([this](ExceptionOr<void>&&) { noteOrchestratorLoss(); })
                             .eagerlyEvaluate([](kj::Exception&& e) {
                               LogRecord(Severity::debug)
                                   << "The watch for the orchestrator ended: " << e.getDescription().cStr();
                             });
  }
}

void Broker::noteOrchestratorLoss() {
  LogRecord(Severity::debug) << "The connection to the orchestrator ended.";
  orchestratorLost_ = true;
  for (const auto& subscriber : subscribers_) {
    noteLostSubscriptions(subscriber.group, subscriber.paths);
  }
  kernelLost_.fulfill();
}

kj::Promise<void> Broker::nextKernelLoss() {
  return manager_->onKernelLost().release().then([this](ExceptionOr<void>&&) {
    noteKernelLoss();
    return nextKernelLoss();
  });
}

std::string Broker::endStalledStreams(std::chrono::milliseconds timeout) {
  std::string first;
  for (AsyncClientConnection& connection : manager_->getAllServers()) {
    std::string ended = connection.endStalledStreams(timeout);
    if (first.empty()) first = std::move(ended);
  }
  return first;
}

bool Broker::holds(const AsyncClientConnection& kernel) const {
  for (const AsyncClientConnection& connection : manager_->getAllServers()) {
    if (&connection == &kernel) return true;
  }
  return false;
}

void Broker::noteKernelLoss() {
  if (std::string unreadable = manager_->takeKernelLossText(); !unreadable.empty()) {
    unreadableLoss_ = std::move(unreadable);
  }
  std::vector<const AsyncClientConnection*> stored;
  for (const AsyncClientConnection& connection : manager_->getAllServers()) {
    stored.push_back(&connection);
  }
  std::erase_if(subscribers_, [this, &stored](const Subscriber& subscriber) {
    if (std::find(stored.begin(), stored.end(), subscriber.kernel) != stored.end()) {
      return false;
    }
    noteLostSubscriptions(subscriber.group, subscriber.paths);
    return true;
  });
  std::erase_if(disconnectedKernels_, [&stored](const AsyncClientConnection* kernel) {
    return std::find(stored.begin(), stored.end(), kernel) == stored.end();
  });
  kernelLost_.fulfill();
}

bool Broker::takeLossNotice(SubscriptionGroupId group) {
  return lossToTell_.erase(group) > 0;
}

ExceptionOr<OptionalEvent> Broker::queuedBeforeLoss(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                    const std::function<std::exception_ptr()>& loss) {
  FairQueue* queue = nullptr;
  try {
    queue = &groups_->getQueue(group);
  } catch (const Exception&) {
    queue = nullptr;  // a group without a queue has nothing queued
  }
  if (queue != nullptr) {
    auto queued = queue->tryPopulate(allocator);
    if (queued.hasException() || queued.unwrap().has_value()) {
      return queued;
    }
  }
  // The failure names the notice's subscriptions: it is made before the notice is taken.
  std::exception_ptr failure = loss();
  (void)takeLossNotice(group);
  unreadableLoss_.clear();
  return ExceptionOr<OptionalEvent>(failure);
}

kj_asio::Hopefully<OptionalEvent> Broker::doQueuePoll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                      std::chrono::milliseconds timeout) {
  FairQueue* queue = nullptr;
  try {
    queue = &groups_->getQueue(group);
  } catch (const Exception& exception) {
    return ExceptionOr<OptionalEvent>(std::make_exception_ptr(Exception(exception)));
  }
  return queue->populate(allocator, timeout);
}

kj_asio::Hopefully<OptionalEvent> Broker::doDirectPoll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                       std::chrono::milliseconds timeout) {
  if (auto* direct = connectionWithDirectPoll(); direct != nullptr && group.value() == 1) {
    return direct->poll(group, allocator, timeout);
  }
  return kj::Promise<ExceptionOr<OptionalEvent>>(kj::NEVER_DONE);
}

AsyncClientConnection* Broker::connectionWithDirectPoll() const {
  for (AsyncClientConnection& connection : manager_->getAllServers()) {
    if (connection.needsDirectPolling()) {
      return &connection;
    }
  }
  return nullptr;
}

void Broker::filterPollDataOlderThan(const DeviceSerial& serial, unsigned long long timestamp) {
  groups_->filterDataOlderThan(serial, timestamp);
}

kj_asio::Hopefully<bool> Broker::isNx4Server() const {
  return kj_asio::mapReduce(
      manager_->getAllServers(), [](AsyncClientConnection& connection) { return connection.isNx4Server(); },
      agreeingAnswer(false, "The Broker is connected to a mix of NX4 and newer data servers. This is not supported"));
}

kj_asio::Hopefully<void> Broker::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return kj_asio::mapJoin(manager_->getAllServers(), [&callback](AsyncClientConnection& connection) {
    return connection.setCancelCallback(callback);
  });
}

kj_asio::Hopefully<void> Broker::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return kj_asio::mapJoin(manager_->getAllServers(), [&callback](AsyncClientConnection& connection) {
    return connection.setProgressCallback(callback);
  });
}

kj_asio::Hopefully<void> Broker::updateDevices() {
  return kj_asio::mapJoin(manager_->getAllServers(),
                          [](AsyncClientConnection& connection) { return connection.updateDevices(); });
}

kj_asio::Hopefully<void> Broker::connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                               const std::string& params) {
  return manager_->connectDevice(serial, interface).then([serial, interface, params](ConnectionRef connection) {
    return connection.get().connectDevice(serial, interface, params);
  });
}

kj_asio::Hopefully<void> Broker::disconnectDevice(const DeviceSerial& serial) {
  return disconnectDeviceCoroutine(*this, *manager_, serial);
}

kj_asio::Hopefully<void> Broker::echoDevice(const DeviceSerial& /*serial*/) {
  return sync().ignoreResult();
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> Broker::sync() {
  return getServersForPaths(NodePaths("/dev*"), SkipEmptyPaths(false)).then([this](ConnectionList&& found) {
    return kj_asio::mapReduce(
        found,
        [this](ConnectionRef connection) {
          return answeredBy(connection.get(), connection.get().sync()).then([this](std::vector<SyncTimestamp>&& timestamps) {
            for (const auto& entry : timestamps) {
              filterPollDataOlderThan(entry.device, entry.timestamp);
            }
            if (timestamps.empty()) {
              // A kernel without a device time: as over binary messages, what was received before its answer
              // goes, since it may have been measured before the synchronised sets.
              groups_->dropQueuedData();
            }
            return std::move(timestamps);
          });
        },
        JoinResults());
  });
}

kj_asio::Hopefully<bool> Broker::hasTransactionSupport() const {
  return kj_asio::mapReduce(
      manager_->getAllServers(), [](AsyncClientConnection& connection) { return connection.hasTransactionSupport(); },
      [](kj::Array<bool>&& answers) {
        for (bool answer : answers) {
          if (!answer) return false;
        }
        return true;
      });
}

kj_asio::Hopefully<void> Broker::beginTransaction() {
  return kj_asio::mapJoin(manager_->getAllServers(), [this](AsyncClientConnection& connection) {
    return answeredBy(connection, connection.beginTransaction());
  });
}

kj_asio::Hopefully<void> Broker::endTransaction() {
  return kj_asio::mapJoin(manager_->getAllServers(), [this](AsyncClientConnection& connection) {
    return answeredBy(connection, connection.endTransaction());
  });
}

namespace {

// The fan-out of a node operation to every kernel that serves one of the paths, with the whole list each.
template <class Call>
auto fanOutOverPaths(Broker& broker, const NodePaths& paths, uint32_t flags, SkipEmptyPaths skip, Call call) {
  return broker.getServersForPaths(paths, skip).then([&broker, paths, flags, call](ConnectionList&& found) {
    return kj_asio::mapReduce(
        found,
        [&](ConnectionRef connection) {
          return broker.answeredBy(connection.get(), call(connection.get(), paths, flags));
        },
        JoinResults());
  });
}

}  // namespace

kj_asio::Hopefully<std::vector<std::string>> Broker::listNodes(const NodePaths& paths, uint32_t flags) {
  return fanOutOverPaths(*this, paths, flags, SkipEmptyPaths(false),
                         [](AsyncClientConnection& c, const NodePaths& p, uint32_t f) { return c.listNodes(p, f); });
}

kj_asio::Hopefully<JsonString> Broker::listNodesJson(const NodePaths& paths, uint32_t flags) {
  return fanOutOverPaths(
      *this, paths, flags, SkipEmptyPaths(false),
      [](AsyncClientConnection& c, const NodePaths& p, uint32_t f) { return c.listNodesJson(p, f); });
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> Broker::getNodes(const NodePaths& paths,
                                                                                 uint32_t flags) {
  return fanOutOverPaths(*this, paths, flags, SkipEmptyPaths(true),
                         [](AsyncClientConnection& c, const NodePaths& p, uint32_t f) { return c.getNodes(p, f); });
}

}  // namespace oxmira
