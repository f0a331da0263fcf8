/*
 * Manages one path in its own subscription group, from subscribing through polling to
 * unsubscribing. `group_` carries the state: while it is empty, `poll` returns nothing.
 */
#include "modules/timeline/group_subscription.h"

#include "api/common/event_allocator.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_session.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"

namespace oxmira {

ClientSession& clientSessionOf(ModuleSession& session) {
  ClientSession* client = session.clientSession();
  if (client == nullptr) {
    throwWithLocation(VXInternalException("The timeline module needs a client session."));
  }
  return *client;
}

void GroupSubscription::subscribe() {
  if (path_.empty()) {
    return;
  }
  ClientSession& client = clientSessionOf(session_);
  // A repeated call reuses the group instead of making a second one.
  if (!group_) {
    group_ = client.createSubscriptionGroup();
  }
  client.subscribe(*group_, NodePath(path_));
}

void GroupSubscription::unsubscribe() {
  if (path_.empty()) {
    return;
  }
  if (group_) {
    try {
      // Names the current `path_`, so unsubscribe before `setPath` changes it.
      clientSessionOf(session_).unsubscribe(*group_, NodePath(path_));
    } catch (const std::exception& error) {
      logging::detail::LogRecord(logging::Severity::debug)
          << "Unsubscribing " << path_ << " failed: " << error.what();
    }
  }
  // Runs after a failure too, so polling ends either way.
  group_.reset();
}

std::optional<VxEventHolder> GroupSubscription::poll(std::chrono::milliseconds timeout) {
  if (!group_) {
    return std::nullopt;
  }
  return clientSessionOf(session_).pollData(*group_, timeout);
}

}  // namespace oxmira
