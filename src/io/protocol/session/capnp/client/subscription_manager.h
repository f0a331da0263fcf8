#pragma once
// The subscriptions of one kernel session, per subscription group and leaf path.
//
// A subscribe names a node path, which may hold wildcards: the manager lists the leaves it matches on the
// kernel and sends one `Session.subscribe` per leaf, all in flight together, each with a streaming server
// that pushes into the group's sink. What is subscribed is kept as one `SubscriptionLifetime` per (group,
// leaf); ending a subscription (unsubscribe, deleting its group, destroying the manager) destroys that
// lifetime, which detaches the leaf's streaming server so that the kernel's next `sendValues` fails. The
// same leaf may be subscribed in several groups: each group is a subscriber of its own to the kernel.
//
// Failures travel as values. A subscribe of several leaves reports the first failure in listing order (the
// others are logged) and keeps the leaves that succeeded. Unsubscribe and group deletion change the table at
// once and send `Session.unsubscribe` without waiting for it; its failure is only logged.
//
// The connection creates one manager per RPC session and destroys it with the session; work still under way
// then settles with ApiConnectionException. Event-loop thread only.

#include <kj/source-location.h>

#include <memory>
#include <string>
#include <vector>

#include "io/protocol/capnp/common/value.capnp.h"
#include "io/protocol/session/client-async/sink.h"
#include "io/protocol/session/client/fwd.h"
#include "utils/kj/hopefully.h"
#include "utils/path/fwd.h"

namespace oxmira {

class AsyncCapnpConnection;

namespace detail {
class SubscriptionManagerImpl;
}  // namespace detail

class SubscriptionManager {
 public:
  using AnnotatedValueSinkManager = SinkManager<oxmira_capnp::AnnotatedValue::Reader>;

  // `location` labels the task set that carries the unsubscribe requests nobody waits for.
  SubscriptionManager(AsyncCapnpConnection& connection, AnnotatedValueSinkManager& sinks,
                      kj::SourceLocation location = {});
  SubscriptionManager(const SubscriptionManager&) = delete;
  SubscriptionManager& operator=(const SubscriptionManager&) = delete;
  // Cancels the pending unsubscribe requests, then ends every subscription without telling the kernel.
  ~SubscriptionManager();

  // Subscribes every leaf the path matches in the group; ApiNotFoundException when it matches none, the sink
  // manager's exception for an unknown group. A leaf already subscribed in the group stays as it is.
  kj_asio::Hopefully<void> subscribe(SubscriptionGroupId group, const NodePath& path);
  // Ends the group's subscriptions of the leaves under the path that the kernel reports subscribed by the
  // group, and yields them in the kernel's order. A path without wildcards that matches no node at all fails
  // with ApiNotFoundException.
  kj_asio::Hopefully<std::vector<std::string>> unsubscribe(SubscriptionGroupId group, const NodePath& path);
  // Ends every subscription of the group and tells the kernel so; always an immediate success.
  kj_asio::Hopefully<void> deleteSubscriptionGroup(SubscriptionGroupId group);

 private:
  AsyncCapnpConnection& connection_;
  // Shared with nobody; continuations hold it weakly, so one that runs after the manager is gone fails
  // instead of touching it.
  std::shared_ptr<detail::SubscriptionManagerImpl> impl_;
};

}  // namespace oxmira
