#include "modules/sweeper/node_data_sync.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <unordered_map>

#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/sweeper/batch_timestamps.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/common/vx_node.h"
#include "session/client_session.h"
#include "utils/path/path_expressions.h"

namespace oxmira::detail {

namespace {

using Batch = std::unique_ptr<NodeData>;

// The module session's default subscription group, which the sweep polls.
const SubscriptionGroupId kStreamGroup(1);

// The first and last timestamps of a batch of a measured element type.
class SyncTimestampExtractor final : public NodeDataVisitor {
 public:
  void visit(std::vector<CoreDemodSample>& batch) override { take(batch); }
  void visit(std::vector<CoreDouble>& batch) override { take(batch); }
  void visit(std::vector<KvtDemodulatorVectorData>& batch) override { take(batch); }
  void visit(std::vector<KvtPidVectorData>& batch) override { take(batch); }
  void visit(std::vector<KvtBoxcarVectorData>& batch) override { take(batch); }

  std::optional<uint64_t> first;
  std::optional<uint64_t> last;

 private:
  template <typename T>
  void take(const std::vector<T>& batch) {
    first = firstTimestamp(batch);
    last = lastTimestamp(batch);
  }
};

// One instrument.
struct NodeDataSync {
  NodeDataSync(ClientSession& session, const DeviceSerial& device)
      : session(&session), syncPath(makeAbsolutePath(device.toStringLowerCase(), "raw/stats/sync")) {}

  // The instrument's current device time.
  uint64_t getSyncTimeStamp() const {
    const ClientSession::Nodes nodes = session->getNodes(NodePaths(syncPath), 0);
    if (nodes.empty()) {
      throwWithLocation(VXInternalException("Unexpected empty reply from getNodes"));
    }
    return nodes.front()->latestTimestamp();
  }

  // Asks for the device time once more, as a value of the stream: the server answers on the stream's
  // connection after everything it streamed up to then, so the batch it was gathering comes now. The value
  // itself is dropped on arrival. Only time is at stake: a failure is logged and the sweep goes on.
  void flushStream() const {
    try {
      session->getAsEvent(syncPath, kStreamGroup);
    } catch (const std::exception& e) {
      logging::detail::LogRecord(logging::Severity::debug)
          << "Sweeper: the stream of " << syncPath.string() << " could not be flushed: " << e.what();
    }
  }

  // Batches that end before it are dropped; nothing passes before the first grid point.
  uint64_t threshold = std::numeric_limits<uint64_t>::max();
  // The most device ticks a batch spanned since the last change.
  uint64_t longestSpan = 0;
  ClientSession* session;
  data_stream::SourceDefinition<Batch> source;
  NodePath syncPath;
};

class MultiDeviceNodeDataSync {
 public:
  MultiDeviceNodeDataSync(const ConstSweeperParameters& constParameters, SweeperParameters& parameters,
                          ClientSession& session)
      : constParameters_(constParameters), parameters_(parameters) {
    gridPointSubscription_ = parameters.subscribeToGridPointIndex(
        [this](size_t index) { onGridPoint(index); }, EvalGroup::AfterOthers);
    for (const NodePath& path : constParameters.subscribedPaths) {
      const DeviceSerial device = DeviceSerial::fromPath(path.string());
      const auto [entry, made] = devices_.try_emplace(device, session, device);
      if (made) {
        connections_.push_back(output_.connectTo(entry->second.source.source()));
      }
    }
  }

  data_stream::Source<Batch> output() const { return output_.source(); }

  void operator()(Batch batch) {
    const auto found = devices_.find(DeviceSerial::fromPath(batch->path()));
    if (found == devices_.end()) {
      return;
    }
    NodeDataSync& sync = found->second;
    SyncTimestampExtractor extractor;
    batch->accept(extractor);
    if (extractor.last) {
      sync.longestSpan =
          std::max(sync.longestSpan, *extractor.last - std::min(*extractor.first, *extractor.last));
      if (*extractor.last < sync.threshold) {
        return;
      }
    } else if (NodePath(batch->path()) == sync.syncPath) {
      return;
    }
    sync.source.push(std::move(batch));
  }

 private:
  using Clock = std::chrono::steady_clock;

  void onGridPoint(size_t index) {
    const Clock::time_point readStart = Clock::now();
    updateThresholds();
    const double readSeconds = std::chrono::duration<double>(Clock::now() - readStart).count();
    if (index == 0 || longestSpanSeconds() > readSeconds) {
      flushStreams();
    }
    for (auto& [device, sync] : devices_) {
      sync.longestSpan = 0;
    }
  }

  // The longest time a batch of any instrument spanned since the last change: the server's step, or more
  // where it sent several at once.
  double longestSpanSeconds() const {
    double longest = 0;
    for (const auto& [device, sync] : devices_) {
      if (sync.longestSpan != 0) {
        longest = std::max(
            longest, static_cast<double>(sync.longestSpan) * constParameters_.deviceProps.timebase(device));
      }
    }
    return longest;
  }

  void updateThresholds() {
    uint64_t latest = 0;
    for (const auto& [device, sync] : devices_) {
      try {
        latest = std::max(latest, sync.getSyncTimeStamp());
      } catch (const VXInternalException&) {
        throw;
      } catch (const std::exception& e) {
        throwWithLocation(VXAPIException("The device time of " + device.toString() +
                                         " could not be read to synchronise the sweep: " + e.what()));
      }
    }
    for (auto& [device, sync] : devices_) {
      sync.threshold = latest;
    }
    parameters_.setGridPointDeviceTime(latest);
  }

  // After the device times were read. The point's settings and its device times travel apart from the
  // stream, whose server sends a batch per step: the batch that holds the device time, which marks where the
  // point settles, would come at the server's next step, and the first batch that counts a step after it.
  // Flushed, the mark comes now and the point waits for one step. A flush costs a round trip on the stream's
  // connection, about what reading the device times took: it is made where the server's steps, which its
  // batches span, are longer, and at a pass's first point, before any batch told.
  void flushStreams() {
    for (const auto& [device, sync] : devices_) {
      sync.flushStream();
    }
  }

  const ConstSweeperParameters& constParameters_;
  SweeperParameters& parameters_;

  // Destroyed last to first: the subscription, the per-device links, the output, the devices.
  std::unordered_map<DeviceSerial, NodeDataSync, DeviceSerialHash> devices_;
  data_stream::SourceDefinition<Batch> output_;
  std::list<data_stream::ScopedConnection> connections_;
  ScopedSubscription gridPointSubscription_;
};

}  // namespace

data_stream::Source<Batch> syncFilter(data_stream::Source<Batch> input,
                                      const ConstSweeperParameters& constParameters,
                                      SweeperParameters& parameters, ClientSession& session) {
  auto filter = std::make_shared<MultiDeviceNodeDataSync>(constParameters, parameters, session);
  data_stream::Source<Batch> result = filter->output();
  result.attach(filter);
  result.attach(std::make_shared<data_stream::ScopedConnection>(input.connect(std::ref(*filter))));
  return result;
}

}  // namespace oxmira::detail
