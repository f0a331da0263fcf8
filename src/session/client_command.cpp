#include "session/client_command.h"

#include <boost/algorithm/string/predicate.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "api/common/api_command_info.h"
#include "api/common/api_command_info_sink.h"
#include "api/common/event_view.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/element_traits.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/converter_to_vx_node.h"
#include "session/missing_sample_handler.h"
#include "session/timestamp_manager.h"
#include "utils/path/node_path.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

namespace {

// The recording time in whole nanoseconds, toward zero; NaN counts as 0 and huge times saturate.
std::chrono::nanoseconds recordingNanoseconds(Seconds duration) {
  const double nanoseconds = duration.count() * 1e9;
  if (std::isnan(nanoseconds)) {
    return std::chrono::nanoseconds(0);
  }
  constexpr double limit = 9.2e18;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::clamp(nanoseconds, -limit, limit)));
}

}  // namespace

namespace detail {

std::unique_ptr<NodeData> SessionPollNodeData::pollOne(SubscriptionGroupId group, std::chrono::milliseconds timeout) {
  auto event = session_.pollData(group, timeout);
  if (!event) {
    return nullptr;
  }
  std::string path = event->getPathLower();
  // Data of another value type on the same path (scope shots that turn from frames into vectors) get a
  // processor of their own kind.
  auto& entry = processors_[path];
  const VXValueType_enum valueType = event->valueType();
  if (!entry.processor || entry.valueType != valueType) {
    entry = {valueType, makeVxEventProcessor(path, valueType, config_, session_)};
  }
  return entry.processor->process(std::move(*event));
}

std::unique_ptr<NodeData> SessionPollNodeData::execute(SubscriptionGroupId group, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto reading = Clock::now();
  const auto deadline = reading + timeout;
  do {
    auto result = pollOne(group, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - reading));
    if (result) {
      return result;
    }
    reading = Clock::now();
  } while (reading <= deadline);
  return nullptr;
}

void SessionPollNodeData::configure(ConfigurePollNodeData& command) {
  processors_.clear();
  config_.convertKvtDemodVectorToSamples = command.convertKvtDemodVectorToSamples();
  config_.convertVxEventSamples = command.convertVxEventSamples();
}

void SessionPollNodeData::releaseProcessors(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    processors_.erase(path);
  }
}

ClientCommandProcessor::ClientCommandProcessor(ClientSession& session, AsyncRequestsContainer& requests,
                                               std::chrono::steady_clock::time_point& lastPollTime,
                                               std::shared_ptr<TimeTracker> timeTracker, VXAPIVersion_enum apiLevel,
                                               TimestampManager& timestampManager)
    : session_(session),
      requests_(requests),
      lastPollTime_(lastPollTime),
      timeTracker_(std::move(timeTracker)),
      apiLevel_(apiLevel),
      timestampManager_(timestampManager) {}

ClientCommandProcessor::~ClientCommandProcessor() = default;

void ClientCommandProcessor::visit(PollAndAppend& command) {
  if (sink_ != nullptr) {
    sink_->push(PollInfo(command.duration().count(), command.timeout().count()));
  }
  missingSampleHandler().clear();
  lastPollTime_ = command.execute(session_, requests_);
  requests_.eraseExpired(timeTracker_);
}

void ClientCommandProcessor::visit(PollToNodeTree& command) {
  command.execute(session_, apiLevel_, timestampManager_, missingSampleHandler());
}

void ClientCommandProcessor::visit(PollNodeData& command) {
  command.execute(sessionPollNodeData());
}

void ClientCommandProcessor::visit(ConfigurePollNodeData& command) {
  command.execute(sessionPollNodeData());
}

MissingSampleHandler& ClientCommandProcessor::missingSampleHandler() {
  if (!missingSamples_) {
    missingSamples_ = std::make_unique<MissingSampleHandler>();
  }
  return *missingSamples_;
}

SessionPollNodeData& ClientCommandProcessor::sessionPollNodeData() {
  if (!pollData_) {
    pollData_ = std::make_unique<SessionPollNodeData>(session_);
  }
  return *pollData_;
}

void ClientCommandProcessor::releasePollBuffers() {
  if (pollData_) {
    pollData_->releaseProcessors();
  }
  if (missingSamples_) {
    missingSamples_->clear();
  }
}

void ClientCommandProcessor::releasePollBuffers(const std::vector<std::string>& paths) {
  if (pollData_) {
    pollData_->releaseProcessors(paths);
  }
  if (missingSamples_) {
    missingSamples_->erase(paths);
  }
}

}  // namespace detail

