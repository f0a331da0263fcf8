// Dispatch of every node type through the node visitor.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "all_node_types.h"
#include "nodes/common/core_node_visitor.h"
#include "nodes/common/vx_node_none.h"

namespace oxmira {
namespace {

// Records, in call order, the position of each visit operation that was called (0 for the empty node, then
// the container types in the visitor's order).
class RecordingVisitor : public CoreNodeVisitor {
 public:
  // A list rather than the last number, so that a second call or no call at all from one accept
  // also fails the comparison.
  std::vector<int> calls;

  // Each overload records a number of its own, which must agree with kVisitPositions. An overload
  // missing here would fall back to the base's empty default and leave the list without an entry.
  void visit(const VxNodeNone&) override { calls.push_back(0); }
  void visit(const VxData<CoreString>&) override { calls.push_back(1); }
  void visit(const VxData<std::string>&) override { calls.push_back(2); }
  void visit(const VxData<CoreInteger>&) override { calls.push_back(3); }
  void visit(const VxData<uint64_t>&) override { calls.push_back(4); }
  void visit(const VxData<CoreDemodSample>&) override { calls.push_back(5); }
  void visit(const VxData<CoreAuxInSample>&) override { calls.push_back(6); }
  void visit(const VxData<CoreDioSample>&) override { calls.push_back(7); }
  void visit(const VxData<CoreDouble>&) override { calls.push_back(8); }
  void visit(const VxData<CoreComplex>&) override { calls.push_back(9); }
  void visit(const VxData<CorePwaWave>&) override { calls.push_back(10); }
  // Position 11 is absent from kVisitPositions because no scope wave node is built by these tests.
  // The number stays reserved so that the operations after it keep theirs.
  void visit(const VxData<CoreScopeWave>&) override { calls.push_back(11); }
  void visit(const VxData<CoreTreeChange>&) override { calls.push_back(12); }
  void visit(const VxData<CoreSweeperWave>&) override { calls.push_back(13); }
  void visit(const VxData<CoreSpectrumWave>&) override { calls.push_back(14); }
  void visit(const VxData<CoreAdvisorWave>&) override { calls.push_back(15); }
  void visit(const VxData<CoreAsyncReply>&) override { calls.push_back(16); }
  void visit(const VxData<CoreVectorData>&) override { calls.push_back(17); }
  void visit(const VxData<CoreImpedanceSample>&) override { calls.push_back(18); }
  void visit(const VxData<CoreCounterSample>&) override { calls.push_back(19); }
  void visit(const VxData<CoreTriggerSample>&) override { calls.push_back(20); }
  void visit(const VxData<KvtWaveformVectorData>&) override { calls.push_back(21); }
  void visit(const VxData<KvtResultLoggerVectorData>&) override { calls.push_back(22); }
  void visit(const VxData<KvtScopeVectorData>&) override { calls.push_back(23); }
  void visit(const VxData<KvtDemodulatorVectorData>&) override { calls.push_back(24); }
  void visit(const VxData<KvtPidVectorData>&) override { calls.push_back(25); }
  void visit(const VxData<KvtBoxcarVectorData>&) override { calls.push_back(26); }
  void visit(const VxData<CoreError>&) override { calls.push_back(27); }
  void visit(const VxData<CoreSignalGrid>&) override { calls.push_back(28); }
};

class DoubleOnlyVisitor : public CoreNodeVisitor {
 public:
  int doubles = 0;
  // The added 1 makes the visit of an empty node count too. This overload hides the other visit
  // names in this class, but accept still reaches them through the base.
  void visit(const VxData<CoreDouble>& node) override { doubles += static_cast<int>(node.size()) + 1; }
};

// Can be instantiated only because the base gives every operation a body; a pure virtual one would
// stop this from compiling.
class NothingVisitor : public CoreNodeVisitor {};

class ThrowingVisitor : public CoreNodeVisitor {
 public:
  void visit(const VxData<CoreError>&) override { throw std::runtime_error("from the visit"); }
};

// One node of every type in the visitor's order, then a PID-sample node, which has no operation.
std::vector<std::shared_ptr<VxNode>> nodesInVisitorOrder() {
  std::vector<std::shared_ptr<VxNode>> nodes = {std::make_shared<VxNodeNone>(true)};
  // The tag is an empty std::type_identity that carries the element type; decltype recovers it,
  // since a lambda called with a value has no other access to the type.
  forEachVisitedNodeType([&](auto tag) {
    using T = typename decltype(tag)::type;
    nodes.push_back(std::make_shared<VxData<T>>(true));
  });
  nodes.push_back(std::make_shared<VxData<CorePidSample>>(true));
  return nodes;
}

TEST(NodeVisitor, EveryNodeTypeReachesItsOwnOperation) {
  const auto nodes = nodesInVisitorOrder();
  std::vector<int> expected = {0};
  expected.insert(expected.end(), kVisitPositions.begin(), kVisitPositions.end());
  // The extra node is the PID-sample one, for which no position is expected. The check is an
  // ASSERT because the loop uses the same index for both lists.
  ASSERT_EQ(nodes.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    // A new visitor for each node keeps the calls apart, so one entry means exactly one operation
    // for this node.
    RecordingVisitor visitor;
    nodes[i]->accept(visitor);
    EXPECT_EQ(visitor.calls, std::vector<int>{expected[i]}) << "node " << i;
  }
  RecordingVisitor visitor;
  nodes.back()->accept(visitor);
  EXPECT_TRUE(visitor.calls.empty()) << "the PID-sample node reaches no operation";
}

TEST(NodeVisitor, DefaultsDoNothing) {
  int visited = 0;
  for (const auto& node : nodesInVisitorOrder()) {
    NothingVisitor nothing;
    EXPECT_NO_THROW(node->accept(nothing));
    DoubleOnlyVisitor doubles;
    node->accept(doubles);
    visited += doubles.doubles;
  }
  // One node in the list has CoreDouble elements and it is empty, so it adds 0 + 1; the other
  // nodes run into the defaults and add nothing.
  EXPECT_EQ(visited, 1);
}

TEST(NodeVisitor, AnExceptionOfAVisitPassesThroughAccept) {
  VxData<CoreError> errors(true);
  ThrowingVisitor visitor;
  // accept must neither swallow nor translate the exception, so the caller sees the type thrown in
  // the visit.
  EXPECT_THROW(errors.accept(visitor), std::runtime_error);
}

}  // namespace
}  // namespace oxmira
