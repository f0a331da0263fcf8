// Subscriptions, asking for values as poll data, the single-event poll and the free poll functions.

#include <boost/algorithm/string/case_conv.hpp>

#include <algorithm>

#include "errors/exception.h"
#include "io/protocol/session/client/client_connection.h"
#include "io/protocol/session/client/path_refusal.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/vx_node_none.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "session/client_session_record.h"
#include "session/timestamp_manager.h"
#include "session/vx_node_postprocessor.h"
#include "threading/interruption.h"
#include "utils/path/node_path.h"
#include "utils/path/path_patterns.h"

namespace oxmira {

namespace {

const SubscriptionGroupId defaultPollGroup{1};

}  // namespace

SubscriptionGroupId ClientSession::createSubscriptionGroup() {
  return conn().createSubscriptionGroup();
}

void ClientSession::deleteSubscriptionGroup(SubscriptionGroupId group) {
  conn().deleteSubscriptionGroup(group);
}

void ClientSession::subscribe(const NodePath& path) {
  subscribe(defaultPollGroup, path);
}

void ClientSession::subscribe(SubscriptionGroupId group, const NodePath& path) {
  record<SubscribeInfo>(path.string());
  // A subscription of no node at all ("" or "/"): refused on every protocol with the same words.
  if (tokenizePath(path.string()).empty()) {
    throwPathWithoutNode(path.string(), "subscribe");
  }
  conn().subscribe(group, path);
}

void ClientSession::unsubscribe(const NodePath& path) {
  unsubscribe(defaultPollGroup, path);
}

void ClientSession::unsubscribe(SubscriptionGroupId group, const NodePath& path) {
  record<UnsubscribeInfo>(path.string());
  auto paths = conn().unsubscribe(group, path);
  for (auto& unsubscribed : paths) {
    boost::algorithm::to_lower(unsubscribed);
  }
  commandProcessor_->releasePollBuffers(paths);
  // An event set aside by a look past the one before it belongs to the ended subscription too.
  if (group == defaultPollGroup) {
    std::erase_if(deferredEvents_, [this, &paths](const VxEventHolder& event) {
      const bool ended = std::find(paths.begin(), paths.end(), event.getPathLower()) != paths.end();
      if (ended) deferredEventBytes_ -= event.payloadSize();
      return ended;
    });
  }
}

void ClientSession::trackedAsyncSubscribe(const NodePath& path, bool subscribe) {
  const uint32_t tag = nextAutoAsyncTag();
  if (conn().asyncSubscribe(path, subscribe, tag)) {
    asyncRequests_.addRequest(timeTracker_, subscribe ? kAsyncSubscribe : kAsyncUnsubscribe, path.string(), tag);
  }
}

void ClientSession::asyncSubscribe(const NodePath& path) {
  record<SubscribeInfo>(path.string());
  trackedAsyncSubscribe(path, true);
}

bool ClientSession::asyncSubscribe(const NodePath& path, uint32_t tag) {
  record<SubscribeInfo>(path.string());
  return conn().asyncSubscribe(path, true, tag);
}

void ClientSession::asyncUnsubscribe(const NodePath& path) {
  record<UnsubscribeInfo>(path.string());
  trackedAsyncSubscribe(path, false);
}

bool ClientSession::asyncUnsubscribe(const NodePath& path, uint32_t tag) {
  record<UnsubscribeInfo>(path.string());
  return conn().asyncSubscribe(path, false, tag);
}

void ClientSession::getAsEvent(const NodePath& path, SubscriptionGroupId group) {
  record<GetAsEventInfo>(path.string());
  conn().getValueAsPollData(path, group);
}

void ClientSession::asyncGetAsEvent(const NodePath& path, SubscriptionGroupId group) {
  record<GetAsEventInfo>(path.string());
  const uint32_t tag = nextAutoAsyncTag();
  if (conn().asyncGetValueAsPollData(path, tag, group)) {
    asyncRequests_.addRequest(timeTracker_, kAsyncGetAsEvent, path.string(), tag);
  }
}

bool ClientSession::asyncGetAsEvent(const NodePath& path, uint32_t tag, SubscriptionGroupId group) {
  record<GetAsEventInfo>(path.string());
  return conn().asyncGetValueAsPollData(path, tag, group);
}

std::shared_ptr<VxNode> ClientSession::pollEvent(std::chrono::milliseconds timeout) {
  record<PollEventInfo>(timeout.count());
  auto event = pollData(defaultPollGroup, *eventAllocator_, timeout);
  if (!event) {
    return std::make_shared<VxNodeNone>(false);
  }
  auto made = makeNodeFromEvent(*event, PollFlags::DEFAULT, 1);
  made.second->appendData(event->rawEvent());
  const bool endsStream = appendEventsWaitingBehind(*made.second, *event);
  stealTimestamp(made);
  postprocessor_->postprocess(*made.second);
  // The last values before a loss show the stream's end, as a recording poll shows it.
  if (endsStream) {
    markStreamEnd(*made.second);
  }
  return made.second;
}

namespace {

// Value types whose events are pieces of one stream of samples: the events of one path in a row add up to its
// samples in order.
bool isSampleStream(uint16_t valueType) {
  switch (valueType) {
    case VX_VALUE_TYPE_DEMOD_SAMPLE:
    case VX_VALUE_TYPE_AUXIN_SAMPLE:
    case VX_VALUE_TYPE_DIO_SAMPLE:
    case VX_VALUE_TYPE_CNT_SAMPLE:
    case VX_VALUE_TYPE_TRIG_SAMPLE:
    case VX_VALUE_TYPE_IMPEDANCE_SAMPLE:
    case VX_VALUE_TYPE_DEMOD_VECTOR:
    case VX_VALUE_TYPE_PID_VECTOR:
    case VX_VALUE_TYPE_BOXCAR_VECTOR:
      return true;
    default:
      return false;
  }
}

bool continuesStream(const VxEventHolder& next, const VxEventHolder& first) {
  return next.valueType() == first.valueType() && next.getPathLower() == first.getPathLower();
}

}  // namespace

bool ClientSession::appendEventsWaitingBehind(VxNode& node, const VxEventHolder& first) {
  using Clock = std::chrono::steady_clock;
  const bool samples = isSampleStream(first.valueType());
  const Clock::time_point until = Clock::now() + threading::kInterruptionSlice;
  while (true) {
    std::optional<VxEventHolder> next;
    if (!deferredEvents_.empty()) {
      // Set aside by a look past an event: it comes next.
      if (!samples || !continuesStream(deferredEvents_.front(), first) || Clock::now() >= until) {
        return false;
      }
      next = takeDeferredEvent(defaultPollGroup);
    } else if (deferredConnectionLoss_) {
      return false;
    } else {
      try {
        next = conn().poll(defaultPollGroup, *eventAllocator_, std::chrono::milliseconds(0));
      } catch (const Exception& failure) {
        deferConnectionLoss(std::current_exception());
        return isConnectionLoss(failure);
      }
      if (!next) {
        return false;
      }
      if (!samples || !continuesStream(*next, first) || Clock::now() >= until) {
        deferEvent(std::move(*next));
        return false;
      }
    }
    node.appendData(next->rawEvent());
  }
}

std::pair<std::string, std::shared_ptr<VxNode>> ClientSession::makeNodeFromEvent(VxEventHolder& event,
                                                                                  PollFlags flags,
                                                                                  size_t chunkCount) {
  std::string path = event.getPathLower();
  std::shared_ptr<VxNode> node = CoreNodeFactory::makeNode(event.valueType(), apiLevel_);
  if (isBranch(path, isPid) || isBranch(path, isBoxcar)) {
    node->setEquiSampled(true);
  }
  node->resize(chunkCount);
  node->setName(path);
  node->setTimeBase(timeBaseOfPolled(path));
  node->setPollFlags(flags);
  return {std::move(path), std::move(node)};
}

void ClientSession::stealTimestamp(const std::pair<std::string, std::shared_ptr<VxNode>>& node) {
  if (!node.second->hasTimestamp()) {
    node.second->updateTimestamp(timestampManager_->currentTimestampForPath(NodePath(node.first)));
    return;
  }
  if (const auto* demod = dynamic_cast<const VxData<CoreDemodSample>*>(node.second.get())) {
    timestampManager_->storeCurrentTimestamp(NodePath(node.first), demod->latestTimestamp());
  }
}

CoreNodeTree poll(ClientSession& session, SubscriptionGroupId group, Seconds recordingTime,
                  std::chrono::milliseconds timeout, PollFlags flags) {
  if (recordingTime < Seconds(0)) {
    throwWithLocation(Exception("Recording time must be positive."));
  }
  // What an earlier poll received before its own client ended it comes first, as what came before a lost
  // connection does.
  if (auto ended = session.takeEndedPoll(group)) {
    return std::move(*ended);
  }
  CoreNodeTree tree;
  const auto withoutEmptyNodes = [&tree] {
    for (auto node = tree.begin(); node != tree.end();) {
      node = node->second->emptyChunks() ? tree.erase(node) : std::next(node);
    }
  };
  PollAndAppend command(group, recordingTime, timeout, tree, flags);
  try {
    session.execute(command);
  } catch (const Exception& exception) {
    withoutEmptyNodes();
    if (isConnectionLoss(exception) && !tree.empty()) {
      session.holdEndedPoll(group, std::move(tree));
    }
    throw;
  }
  withoutEmptyNodes();
  return tree;
}

CoreNodeTree poll(ClientSession& session, Seconds recordingTime, std::chrono::milliseconds timeout,
                  PollFlags flags) {
  return poll(session, defaultPollGroup, recordingTime, timeout, flags);
}

void pollAndAppend(ClientSession& session, SubscriptionGroupId group, Seconds recordingTime,
                   std::chrono::milliseconds timeout, CoreNodeTree& tree, PollFlags flags) {
  PollAndAppend command(group, recordingTime, timeout, tree, flags);
  session.execute(command);
}

void pollAndAppend(ClientSession& session, Seconds recordingTime, std::chrono::milliseconds timeout,
                   CoreNodeTree& tree, PollFlags flags) {
  pollAndAppend(session, defaultPollGroup, recordingTime, timeout, tree, flags);
}

}  // namespace oxmira