std::chrono::steady_clock::time_point PollAndAppend::execute(ClientSession& session, AsyncRequestsContainer& requests) {
  IntervalTimer timer = makeStandAloneIntervalTimer(recordingNanoseconds(duration_));
  const bool align = hasFlag(flags_, pollFlagAlign);
  bool needAlign = align;
  std::set<std::string> received;
  do {
    PollToNodeTree command(group_, timeout_, tree_, flags_, &requests);
    try {
      session.execute(command);
    } catch (const Exception& exception) {
      if (received.empty() || !isConnectionLoss(exception)) {
        throw;
      }
      // The last values before the stream ended are the ones a user most needs: each node's last chunk is
      // marked as the stream's end (a valid header, finished). Those a server sent before it went away are
      // returned, and the loss comes with the next poll. A poll that its own client ended (another thread's
      // disconnect) did not get the time it asked for: it raises, and the tree keeps what came.
      for (const auto& path : received) {
        if (const auto position = tree_.find(path); position != tree_.end()) markStreamEnd(*position->second);
      }
      if (session.endedByClient()) {
        throw;
      }
      session.deferConnectionLoss(std::current_exception());
      break;
    }
    const auto appended = command.appendedNode();
    if (appended) {
      received.insert(appended->first->first);
    }
    if (align && appended && (needAlign || appended->second)) {
      needAlign = !alignTimestamp(tree_);
    }
  } while (!timer.expiredAfterUpdate());
  return timer.lastUpdateTime();
}

namespace {

// What the client knows of a chunk that ends its stream: the timestamps of its first and last value, and
// the bytes its values take where they are plain records (other values keep storage of their own, uncounted).
struct ChunkSpan {
  TickType first = 0;
  TickType last = 0;
  uint64_t bytes = 0;
};

// Values that are frames of their own (vectors, waves, errors), which a chunk holds one after another and Python
// shows one dictionary each, every one of them with the chunk's header.
template <typename T>
inline constexpr bool kFramePerValue =
    std::is_base_of_v<CoreVectorData, T> || std::is_same_v<T, CorePwaWave> || std::is_same_v<T, CoreScopeWave> ||
    std::is_same_v<T, CoreSweeperWave> || std::is_same_v<T, CoreSpectrumWave> ||
    std::is_same_v<T, CoreAdvisorWave> || std::is_same_v<T, CoreError>;

// Moves the last frame of a node's last chunk into a chunk of its own that continues the stream's time record.
template <typename T>
void splitOffLastFrame(VxNode& node) {
  auto& data = static_cast<VxData<T>&>(node);
  auto& chunk = data.lastDataChunk();
  auto last = std::make_shared<VxDataChunk<T>>();
  last->time = chunk.time;
  last->data.push_back(std::move(chunk.data.back()));
  chunk.data.pop_back();
  data.pushBackChunk(std::move(last));
}

// Reads the span of a node's last chunk; none for an empty chunk, or for values without timestamps of their
// own (plain strings and unsigned integers), which give a header no times to hold. Of a chunk of several frames
// only the last one ends the stream: its span is that frame's, and `splitOff` moves it into a chunk of its own.
class LastChunkSpan final : public CoreNodeVisitor {
 public:
  std::optional<ChunkSpan> span;
  void (*splitOff)(VxNode&) = nullptr;

  void visit(const VxData<CoreString>& node) override { read(node); }
  void visit(const VxData<std::string>& node) override { read(node); }
  void visit(const VxData<CoreInteger>& node) override { read(node); }
  void visit(const VxData<uint64_t>& node) override { read(node); }
  void visit(const VxData<CoreDemodSample>& node) override { read(node); }
  void visit(const VxData<CoreAuxInSample>& node) override { read(node); }
  void visit(const VxData<CoreDioSample>& node) override { read(node); }
  void visit(const VxData<CoreDouble>& node) override { read(node); }
  void visit(const VxData<CoreComplex>& node) override { read(node); }
  void visit(const VxData<CorePwaWave>& node) override { read(node); }
  void visit(const VxData<CoreScopeWave>& node) override { read(node); }
  void visit(const VxData<CoreTreeChange>& node) override { read(node); }
  void visit(const VxData<CoreSweeperWave>& node) override { read(node); }
  void visit(const VxData<CoreSpectrumWave>& node) override { read(node); }
  void visit(const VxData<CoreAdvisorWave>& node) override { read(node); }
  void visit(const VxData<CoreAsyncReply>& node) override { read(node); }
  void visit(const VxData<CoreVectorData>& node) override { read(node); }
  void visit(const VxData<CoreImpedanceSample>& node) override { read(node); }
  void visit(const VxData<CoreCounterSample>& node) override { read(node); }
  void visit(const VxData<CoreTriggerSample>& node) override { read(node); }
  void visit(const VxData<KvtWaveformVectorData>& node) override { read(node); }
  void visit(const VxData<KvtResultLoggerVectorData>& node) override { read(node); }
  void visit(const VxData<KvtScopeVectorData>& node) override { read(node); }
  void visit(const VxData<KvtDemodulatorVectorData>& node) override { read(node); }
  void visit(const VxData<KvtPidVectorData>& node) override { read(node); }
  void visit(const VxData<KvtBoxcarVectorData>& node) override { read(node); }
  void visit(const VxData<CoreError>& node) override { read(node); }

