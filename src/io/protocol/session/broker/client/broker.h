#pragma once
// The kernel connections of one data server presented as one connection.
//
// A connected `BrokerClientConnection` owns one `Broker`. The broker owns the subscription groups (whose fair
// queues receive the streamed values of every kernel) and the connection manager (which owns every kernel
// connection). It routes a single-path call to the one kernel that serves the path (`connectionFor`), finds
// the kernels of a list of paths (`getServersForPaths`, after connecting every listed device when a path asks
// for all of them), fans calls that concern several kernels out to all of them and joins the answers, and
// serves polls from the fair queues.
//
// A kernel lost while it held subscriptions of a group (the server closed its connection, or its process
// ended) streams nothing more into that group, and the broker connects it again at the next call that needs
// it, without those subscriptions. The group's next poll is told once, with the connection error: a poll
// that waits at the loss ends at once, and one made after the loss ends at once as well. A kernel that
// answers a call as disconnected (its session gone, its connection open) counts as lost for this, and so
// does every kernel when the orchestrator's own connection or session ends.
//
// Fan-out: every kernel call is issued before any is awaited; the join waits for all; the earliest failure in
// the set's order is the result and further failures are named in one debug record ("Collapsing ...").
//
// Every operation runs on the event-loop thread and returns a Hopefully at once, except
// `createSubscriptionGroup` (any thread) and `filterPollDataOlderThan`. Results handed out through `guard`
// are cancelled when the broker goes, so no continuation runs on a dropped broker.

#include <kj/async.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "io/protocol/session/broker/client/broker_connection_manager.h"
#include "io/protocol/session/capnp/client/fwd.h"
#include "utils/kj/hopefully.h"
#include "utils/kj/kj_signal.h"

namespace oxmira {

class FairQueue;
class SubscriptionGroupManager;
class VxEventAllocator;
class VxEventHolder;
class LazyNodeEvent;
struct SyncTimestamp;

class Broker {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;

  Broker(std::unique_ptr<SubscriptionGroupManager> groups, std::unique_ptr<BrokerConnectionManager> manager);
  // Tells whether the orchestrator's socket has ended, before the loop may have read its end: a loss met by a
  // kernel's connection first is then told as the server's.
  void setOrchestratorSocketProbe(std::function<bool()> ended) { orchestratorSocketEnded_ = std::move(ended); }
  // Cancels what `guard` handed out, then drops the connection manager (every kernel connection) before the
  // subscription groups.
  ~Broker();

  // The one kernel that serves the path. Refused: a path without token, a '*' in the first token.
  Hopefully<ConnectionRef> connectionFor(const NodePath& path, const std::string& functionName);
  // Whether `kernel` is still one of the kernel connections: one handed out may be lost and dropped before
  // the call that asked for it runs.
  bool holds(const AsyncClientConnection& kernel) const;
  // The kernels serving any of the paths; a path without token (unless skipped) or with '*' in its first
  // token first connects every device listed at /vx/devices/connected.
  Hopefully<ConnectionList> getServersForPaths(const NodePaths& paths, SkipEmptyPaths skipEmptyPaths);
  Hopefully<void> onDisconnect();
  // Whether a kernel connection serves the path now.
  bool routes(const NodePath& path) const { return manager_->routes(path); }
  // Settles when the orchestrator's connection or session ends (BrokerConnectionManager::onOrchestratorLost).
  Hopefully<void> onOrchestratorLost();
  // AsyncClientConnection::endStalledStreams of every kernel: the first failure one was ended with, or empty.
  std::string endStalledStreams(std::chrono::milliseconds timeout);
  // Opens a kernel connection for every device that the data server lists as connected.
  Hopefully<void> makeConnectionsForAllDevices();
  Hopefully<std::vector<uint8_t>> getBinaryData(const NodePath& path);

