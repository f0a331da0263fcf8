// Reading the current values of several nodes: served by the server's own get, or collected from poll data.

#include <algorithm>
#include <set>

#include <boost/algorithm/string/case_conv.hpp>

#include "api/common/event_view.h"
#include "api/common/lazy_node_event.h"
#include "nodes/common/instances/core_vector_data.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/user_call.h"
#include "logging/log_record.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_factory.h"
#include "session/client_session.h"
#include "session/client_session_record.h"
#include "session/timestamp_manager.h"
#include "session/vx_node_postprocessor.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira {

namespace {

const SubscriptionGroupId getGroup{1};

// Nodes the oldest family's server lists but never answers as poll data.
bool isUnanswerableOnNx4(const std::string& path) {
  static const char* const texts[] = {"scopes/0/wave", "status/echowrite", "cpus/0/output", "/vx/trees",
                                      "/vx/mds/groups/0/keepalive"};
  return std::any_of(std::begin(texts), std::end(texts),
                     [&](const char* text) { return path.find(text) != std::string::npos; });
}

}  // namespace

// The working state of one get over poll.
struct ClientSession::OverPollState {
  AsyncRequestsContainer requests;
  std::set<std::string> pending;
  std::map<std::string, std::unique_ptr<VxNode>> nodes;
};

ClientSession::Nodes ClientSession::getNodes(const NodePaths& paths, uint32_t flags) {
  record<GetInfo>(paths.string(), flags);
  // The user's get, which the connection's getNodes serves.
  const UserCall named("get", "getNodes");
  if (conn().hasNewGetSupport()) {
    return getNodesDefault(paths, flags);
  }
  if (conn().isNx4Server()) {
    flags &= VX_LIST_NODES_SETTINGSONLY;
  }
  return getNodesOverPoll(paths, std::chrono::milliseconds(60000), std::chrono::milliseconds(10000), flags);
}

ClientSession::Nodes ClientSession::getNodesDefault(const NodePaths& paths, uint32_t flags) {
  Nodes nodes;
  std::string lastPath;
  for (auto& lazy : conn().getNodes(paths, flags)) {
    do {
      VxEventHolder event = lazy->populate(*eventAllocator_);
      std::string path = event.getPathLower();
      if (nodes.empty() || path != lastPath) {
        auto node = CoreNodeFactory::makeNode(event.valueType(), apiLevel_);
        node->setName(path);
        node->setTimeBase(getTimeBase(path));
        nodes.push_back(std::move(node));
        lastPath = std::move(path);
      }
      nodes.back()->appendData(event.rawEvent());
    } while (lazy->hasMoreData());
  }
  for (auto& node : nodes) {
    if (!node->hasTimestamp()) {
      node->updateTimestamp(timestampManager_->currentTimestampForPath(NodePath(node->name())));
    }
    postprocessor_->postprocess(*node);
  }
  return nodes;
}

