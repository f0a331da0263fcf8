#pragma once
// Event processors: what a polled event of one path becomes before it reaches a node.
//
// The poller of a session (client_command.h) keeps one processor per path, chosen by the value type of the
// path's first event. A processor turns raw events into `NodeData`: decoded sample vectors, whole vector
// values assembled from their transfer blocks, or the raw event passed on. The vector processors keep the
// transfer in progress between events and hand out a value only when its last block has arrived; for the KVT
// family's result vectors they finish the value with device knowledge read through the session. Processors
// are used by the one thread that polls the session.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/node_data.h"
#include "session/fwd.h"

namespace oxmira {

namespace detail {

struct VxEventProcessorConfig {
  // KVT demodulator vectors become demodulator samples.
  bool convertKvtDemodVectorToSamples = false;
  // Demodulator-sample and timestamped-double events become sample vectors instead of raw events.
  bool convertVxEventSamples = true;
};

class VxEventProcessor {
 public:
  virtual ~VxEventProcessor() = default;
  // Empty while the event gives no complete data. Events must be of the value type the processor was made for.
  virtual std::unique_ptr<NodeData> process(VxEventHolder event) = 0;
};

// Collects the blocks of one vector transfer.
class VxEventVectorAssembler {
 public:
  // The vector when this event's block completed it (it may carry the failed-transfer status).
  std::optional<CoreVectorData> appendEvent(const VXEvent& event);

 private:
  CoreVectorData vector_;
};

// The processor for a path from its first event's value type; never fails for an unknown type (the
// identity processor).
std::unique_ptr<VxEventProcessor> makeVxEventProcessor(const std::string& path, VXValueType_enum valueType,
                                                       const VxEventProcessorConfig& config,
                                                       ClientSession& session);

}  // namespace detail

// Takes the vector of a NodeDataHolder<KvtDemodulatorVectorData>.
class KvtDemodulatorVectorDataExtracter : public NodeDataVisitor {
 public:
  // Out of line: the vector's element type is only declared here.
  ~KvtDemodulatorVectorDataExtracter() override;
  void visit(std::vector<KvtDemodulatorVectorData>& data) override;
  std::vector<KvtDemodulatorVectorData> vectors;
};

// Demodulator samples from KVT demodulator vectors: timestamps from each header's first timestamp and
// increment, x and y the raw signed 64-bit words times the header's scaling, frequency from the header,
// phase and auxiliary inputs NaN.
std::vector<CoreDemodSample> toSamples(const std::vector<KvtDemodulatorVectorData>& vectors);

}  // namespace oxmira
