#include "io/protocol/session/capnp/client/subscription_manager.h"

#include <kj/array.h>

#include <map>
#include <utility>

#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/async_capnp_connection.h"
#include "io/protocol/session/capnp/client/session_continuations.h"
#include "logging/severity.h"
#include "utils/kj/collapse.h"
#include "utils/kj/destructor_catcher.h"
#include "utils/kj/task_sets.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira {

namespace subscription_manager_detail {

using Paths = std::vector<std::string>;

// The leaves a path matches: recursive, absolute, leaves only.
constexpr uint32_t kLeavesFlags = 1 | 2 | 4;
// ... of them, those subscribed by the listing's subscriber.
constexpr uint32_t kSubscribedLeavesFlags = kLeavesFlags | 32;
constexpr const char* kUnknownTask = "an unknown task";

}  // namespace subscription_manager_detail

namespace detail {

using subscription_manager_detail::Paths;

class SubscriptionManagerImpl : public std::enable_shared_from_this<SubscriptionManagerImpl> {
 public:
  using Sinks = SubscriptionManager::AnnotatedValueSinkManager;

  SubscriptionManagerImpl(AsyncCapnpConnection& connection, Sinks& sinks, kj::SourceLocation location)
      : connection_(connection), sinks_(sinks), tasks_(location) {}

  AsyncCapnpConnection& connection() { return connection_; }

  // Every path at once; the first failure in list order is the result, the others are logged.
  kj_asio::Hopefully<void> subscribe(SubscriptionGroupId group, const Paths& paths) {
    auto promises = kj::heapArrayBuilder<kj::Promise<ExceptionOr<void>>>(paths.size());
    for (const auto& path : paths) {
      promises.add(subscribeToPath(group, path).release());
    }
    return kj_asio::joinPromises(promises.finish());
  }

  // Throws the sink manager's exception for an unknown group, before anything is sent.
  kj_asio::Hopefully<void> subscribeToPath(SubscriptionGroupId group, const std::string& path) {
    Key key{group, path};
    if (subscriptions_.contains(key)) {
      return ok();
    }
    auto& sink = sinks_.getSink(group);
    return connection_.subscribe(group, path, sink)
        .then([self = weak_from_this(), key = std::move(key)](SubscriptionLifetime&& lifetime) mutable {
          auto impl = self.lock();
          if (!impl) {
            return session_detail::sessionClosed();
          }
          // When a subscribe of the same leaf that was in flight beside this one got in first, it stays; this
          // lifetime ends here and detaches its streaming server.
          impl->subscriptions_.try_emplace(std::move(key), std::move(lifetime));
          return ok();
        });
  }

  // The paths whose subscriptions in the group were ended, in the given order; the kernel is told of them
  // without waiting for its answer.
  Paths unsubscribe(SubscriptionGroupId group, const Paths& paths) {
    Paths ended;
    for (const auto& path : paths) {
      if (unsubscribeFromPath(group, path)) {
        ended.push_back(path);
      }
    }
    if (!ended.empty()) {
      tellKernel(group, ended);
    }
    return ended;
  }

  // The subscription's streaming server takes nothing from now on, and what it queued and no poll took goes:
  // the kernel's values that were under way are no later subscription's of the leaf.
  bool unsubscribeFromPath(SubscriptionGroupId group, const std::string& path) {
    if (subscriptions_.erase(Key{group, path}) == 0) {
      return false;
    }
    try {
      sinks_.getSink(group).dropQueued(path);
    } catch (const Exception&) {
      // A group deleted meanwhile has no queue left to hold the values.
    }
    return true;
  }

  void deleteSubscriptionGroup(SubscriptionGroupId group) {
    auto first = subscriptions_.lower_bound(Key{group, std::string()});
    auto last = first;
    while (last != subscriptions_.end() && last->first.first == group) {
      ++last;
    }
    subscriptions_.erase(first, last);
    // Also for a group without entries: the kernel may still know the subscriber.
    tellKernel(group, {});
  }

 private:
  using Key = std::pair<SubscriptionGroupId, std::string>;

