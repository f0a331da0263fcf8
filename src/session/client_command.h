#pragma once
// Poll commands and the command processor of a client session.
//
// A session turns polled events into node data, and node data into a node tree, through small command
// objects that its command processor runs (`ClientSession::execute`), from the bottom up:
//   SessionPollNodeData  polls one event at a time and feeds it to the event processor of its path until a
//                        complete piece of node data comes out;
//   PollNodeData         runs one such poll with a time-out and keeps the result;
//   PollToNodeTree       takes one piece of node data, handles missing samples, settles the asynchronous
//                        replies in it, converts it into a node of the tree (or appends it) and maintains the
//                        timestamps of nodes whose values carry none;
//   PollAndAppend        repeats PollToNodeTree for a recording time and optionally aligns the tree's
//                        demodulator nodes to a common start;
//   ConfigurePollNodeData changes how the poller builds its event processors.
// Commands are plain objects owned by their caller. Everything runs on the thread that executes the command;
// nothing here catches: errors of polling, decoding, conversion and sample loss reach the caller.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/common/vx_event.h"
#include "io/protocol/session/client/fwd.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/node_data.h"
#include "nodes/common/vx_node.h"
#include "session/client_session.h"
#include "session/fwd.h"
#include "session/vx_event_processor.h"

namespace oxmira {

class ApiCommandInfoSink;

// Bit 2 of the poll flags: align the tree's demodulator nodes to a common first timestamp.
inline constexpr PollFlags pollFlagAlign = toPollFlags(0x2);

namespace detail {

class ClientCommandVisitor {
 public:
  virtual ~ClientCommandVisitor() = default;
  virtual void visit(PollAndAppend& command) = 0;
  virtual void visit(PollToNodeTree& command) = 0;
  virtual void visit(PollNodeData& command) = 0;
  virtual void visit(ConfigurePollNodeData& command) = 0;
};

// The per-session poller: one event processor per lower-case path, kept across polls.
class SessionPollNodeData {
 public:
  explicit SessionPollNodeData(ClientSession& session) : session_(session) {}

  // Polls until a processor hands out complete data or the time-out passed; at least one poll, the first with
  // the whole time-out.
  std::unique_ptr<NodeData> execute(SubscriptionGroupId group, std::chrono::milliseconds timeout);
  // One event through its path's processor; empty without an event or while the processor assembles.
  std::unique_ptr<NodeData> pollOne(SubscriptionGroupId group, std::chrono::milliseconds timeout);
  // Drops every processor, then takes the command's two flags.
  void configure(ConfigurePollNodeData& command);
  void releaseProcessors() { processors_.clear(); }
  void releaseProcessors(const std::vector<std::string>& paths);
  size_t processorCount() const noexcept { return processors_.size(); }

 private:
  ClientSession& session_;
  // The processor of each path, made for the value type of its data.
  struct PathProcessor {
    VXValueType_enum valueType{};
    std::unique_ptr<VxEventProcessor> processor;
  };
  std::map<std::string, PathProcessor> processors_;
  VxEventProcessorConfig config_;
};

// Runs the poll commands of one session and owns the per-session poll objects, made on first use.
class ClientCommandProcessor final : public ClientCommandVisitor {
 public:
  ClientCommandProcessor(ClientSession& session, AsyncRequestsContainer& requests,
                         std::chrono::steady_clock::time_point& lastPollTime, std::shared_ptr<TimeTracker> timeTracker,
                         VXAPIVersion_enum apiLevel, TimestampManager& timestampManager);
  ~ClientCommandProcessor() override;

  void visit(PollAndAppend& command) override;
  void visit(PollToNodeTree& command) override;
  void visit(PollNodeData& command) override;
  void visit(ConfigurePollNodeData& command) override;

  void setApiCommandInfoSink(ApiCommandInfoSink* sink) noexcept { sink_ = sink; }
  MissingSampleHandler& missingSampleHandler();
  SessionPollNodeData& sessionPollNodeData();
  // Objects not yet made stay unmade.
  void releasePollBuffers();
  void releasePollBuffers(const std::vector<std::string>& paths);
  bool hasPollObjects() const noexcept { return pollData_ != nullptr || missingSamples_ != nullptr; }