 private:
  template <typename T>
  void read(const VxData<T>& node) {
    if constexpr (detail::kHasElementTimestamp<T>) {
      const auto& values = node.lastDataChunk().data;
      if (!node.hasTimestamp() || values.empty()) {
        return;
      }
      ChunkSpan found{detail::elementTimestamp(values.front()), detail::elementTimestamp(values.back()), 0};
      if constexpr (kFramePerValue<T>) {
        if (values.size() > 1) {
          found.first = found.last;
          splitOff = &splitOffLastFrame<T>;
        }
      }
      if constexpr (std::is_trivially_copyable_v<T>) {
        found.bytes = (splitOff != nullptr ? 1 : values.size()) * sizeof(T);
      }
      span = found;
    }
  }
};

}  // namespace

void markStreamEnd(VxNode& node) {
  if (node.empty()) {
    return;
  }
  LastChunkSpan reader;
  node.accept(reader);
  if (!reader.span) {
    if (const auto header = node.lastChunkHeader()) {
      setFlags(*header, kChunkFinished, true);
    }
    return;
  }
  if (reader.splitOff != nullptr) {
    reader.splitOff(node);
  }
  // A header of its own, made now as the system makes every header (valid, holding data): the chunk may
  // share its former one.
  auto header = std::make_shared<ChunkHeader>(reader.span->first, std::string());
  header->changedTimestamp = reader.span->last;
  header->chunkSizeBytes = reader.span->bytes;
  setFlags(*header, kChunkFinished, true);
  node.setLastChunkHeader(header);
}

void PollToNodeTree::execute(ClientSession& session, VXAPIVersion_enum apiLevel, TimestampManager& timestampManager,
                             detail::MissingSampleHandler& missingSamples) {
  PollNodeData poll(group_, timeout_);
  session.execute(poll);
  auto data = poll.result();
  if (!data) {
    appendedNode_.reset();
    return;
  }
  const ContinuousTime& time = missingSamples.process(*data, flags_);
  if (requests_ != nullptr) {
    AsyncRepliesHandler replies(requests_);
    data->accept(replies);
  }
  detail::ConverterToVxNode converter(session, flags_, apiLevel, time);
  auto position = tree_.find(data->path());
  bool inserted = false;
  if (position == tree_.end()) {
    std::shared_ptr<VxNode> node = converter.convert(*data);
    position = tree_.insert(data->path(), node).first;
    inserted = true;
  } else {
    converter.transfer(*data, *position->second);
  }
  appendedNode_.emplace(position, inserted);
  maintainTimestamps(position->first, *position->second, timestampManager);
}

void PollToNodeTree::maintainTimestamps(const std::string& path, VxNode& node, TimestampManager& manager) {
  if (node.hasTimestamp()) {
    if (const auto* demod = dynamic_cast<const VxData<CoreDemodSample>*>(&node)) {
      manager.storeCurrentTimestamp(NodePath(path), demod->latestTimestamp());
    }
    return;
  }
  if (boost::algorithm::istarts_with(path, "/vx/")) {
    node.updateTimestamp(fakeCurrentServerTimestamp());
    return;
  }
  const std::string device = extractDeviceFromPath(path);
  // Data of a path without a device part has no device clock to follow: it is only stamped below.
  if (!device.empty()) {
    const uint64_t latest = node.latestTimestamp();
    const auto entry = manager.currentTimestampIterForDevice(device);
    if (latest == entry->second) {
      entry->second = latest + 1;
    } else if (latest > entry->second) {
      logging::detail::LogRecord(logging::Severity::status) << "Timestamp inversion on path " << path;
    }
  }
  node.updateTimestamp(manager.currentTimestampForPath(NodePath(path)));
}

void AsyncRepliesHandler::visit(const VxEventHolder& event) {
  if (event.valueType() != VX_VALUE_TYPE_ASYNC_REPLY) {
    return;
  }
  for (const VXAsyncReply& reply : VxEventView<const VXAsyncReply>::createView(event.rawEvent())) {
    settleAsyncReply(*requests_, reply, event.path(), "ASYNC: ");
  }
}

bool alignTimestamp(const CoreNodeTree& tree) {
  TickType common = 0;
  for (const auto& [path, node] : tree) {
    node->alignFront(common);
  }
  bool aligned = true;
  for (const auto& [path, node] : tree) {
    aligned = node->alignFront(common) && aligned;
  }
  return aligned;
}

}  // namespace oxmira