  void tellKernel(SubscriptionGroupId group, const Paths& paths) {
    tasks_->fireAndForget(connection_.unsubscribe(group, paths), subscription_manager_detail::kUnknownTask,
                          logging::Severity::debug);
  }

  AsyncCapnpConnection& connection_;
  Sinks& sinks_;
  std::map<Key, SubscriptionLifetime> subscriptions_;
  // Destroyed before the table: pending unsubscribe requests are cancelled, then the subscriptions end.
  utils::DestructorCatcher<kj_asio::LoggingTaskSet> tasks_;
};

}  // namespace detail

namespace subscription_manager_detail {

using Impl = detail::SubscriptionManagerImpl;

// A listing that names no leaf leaves nothing to subscribe: the path is not found.
auto checkNonEmptyListNodes(const NodePath& path) {
  return [path = path.string()](Paths&& leaves) {
    if (leaves.empty()) {
      throw ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path));
    }
    return std::move(leaves);
  };
}

// Keeps the subscribed leaves the kernel listed in `subscribed`. Nothing subscribed under the path is fine
// for a wildcard or for a path that exists; otherwise the path is not found.
auto unsubscribedPathExists(const NodePath& path, std::weak_ptr<Impl> self,
                            std::shared_ptr<Paths> subscribed) {
  return [path = path.string(), self = std::move(self),
          subscribed = std::move(subscribed)](Paths&& listed) -> kj_asio::Hopefully<void> {
    *subscribed = std::move(listed);
    if (!subscribed->empty() || isWildcardPath(path)) {
      return ok();
    }
    auto impl = self.lock();
    if (!impl) {
      return session_detail::sessionClosed();
    }
    return impl->connection().listNodes(path, kLeavesFlags).then([path](Paths&& leaves) {
      if (leaves.empty()) {
        throw ApiNotFoundException::defaultMessage(TypedValue<std::string, PathTag>(path));
      }
    });
  };
}

}  // namespace subscription_manager_detail

SubscriptionManager::SubscriptionManager(AsyncCapnpConnection& connection, AnnotatedValueSinkManager& sinks,
                                         kj::SourceLocation location)
    : connection_(connection),
      impl_(std::make_shared<detail::SubscriptionManagerImpl>(connection, sinks, location)) {}

SubscriptionManager::~SubscriptionManager() = default;

kj_asio::Hopefully<void> SubscriptionManager::subscribe(SubscriptionGroupId group, const NodePath& path) {
  using namespace subscription_manager_detail;
  return connection_.listNodes(path.string(), kLeavesFlags)
      .then(checkNonEmptyListNodes(path))
      .then([self = std::weak_ptr<Impl>(impl_), group](Paths&& leaves) -> kj_asio::Hopefully<void> {
        auto impl = self.lock();
        if (!impl) {
          return session_detail::sessionClosed();
        }
        return impl->subscribe(group, leaves);
      });
}

kj_asio::Hopefully<std::vector<std::string>> SubscriptionManager::unsubscribe(SubscriptionGroupId group,
                                                                              const NodePath& path) {
  using namespace subscription_manager_detail;
  auto subscribed = std::make_shared<Paths>();
  // The kernel reports what the group's own subscriber holds: another group's subscriptions of the same leaf
  // are none of this call's business.
  return connection_.listNodes(path.string(), kSubscribedLeavesFlags, group)
      .then(unsubscribedPathExists(path, impl_, subscribed))
      .then([self = std::weak_ptr<Impl>(impl_), group, subscribed]() -> ExceptionOr<Paths> {
        auto impl = self.lock();
        if (!impl) {
          return ExceptionOr<Paths>(session_detail::sessionClosed());
        }
        return ExceptionOr<Paths>(impl->unsubscribe(group, *subscribed));
      });
}

kj_asio::Hopefully<void> SubscriptionManager::deleteSubscriptionGroup(SubscriptionGroupId group) {
  impl_->deleteSubscriptionGroup(group);
  return ok();
}

}  // namespace oxmira