 private:
  ClientSession& session_;
  ApiCommandInfoSink* sink_ = nullptr;
  AsyncRequestsContainer& requests_;
  std::chrono::steady_clock::time_point& lastPollTime_;
  std::shared_ptr<TimeTracker> timeTracker_;
  VXAPIVersion_enum apiLevel_;
  TimestampManager& timestampManager_;
  std::unique_ptr<SessionPollNodeData> pollData_;
  std::unique_ptr<MissingSampleHandler> missingSamples_;
};

}  // namespace detail

class ClientCommand {
 public:
  virtual ~ClientCommand() = default;
  virtual void accept(detail::ClientCommandVisitor& visitor) = 0;
};

class PollAndAppend final : public ClientCommand {
 public:
  PollAndAppend(SubscriptionGroupId group, Seconds duration, std::chrono::milliseconds timeout, CoreNodeTree& tree,
                PollFlags flags)
      : group_(group), duration_(duration), timeout_(timeout), tree_(tree), flags_(flags) {}

  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }
  // Polls until the recording time passed (at least once); returns the time of the last clock reading.
  std::chrono::steady_clock::time_point execute(ClientSession& session, AsyncRequestsContainer& requests);
  Seconds duration() const noexcept { return duration_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }

 private:
  SubscriptionGroupId group_;
  Seconds duration_;
  std::chrono::milliseconds timeout_;
  CoreNodeTree& tree_;
  PollFlags flags_;
};

class PollToNodeTree final : public ClientCommand {
 public:
  // The position of the node that received data, and whether it was newly inserted.
  using AppendedNode = std::pair<CoreNodeTree::iterator, bool>;

  // `requests` may be null: then no asynchronous reply is settled.
  PollToNodeTree(SubscriptionGroupId group, std::chrono::milliseconds timeout, CoreNodeTree& tree, PollFlags flags,
                 AsyncRequestsContainer* requests)
      : group_(group), timeout_(timeout), tree_(tree), flags_(flags), requests_(requests) {}

  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }
  void execute(ClientSession& session, VXAPIVersion_enum apiLevel, TimestampManager& timestampManager,
               detail::MissingSampleHandler& missingSamples);
  std::optional<AppendedNode> appendedNode() const { return appendedNode_; }

 private:
  void maintainTimestamps(const std::string& path, VxNode& node, TimestampManager& manager);

  SubscriptionGroupId group_;
  std::chrono::milliseconds timeout_;
  CoreNodeTree& tree_;
  PollFlags flags_;
  AsyncRequestsContainer* requests_;
  std::optional<AppendedNode> appendedNode_;
};

class PollNodeData final : public ClientCommand {
 public:
  PollNodeData(SubscriptionGroupId group, std::chrono::milliseconds timeout) : group_(group), timeout_(timeout) {}

  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }
  void execute(detail::SessionPollNodeData& poller) { result_ = poller.execute(group_, timeout_); }
  // Moves the result out; empty when the run delivered nothing or it was taken already.
  std::unique_ptr<NodeData> result() { return std::move(result_); }

 private:
  SubscriptionGroupId group_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<NodeData> result_;
};

class ConfigurePollNodeData final : public ClientCommand {
 public:
  void accept(detail::ClientCommandVisitor& visitor) override { visitor.visit(*this); }
  void execute(detail::SessionPollNodeData& poller) { poller.configure(*this); }

  bool convertKvtDemodVectorToSamples() const noexcept { return convertKvtDemodVectorToSamples_; }
  bool convertVxEventSamples() const noexcept { return convertVxEventSamples_; }
  void setConvertKvtDemodVectorToSamples(bool on) noexcept { convertKvtDemodVectorToSamples_ = on; }
  void setConvertVxEventSamples(bool on) noexcept { convertVxEventSamples_ = on; }

 private:
  bool convertKvtDemodVectorToSamples_ = false;
  bool convertVxEventSamples_ = true;
};

// Settles the asynchronous replies (value type 50) in polled data against a request container: each reply's
// request is looked up by tag, mismatches and error codes are logged, and the request is erased.
class AsyncRepliesHandler final : public NodeDataVisitor {
 public:
  explicit AsyncRepliesHandler(AsyncRequestsContainer* requests) : requests_(requests) {}
  void visit(const VxEventHolder& event) override;
  // Samples hold no replies: left as they are, undecoded.
  void visit(NodeDataHolder<CoreDemodSample>&) override {}
  void visit(NodeDataHolder<CoreDouble>&) override {}

 private:
  AsyncRequestsContainer* requests_;
};

// Marks the last chunk of a node as the end of its stream (the connection was lost after its values came):
// the chunk gets a header of its own, valid and finished, made now, its created and changed timestamps those
// of the chunk's first and last value. A chunk of several frames (vectors, waves), each of which shows its
// chunk's header, first gives its last frame a chunk of its own, which alone is marked. Values without
// timestamps of their own keep their header, marked finished. A node without chunks stays as it is.
void markStreamEnd(VxNode& node);

// Trims the tree's demodulator nodes to a common first timestamp (two passes of alignFront, in path order);
// true when every node of the second pass could be aligned.
bool alignTimestamp(const CoreNodeTree& tree);

}  // namespace oxmira
