#pragma once
// The dispatcher of one scope node's polled data: scope wave events of the older families go to a
// `GeneralEventProcessor`, scope vectors of the newest family to a `KvtDataProcessor`, and integer values
// (the devices' `status/time` nodes at API level 1) update the device times. A node whose data changes from
// one kind to the other gets a new processor of the new kind.

#include <memory>
#include <variant>
#include <vector>

#include "modules/scope/kvt_data_processor.h"
#include "modules/scope/scope_processor.h"
#include "nodes/common/node_data.h"

namespace oxmira {

class NodeDataProcessor final : public NodeDataVisitor {
 public:
  NodeDataProcessor(const ScopeProcessorContext& context, ApproximateTimestamps& approximateTimestamps,
                    VXAPIVersion_enum apiLevel, double timebase)
      : context_(context), approximateTimestamps_(approximateTimestamps), apiLevel_(apiLevel), timebase_(timebase) {}

  // True when a segment ended or a vector became a record.
  bool process(NodeData& data);
  double progress() const;
  uint64_t numRecords() const;

  void visit(const VxEventHolder& event) override;
  void visit(std::vector<KvtScopeVectorData>& vectors) override;

 private:
  ScopeProcessorContext context_;
  ApproximateTimestamps& approximateTimestamps_;
  VXAPIVersion_enum apiLevel_;
  double timebase_;
  std::variant<std::monostate, std::unique_ptr<GeneralEventProcessor>, std::unique_ptr<KvtDataProcessor>>
      processor_;
  bool recordFinished_ = false;
};

}  // namespace oxmira
