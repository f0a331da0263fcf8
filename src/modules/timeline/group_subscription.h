#pragma once
// A node path (a wildcard path too) that the timeline module watches on its own session, in a subscription
// group of its own, so that polling it never takes events meant for others. The group is made on the first
// subscription; unsubscribing forgets it (the session keeps it), and the next subscription makes a new one.

#include <chrono>
#include <optional>
#include <string>

#include "io/protocol/session/client/fwd.h"
#include "utils/typed_value.h"

namespace oxmira {

class ClientSession;
class ModuleSession;
class VxEventHolder;

// The client session behind a module session; VXInternalException "The timeline module needs a client
// session." where there is none.
ClientSession& clientSessionOf(ModuleSession& session);

class GroupSubscription {
 public:
  explicit GroupSubscription(ModuleSession& session) : session_(session) {}

  // The path watched from the next subscription on; empty: none.
  void setPath(std::string path) { path_ = std::move(path); }
  const std::string& path() const { return path_; }
  bool subscribed() const { return group_.has_value(); }

  // Nothing without a path.
  void subscribe();
  // Nothing without a path; a failure is logged at debug and otherwise ignored.
  void unsubscribe();
  // One event of the group within `timeout`; none without a subscription.
  std::optional<VxEventHolder> poll(std::chrono::milliseconds timeout);

 private:
  ModuleSession& session_;
  std::string path_;
  std::optional<SubscriptionGroupId> group_;
};

}  // namespace oxmira
