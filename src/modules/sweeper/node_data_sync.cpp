#include "modules/sweeper/node_data_sync.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <unordered_map>

#include "device/types/device_serial.h"
#include "errors/exception.h"
#include "modules/sweeper/batch_timestamps.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/common/vx_node.h"
#include "session/client_session.h"
#include "utils/path/path_expressions.h"

namespace oxmira::detail {

namespace {

using Batch = std::unique_ptr<NodeData>;

// The last timestamp of a batch of a measured element type.
class SyncTimestampExtractor final : public NodeDataVisitor {
 public:
  void visit(std::vector<CoreDemodSample>& batch) override { timestamp = lastTimestamp(batch); }
  void visit(std::vector<CoreDouble>& batch) override { timestamp = lastTimestamp(batch); }
  void visit(std::vector<KvtDemodulatorVectorData>& batch) override { timestamp = lastTimestamp(batch); }
  void visit(std::vector<KvtPidVectorData>& batch) override { timestamp = lastTimestamp(batch); }
  void visit(std::vector<KvtBoxcarVectorData>& batch) override { timestamp = lastTimestamp(batch); }

  std::optional<uint64_t> timestamp;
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

  // Batches that end before it are dropped; nothing passes before the first grid point.
  uint64_t threshold = std::numeric_limits<uint64_t>::max();
  ClientSession* session;
  data_stream::SourceDefinition<Batch> source;
  NodePath syncPath;
};

class MultiDeviceNodeDataSync {
 public:
  MultiDeviceNodeDataSync(const ConstSweeperParameters& constParameters, SweeperParameters& parameters,
                          ClientSession& session)
      : parameters_(parameters) {
    gridPointSubscription_ =
        parameters.subscribeToGridPointIndex([this](size_t) { updateThresholds(); }, EvalGroup::AfterOthers);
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
    SyncTimestampExtractor extractor;
    batch->accept(extractor);
    if (extractor.timestamp && *extractor.timestamp < found->second.threshold) {
      return;
    }
    found->second.source.push(std::move(batch));
  }

 private:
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