  // Subscriptions and polling. `createSubscriptionGroup` may be called on any thread.
  SubscriptionGroupId createSubscriptionGroup();
  Hopefully<void> subscribe(SubscriptionGroupId group, const NodePath& path);
  // Remembers that the kernel holds the subscription of `path` in the group, so that the group's poll learns of
  // its loss and names it; false when it was held already. `subscribe` does this itself; the routed
  // subscriptions of the default group call it.
  bool noteSubscriber(const AsyncClientConnection& kernel, SubscriptionGroupId group, const std::string& path);
  // The kernel answered a call as disconnected (its session is gone while its connection is not; a connection
  // that ends is watched otherwise): the kernel streams nothing more, so the waiting polls end with the loss
  // at once, as for a lost connection, and the groups subscribed there are told of it once. Only the first
  // such answer since the kernel last answered a call counts: a kernel whose every call fails ends the
  // waiting polls once.
  void noteKernelDisconnected(const AsyncClientConnection& kernel);
  // The call made to `kernel`, whose answer tells the broker when the kernel's session is gone
  // (`noteKernelDisconnected`) or there again. Every call that goes to a kernel passes here, whichever
  // operation made it.
  template <class T>
  Hopefully<T> answeredBy(AsyncClientConnection& kernel, Hopefully<T>&& call) {
    return std::move(call).release().then([this, called = &kernel](ExceptionOr<T>&& result) {
      noteAnswer(*called, result.hasException() ? result.exception() : std::exception_ptr());
      return kj::mv(result);
    });
  }
  Hopefully<std::vector<std::string>> unsubscribe(SubscriptionGroupId group, const NodePath& path);
  Hopefully<void> deleteSubscriptionGroup(SubscriptionGroupId group);
  // Takes what is queued at once, whatever the time-out; only then waits up to `timeout`. A zero time-out
  // throws for an unknown group, a longer one answers with the failure.
  Hopefully<std::optional<VxEventHolder>> poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                               std::chrono::milliseconds timeout);
  void filterPollDataOlderThan(const DeviceSerial& serial, unsigned long long timestamp);

