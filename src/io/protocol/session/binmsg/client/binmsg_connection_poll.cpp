// Subscriptions and polling over the binary-message connection.

#include <chrono>
#include <exception>
#include <optional>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/session/binmsg/client/api_deserializer.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/binmsg/client/reply_status.h"
#include "io/protocol/session/binmsg/client/scope_frames_tracker.h"
#include "io/protocol/session/binmsg/client/unique_session_raw_sequence.h"
#include "io/protocol/session/binmsg/server/io_session_raw.h"
#include "io/protocol/session/client/execution_flow.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/typed_value.h"

namespace oxmira {

using session_protocol::MessageReference;
using session_protocol::MessageType;

namespace {
// The running number of the newest frame received; none while the queue is empty.
std::optional<uint64_t> newestSerial(const SessionRawSequenceQueue& queue) {
  return queue.empty() ? std::nullopt : std::optional<uint64_t>(queue.back().serial);
}

// Recursive, absolute, leaves only, subscribed only.
constexpr uint32_t subscribedLeavesFlags = 39;
// Recursive, absolute, leaves only.
constexpr uint32_t leavesFlags = 7;
constexpr uint64_t defaultSubscriptionGroup = 1;
}  // namespace

void BinmsgConnection::ensureDefaultSubscriptionGroup(SubscriptionGroupId group) const {
  if (group.value() != defaultSubscriptionGroup) {
    throwWithLocation(VXAPIException("The current connection does not support subscription groups.",
                                     make_error_code(VX_ERROR_NOT_SUPPORTED)));
  }
}

SubscriptionGroupId BinmsgConnection::createSubscriptionGroup() {
  ensureDefaultSubscriptionGroup(SubscriptionGroupId(0));
  return SubscriptionGroupId(defaultSubscriptionGroup);
}

void BinmsgConnection::deleteSubscriptionGroup(SubscriptionGroupId /*group*/) {}

void BinmsgConnection::noteSubscription() {
  if (firstSubscribe_) {
    firstSubscribe_ = false;
    noPollTimer_.restart();
  }
}

void BinmsgConnection::doSubscribe(const NodePath& path, bool subscribe) {
  checkConnected();
  appendStringToMessage(path.string());
  const MessageReference reference =
      sendRequest(subscribe ? MessageType::subscribeRequest : MessageType::unsubscribeRequest);
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  checkReplyType(*reply, subscribe ? MessageType::subscribeReply : MessageType::unsubscribeReply, path);
  if (subscribe) {
    noteSubscription();
  }
}

void BinmsgConnection::subscribe(SubscriptionGroupId group, const NodePath& path) {
  const CurrentCall current = enterCall("subscribe", path.string());
  ensureDefaultSubscriptionGroup(group);
  doSubscribe(path, true);
}

std::vector<std::string> BinmsgConnection::unsubscribe(SubscriptionGroupId group, const NodePath& path) {
  const CurrentCall current = enterCall("unsubscribe", path.string());
  ensureDefaultSubscriptionGroup(group);
  std::vector<std::string> subscribed = listNodes(NodePaths(path), subscribedLeavesFlags);
  // A path that names no node is refused, as a subscribe of it is: a server answers the unsubscribe of a
  // misspelt path as done. One that names nodes none of which is subscribed, or a pattern, is no error.
  if (subscribed.empty() && !isWildcardPath(path.string()) && listNodes(NodePaths(path), leavesFlags).empty()) {
    throwWithLocation(ApiNotFoundException::defaultMessage(path));
  }
  doSubscribe(path, false);
  return subscribed;
}

bool BinmsgConnection::asyncSubscribe(const NodePath& path, bool subscribe, uint32_t tag) {
  const CurrentCall current = enterCall("asyncSubscribe", path.string());
  if (nx4Server_) {
    doSubscribe(path, subscribe);
    return false;
  }
  appendStringToMessage(path.string());
  appendToMessage(tag);
  socket().write(subscribe ? MessageType::asyncSubscribeRequest : MessageType::asyncUnsubscribeRequest, 0);
  socket().flush();
  if (subscribe) {
    noteSubscription();
  }
  return true;
}

void BinmsgConnection::getValueAsPollData(const NodePath& path, SubscriptionGroupId group) {
  const CurrentCall current = enterCall("getValueAsPollData", path.string());
  ensureDefaultSubscriptionGroup(group);
  appendStringToMessage(path.string());
  const MessageReference reference = sendRequest(MessageType::getValueAsPollDataRequest);
  noPollTimer_.restart();
  const UniqueSessionRawSequence reply = pollAndWaitForMsgRef(reference, timeouts_.reply);
  checkReplyType(*reply, MessageType::commandStatus);
  if (reply->length < 4) {
    reportCorruptedData();
  }
  handleCommandStatus(*reply, path);
}

bool BinmsgConnection::asyncGetValueAsPollData(const NodePath& path, uint32_t tag, SubscriptionGroupId group) {
  const CurrentCall current = enterCall("asyncGetValueAsPollData", path.string());
  if (nx4Server_) {
    getValueAsPollData(path, group);
    return false;
  }
  ensureDefaultSubscriptionGroup(group);
  appendStringToMessage(path.string());
  appendToMessage(tag);
  socket().write(MessageType::asyncGetValueAsPollDataRequest, 0);
  socket().flush();
  return true;
}

void BinmsgConnection::pauseFor(const ExecutionFlow& flow, std::chrono::milliseconds duration) {
  // On a plain thread the pause waits on the socket: values that arrive end it at once. Any other flow
  // suspends its fiber, so the rest of its event loop runs.
  if (dynamic_cast<const BlockingExecutionFlow*>(&flow) != nullptr) {
    socket().waitForData(duration);
  } else {
    flow.suspendFor(duration);
  }
}

std::optional<VxEventHolder> BinmsgConnection::poll(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                    std::chrono::milliseconds timeout) {
  return pollWithYield(group, allocator, timeout, BlockingExecutionFlow());
}

std::optional<VxEventHolder> BinmsgConnection::pollWithYield(SubscriptionGroupId group, VxEventAllocator& allocator,
                                                             std::chrono::milliseconds timeout,
                                                             const ExecutionFlow& flow) {
  const CurrentCall current = enterCall("poll");
  ensureDefaultSubscriptionGroup(group);
  VxEventHolder holder = allocateNominalSizeEvent(allocator);
  VXEvent& event = holder.mutableRawEvent();
  event.valueType = VX_VALUE_TYPE_NONE;
  event.count = 0;
  constexpr std::chrono::milliseconds pause{1};
  bool firstPass = true;
  TimeTracker::Clock::time_point deadline;
  while (true) {
    timeTracker_->updateTime();
    noPollTimer_.restart();
    if (populateFromSequences(holder)) {
      break;
    }
    // Scope shots are assembled from frames looked at every millisecond. Without them the loop sleeps until
    // frames arrive or the time-out ends: a wake-up per millisecond would cost more than the values do.
    const bool assemblingScopes = !scopeTrackers_.empty();
    if (assemblingScopes && !receivedMessages_.empty()) {
      pauseFor(flow, pause);
    }
    const std::optional<uint64_t> newest = newestSerial(receivedMessages_);
    try {
      pollSocket();
    } catch (const std::exception&) {
      // The end of the stream, or a failed read, comes after the frames received before it: those are handed
      // out first, one per poll, and the failure (which the socket raises again at every harvest) with the
      // poll that finds none left.
      if (populateFromSequences(holder)) {
        break;
      }
      throw;
    }
    const bool arrived = newestSerial(receivedMessages_) != newest;
    bool scopeTimedOut = false;
    for (auto& [path, tracker] : scopeTrackers_) {
      if (tracker->hasTimeoutExpired(event)) {
        scopeTimedOut = true;
        break;
      }
    }
    if (scopeTimedOut) {
      break;
    }
    if (firstPass) {
      deadline = timeTracker_->lastUpdateTime() + timeout;
      firstPass = false;
    } else {
      if (timeTracker_->lastUpdateTime() > deadline) {
        break;
      }
      if (assemblingScopes || dynamic_cast<const BlockingExecutionFlow*>(&flow) == nullptr) {
        pauseFor(flow, pause);
      } else if (!arrived) {
        // Frames just read are looked at first; otherwise the socket is waited for until the deadline (a fast
        // stream's run of bytes a little longer, within it).
        socket().waitForStream(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - timeTracker_->lastUpdateTime()));
      }
    }
  }
  return ensureValidEvent(std::move(holder));
}