ClientSession::Nodes ClientSession::getNodesOverPoll(const NodePaths& paths, std::chrono::milliseconds overall,
                                                     std::chrono::milliseconds idle, uint32_t flags) {
  flags |= VX_LIST_NODES_RECURSIVE | VX_LIST_NODES_ABSOLUTE | VX_LIST_NODES_LEAVESONLY;
  std::vector<std::string> leaves;
  for (const auto& single : splitPaths(paths.string())) {
    for (auto& leaf : conn().listNodes(NodePaths(single), flags)) {
      leaves.push_back(boost::algorithm::to_lower_copy(leaf));
    }
  }
  if (conn().isNx4Server()) {
    leaves.erase(std::remove_if(leaves.begin(), leaves.end(), isUnanswerableOnNx4), leaves.end());
  }

  // The polls of this call go to the connection directly: events set aside for the session's next poll must
  // not come back here.
  OverPollState state;
  for (size_t i = 0; i < leaves.size(); ++i) {
    const uint32_t tag = nextAutoAsyncTag();
    if (conn().asyncGetValueAsPollData(NodePath(leaves[i]), tag, getGroup)) {
      state.requests.addRequest(timeTracker_, kAsyncGetAsEvent, leaves[i], tag);
    }
    state.pending.insert(leaves[i]);
    // From the eleventh request on, replies are taken in between so that they do not pile up.
    if (i >= 10) {
      if (auto event = conn().poll(getGroup, *eventAllocator_, std::chrono::milliseconds(0))) {
        handleOverPollEvent(std::move(*event), state);
      }
    }
  }

  auto tracker = TimeTracker::makeShared();
  IntervalTimer overallTimer = tracker->startIntervalTimer(overall, 0);
  IntervalTimer idleTimer = tracker->startIntervalTimer(idle, 0);
  overallTimer.updateExpiryPoint();
  idleTimer.updateExpiryPoint();
  while (!state.requests.empty() || !state.pending.empty()) {
    if (overallTimer.expired() || idleTimer.expired()) {
      if (!state.pending.empty()) {
        logging::detail::LogRecord warning(logging::Severity::warning);
        warning << "Unable to get node(s):";
        for (const auto& path : state.pending) {
          warning << "\n" << path;
        }
      }
      break;
    }
    if (auto event = conn().poll(getGroup, *eventAllocator_, std::chrono::milliseconds(100))) {
      idleTimer.updateExpiryPoint();
      handleOverPollEvent(std::move(*event), state);
    }
    tracker->updateTime();
  }

  Nodes result;
  for (const auto& leaf : leaves) {
    if (auto found = state.nodes.find(leaf); found != state.nodes.end() && found->second) {
      result.push_back(std::move(found->second));
    }
  }
  for (auto& node : result) {
    postprocessor_->postprocess(*node);
  }
  return result;
}

void ClientSession::handleOverPollEvent(VxEventHolder event, OverPollState& state) {
  if (event.valueType() == VX_VALUE_TYPE_ASYNC_REPLY) {
    const auto replies = VxEventView<const VXAsyncReply>::createView(event.rawEvent());
    const bool ours = std::any_of(replies.begin(), replies.end(), [&](const VXAsyncReply& reply) {
      return state.requests.getByTag(reply.tag).tag != 0;
    });
    // Replies to the session's own asynchronous requests stay for its next poll.
    if (!ours) {
      deferEvent(std::move(event));
      return;
    }
    for (const VXAsyncReply& reply : replies) {
      const SettledReply settled = settleAsyncReply(state.requests, reply, event.path(), "Get: ");
      if (settled.failed) {
        state.pending.erase(settled.path);
      }
    }
    return;
  }
  if (state.pending.count(event.getPathLower()) == 0) {
    // Streamed data of other paths is not ours to consume: it stays for the next poll of the group.
    deferEvent(std::move(event));
    return;
  }
  makeAndPlaceNode(event, state);
}

void ClientSession::makeAndPlaceNode(VxEventHolder& event, OverPollState& state) {
  const std::string path = event.getPathLower();
  const bool isVector = event.valueType() == VX_VALUE_TYPE_VECTOR_DATA;
  auto& slot = state.nodes[path];
  std::unique_ptr<VxNode> node;
  if (isVector && slot) {
    // A vector can arrive in several events: they go into the one node.
    node = std::move(slot);
  } else {
    node = CoreNodeFactory::makeNode(event.valueType(), apiLevel_);
    node->resize(1);
    node->setName(path);
    node->setTimeBase(getTimeBase(path));
  }
  node->appendData(event.rawEvent());
  if (!node->hasTimestamp()) {
    node->updateTimestamp(timestampManager_->currentTimestampForPath(NodePath(path)));
  }
  bool complete = true;
  if (isVector) {
    const auto& vector = dynamic_cast<const VxData<CoreVectorData>&>(*node);
    if (vector.empty()) {
      throwLastDataChunkNotFound();
    }
    complete = !vector.lastDataChunk().empty();
  }
  if (complete) {
    state.pending.erase(path);
  }
  slot = std::move(node);
}

}  // namespace oxmira