  // Devices and the server as a whole.
  Hopefully<bool> isNx4Server() const;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback);
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  Hopefully<void> updateDevices();
  Hopefully<void> connectDevice(const DeviceSerial& serial, const UnparsedDeviceInterface& interface,
                                const std::string& params);
  // A device that is not found (0x801B) counts as disconnected.
  Hopefully<void> disconnectDevice(const DeviceSerial& serial);
  // A sync of every device's kernel; the serial is not used.
  Hopefully<void> echoDevice(const DeviceSerial& serial);

  // Synchronisation and transactions.
  Hopefully<std::vector<SyncTimestamp>> sync();
  Hopefully<bool> hasTransactionSupport() const;
  Hopefully<void> beginTransaction();
  Hopefully<void> endTransaction();

  // Node listing and values, joined in kernel order.
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths, uint32_t flags);
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, uint32_t flags);
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths, uint32_t flags);

  // The same result, cancelled with a failure when the broker is destroyed first. The canceler wraps a void
  // promise, so a cancelled result never passes through a half-built value.
  template <class T>
  Hopefully<T> guard(Hopefully<T>&& work) {
    auto slot = kj::heap<std::optional<ExceptionOr<T>>>();
    auto settled = std::move(work).release().then(
        [&place = *slot](ExceptionOr<T>&& result) { place.emplace(std::move(result)); });
    return Hopefully<T>(canceler_.wrap(kj::mv(settled))
                            .then([slot = kj::mv(slot)]() mutable { return std::move(**slot); },
                                  [](kj::Exception&&) { return ExceptionOr<T>(droppedFailure()); }));
  }

 private:
  static std::exception_ptr droppedFailure();
  // What a kernel's answer (its failure, or none) says of its session; a kernel no longer held says nothing.
  void noteAnswer(const AsyncClientConnection& kernel, const std::exception_ptr& failure);

  // What is ready is taken without a wait: the group's queue first, then (group 1 only) the direct-polling
  // kernel's immediate answer. Only when neither has an event and `timeout` is not zero is the wait set up.
  Hopefully<std::optional<VxEventHolder>> readyFirst(FairQueue& queue, SubscriptionGroupId group,
                                                     VxEventAllocator& allocator, std::chrono::milliseconds timeout);
  // Waits for the first of the queue, the direct-polling kernel and the end of a kernel connection.
  Hopefully<std::optional<VxEventHolder>> waitingPoll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                      std::chrono::milliseconds timeout);
  Hopefully<std::optional<VxEventHolder>> doQueuePoll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                      std::chrono::milliseconds timeout);
  Hopefully<std::optional<VxEventHolder>> doDirectPoll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                       std::chrono::milliseconds timeout);
  AsyncClientConnection* connectionWithDirectPoll() const;
  // Watches the connection manager for lost kernels from the first subscription or waiting poll on.
  void watchKernelLosses();
  kj::Promise<void> nextKernelLoss();
  // Marks the groups of the subscribing kernels that are gone, then wakes the waiting polls.
  void noteKernelLoss();
  // The orchestrator's connection ended, or its session did: the server is going, so the waiting polls end with
  // the loss and every group with subscriptions is told of it once; the kernels' own connections are left as
  // they are.
  void noteOrchestratorLoss();
  // A subscribe waiting for its kernel's answer: what it noted, so that a refusal takes back only that.
  struct PendingSubscription {
    const AsyncClientConnection* kernel;
    SubscriptionGroupId group;
    std::string path;
    // The path was not held by the kernel before, or was among the group's losses to tell before.
    bool added;
    bool toldLost;
  };
  PendingSubscription noteSubscription(const AsyncClientConnection& kernel, SubscriptionGroupId group,
                                       const std::string& path);
  // The subscribe was refused: the kernel is not noted as holding the path, and a loss does not name it, unless
  // either was so before the subscribe.
  void dropSubscription(const PendingSubscription& pending);
  // True once for a group whose subscribing kernel was lost since its last poll.
  bool takeLossNotice(SubscriptionGroupId group);
  // The group's subscriptions that were lost with their kernels go into the group's loss notice.
  void noteLostSubscriptions(SubscriptionGroupId group, const std::vector<std::string>& paths);
  // A subscription made again, or ended, since its loss is no longer told: the notice keeps the lost paths that
  // `pattern` does not cover, and goes when none is left.
  void forgetLostSubscriptions(SubscriptionGroupId group, const std::string& pattern);
  // Whether the data server itself is gone (its orchestrator's connection ended), not only kernels of it.
  bool serverGone() const;
  // The loss as the group's poll tells it: the connection-reset text (or why the kernel's stream could not be
  // read), then the subscriptions it ended.
  std::exception_ptr lossFailure(SubscriptionGroupId group) const;
  // The values a kernel sent before it was lost are handed out first: the group's next queued event, or, once
  // none is left, the failure `loss` makes (the group's loss notice then told).
  ExceptionOr<std::optional<VxEventHolder>> queuedBeforeLoss(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                             const std::function<std::exception_ptr()>& loss);

  std::unique_ptr<SubscriptionGroupManager> groups_;
  std::unique_ptr<BrokerConnectionManager> manager_;
  kj::Canceler canceler_;
  // Loop thread only: the orchestrator's connection or session ended (noteOrchestratorLoss), or the probe finds its
  // socket ended before the loop read it. The server itself is gone then: a loss tells connect(), not the next call.
  bool orchestratorLost_ = false;
  std::function<bool()> orchestratorSocketEnded_;
  // Loop thread only: why the last lost kernel's stream ended, when it could not be read; the first sentence of
  // the loss a poll tells, in place of the lost connection's, until it is told.
  std::string unreadableLoss_;
  // Loop thread only. The kernels that took subscriptions, by address: compared with the stored kernels only
  // in the turn that follows a loss, before a connection could be made anew in a freed one's place.
  struct Subscriber {
    const AsyncClientConnection* kernel;
    SubscriptionGroupId group;
    std::vector<std::string> paths;
  };
  std::vector<Subscriber> subscribers_;
  // The groups whose poll is still to tell a loss, with the paths of the subscriptions that went with it.
  std::map<SubscriptionGroupId, std::vector<std::string>> lossToTell_;
  // Loop thread only. The kernels whose last answer said that their session is gone, by address (forgotten
  // when the kernel is lost).
  std::set<const AsyncClientConnection*> disconnectedKernels_;
  kj_asio::KjSignal kernelLost_;
  kj::Maybe<kj::Promise<void>> lossWatch_;
  kj::Maybe<kj::Promise<void>> orchestratorWatch_;
};

// The device serials named in the value of /vx/devices/connected (runs of word characters); words that are
// no serial are logged and skipped.
std::vector<DeviceSerial> devicesFromByteArray(const std::vector<uint8_t>& bytes);

}  // namespace oxmira
