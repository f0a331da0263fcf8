#pragma once
// The node visitor of the MAT writer: the MAT element of one node.
//
// A node without chunks gives an empty array; a chunked node a 1 x k cell of its chunks' elements (an empty
// 0 x 0 cell for a single empty chunk); any other node the element of its last chunk, where an empty last
// chunk of a scalar type stands for the node's last value. Node types without a MAT encoding give an empty
// array, so every node has an element.

#include <memory>

#include "nodes/common/core_node_visitor.h"

namespace oxmira {

namespace mat {
class MATBase;
}

class MATVisitor : private CoreNodeVisitor {
 public:
  MATVisitor() = default;

  // The element of `node`.
  std::shared_ptr<mat::MATBase> elementOf(const VxNode& node);

 private:
  void visit(const VxNodeNone&) override;
  void visit(const VxData<CoreString>& node) override;
  void visit(const VxData<std::string>& node) override;
  void visit(const VxData<CoreInteger>& node) override;
  void visit(const VxData<uint64_t>& node) override;
  void visit(const VxData<CoreDemodSample>& node) override;
  void visit(const VxData<CoreAuxInSample>& node) override;
  void visit(const VxData<CoreDioSample>& node) override;
  void visit(const VxData<CoreDouble>& node) override;
  void visit(const VxData<CoreComplex>& node) override;
  void visit(const VxData<CorePwaWave>& node) override;
  void visit(const VxData<CoreScopeWave>& node) override;
  void visit(const VxData<CoreTreeChange>& node) override;
  void visit(const VxData<CoreSweeperWave>& node) override;
  void visit(const VxData<CoreSpectrumWave>& node) override;
  void visit(const VxData<CoreAdvisorWave>& node) override;
  void visit(const VxData<CoreAsyncReply>& node) override;
  void visit(const VxData<CoreVectorData>& node) override;
  void visit(const VxData<CoreImpedanceSample>& node) override;
  void visit(const VxData<CoreCounterSample>& node) override;
  void visit(const VxData<CoreTriggerSample>& node) override;
  void visit(const VxData<KvtPidVectorData>& node) override;
  void visit(const VxData<CoreSignalGrid>& node) override;

  // Scalar types write the node's last value in place of an empty last chunk.
  template <typename T, bool kScalar = false>
  void visitChunks(const VxData<T>& node);

  std::shared_ptr<mat::MATBase> element_;
};

}  // namespace oxmira