ScopeFramesTracker& BinmsgConnection::scopeTracker(const std::string& path) {
  auto found = scopeTrackers_.find(path);
  if (found == scopeTrackers_.end()) {
    found = scopeTrackers_
                .emplace(path, std::make_unique<ScopeFramesTracker>(receivedMessages_, timeTracker_, path, apiLevel_,
                                                                    timeouts_.scopeContinuation))
                .first;
  }
  return *found->second;
}

bool BinmsgConnection::populateFromSequences(VxEventHolder& holder) {
  VXEvent& event = holder.mutableRawEvent();
  pollIndex_.adjust(receivedMessages_);
  while (pollIndex_() < receivedMessages_.size()) {
    SessionRawSequence& message = receivedMessages_[pollIndex_()];
    ++pollIndex_;
    if (!isReadyForUse(message)) {
      continue;
    }
    // A transaction's set reply met by a poll still reaches its processor.
    if (handToDeferredProcessor(message)) {
      continue;
    }
    if (message.type != MessageType::nodeValue || message.reference != 0) {
      message.set(SessionRawSequence::released);
      continue;
    }
    const uint8_t* cursor = message.start;
    const uint8_t* end = message.end();
    uint16_t valueType = 0;
    uint32_t count = 0;
    std::string path;
    try {
      valueType = getValueType(cursor, end);
      count = getCount(cursor, end);
      path = getPath(cursor, end);
      if (path.size() > kMaxPathLength) {
        throwWithLocation(ApiLengthException());
      }
    } catch (...) {
      // A message that cannot be read is let go, so it does not hold its buffer and the queue behind it.
      message.set(SessionRawSequence::released);
      throw;
    }
    if (valueType == VX_VALUE_TYPE_SCOPE_WAVE) {
      if (scopeTracker(path).process(event, pollIndex_)) {
        return true;
      }
      continue;
    }
    event.valueType = valueType;
    event.count = count;
    setPath(event, path);
    // Records of a frame that has storage of its own are read where they are, however large: the event keeps
    // the storage instead of a copy of the bytes.
    std::shared_ptr<const void> frameData = socket().shareFrameData(message);
    message.set(SessionRawSequence::released);
    const uint8_t* records = cursor;
    if (!frameData || !pointEventAtRecords(records, end, event) || !holder.keepPayloadOwner(std::move(frameData))) {
      // A copy in the record's own area (setEventData points the payload there again).
      setEventData(cursor, end, event);
    }
    return true;
  }
  return false;
}

}  // namespace oxmira
