#include "session/converter_to_vx_node.h"

#include <functional>

#include "errors/exception.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/client_session.h"
#include "utils/path/path_patterns.h"

namespace oxmira::detail {

namespace {

// Sets the two steps of a conversion for the kind of data it visits.
class ConverterToVxNodeHelper final : public NodeDataVisitor {
 public:
  ConverterToVxNodeHelper(VXAPIVersion_enum apiLevel, const ContinuousTime& time)
      : apiLevel_(apiLevel), time_(time) {}

  std::function<std::unique_ptr<VxNode>()> makeNode;
  std::function<void(VxNode&)> appendData;

  void visit(const VxEventHolder& event) override {
    makeNode = [valueType = event.valueType(), apiLevel = apiLevel_] {
      return CoreNodeFactory::makeNode(valueType, apiLevel);
    };
    appendData = [&event](VxNode& node) { node.appendData(event.rawEvent()); };
  }
  void visit(NodeDataHolder<CoreDemodSample>& samples) override { makeConverter(samples); }
  void visit(NodeDataHolder<CoreDouble>& samples) override { makeConverter(samples); }
  void visit(std::vector<CoreVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<KvtWaveformVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<KvtResultLoggerVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<KvtScopeVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<KvtDemodulatorVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<KvtPidVectorData>& values) override { makeConverter(values); }
  void visit(std::vector<KvtBoxcarVectorData>& values) override { makeConverter(values); }

 private:
  template <typename T>
  void makeConverter(std::vector<T>& values) {
    makeNode = [] { return std::make_unique<VxData<T>>(true); };
    // The function object must stay copyable: the values travel in a shared vector, moved in and out.
    auto moved = std::make_shared<std::vector<T>>(std::move(values));
    appendData = [moved, time = time_](VxNode& node) {
      VxData<T>& typed = sameElements<T>(node);
      typed.appendNodeData(*moved);
      typed.setLastContinuousTime(time);
    };
  }

  // Samples still in their records are decoded straight into the node's last chunk.
  template <typename T>
  void makeConverter(NodeDataHolder<T>& samples) {
    if (!samples.pending()) {
      makeConverter(samples.data());
      return;
    }
    makeNode = [] { return std::make_unique<VxData<T>>(true); };
    appendData = [&samples, time = time_](VxNode& node) {
      VxData<T>& typed = sameElements<T>(node);
      typed.appendNodeData(samples.size(), [&samples](std::vector<T>& out) { samples.appendTo(out); });
      typed.setLastContinuousTime(time);
    };
  }

  template <typename T>
  static VxData<T>& sameElements(VxNode& node) {
    auto* typed = dynamic_cast<VxData<T>*>(&node);
    if (typed == nullptr) {
      throwWithLocation(VXAPIException("Nodes of different types cannot be transferred."));
    }
    return *typed;
  }

  VXAPIVersion_enum apiLevel_;
  const ContinuousTime& time_;
};

}  // namespace

std::unique_ptr<VxNode> ConverterToVxNode::convert(NodeData& data) {
  ConverterToVxNodeHelper helper(apiLevel_, time_);
  data.accept(helper);
  auto node = helper.makeNode();
  const std::string& path = data.path();
  if (isBranch(path, isPid) || isBranch(path, isBoxcar)) {
    node->setEquiSampled(true);
  }
  node->resize(1);
  node->setName(path);
  node->setTimeBase(session_.timeBaseOfPolled(path));
  node->setPollFlags(flags_);
  helper.appendData(*node);
  return node;
}

void ConverterToVxNode::transfer(NodeData& data, VxNode& node) {
  ConverterToVxNodeHelper helper(apiLevel_, time_);
  data.accept(helper);
  helper.appendData(node);
}

}  // namespace oxmira::detail
