/*
 * Turns one node into its MAT element by double dispatch: elementOf passes the visitor to the
 * node, the node calls back the visit overload for its type, and that overload leaves its result
 * in element_, the only state. The overloads for chunk data forward to visitChunks, which picks
 * the outer shape from the chunk count and the chunked flag and lets a MATInterface constructor
 * encode the chunk itself. Because the result travels through a member, a visitor handles one node
 * at a time, but it can be reused for node after node.
 */
#include "modules/common/mat_interface/mat_visitor.h"

#include <string>

#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_encoding.h"
#include "modules/common/mat_interface/mat_interface.h"
#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_scope_wave.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/results/core_signal_grid.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {

std::shared_ptr<mat::MATBase> MATVisitor::elementOf(const VxNode& node) {
  // Starting from null makes the test after accept tell whether this node stored a result.
  element_.reset();
  node.accept(*this);
  // The move gives the element to the caller and leaves element_ null, so the visitor keeps no
  // share in it.
  return element_ ? std::move(element_) : mat::makeEmptyArray();
}

template <typename T, bool kScalar>
void MATVisitor::visitChunks(const VxData<T>& node) {
  // This test must come first, since back() below needs at least one chunk.
  if (node.size() == 0) {
    element_ = mat::makeEmptyArray();
    return;
  }
  if (node.isChunked()) {
    // Only a lone empty chunk collapses to 0 x 0: two empty chunks still give a 1 x 2 cell, which
    // keeps the chunk count visible.
    if (node.size() == 1 && node.back()->empty()) {
      element_ = std::make_shared<mat::MATCell>("", 0, 0);
      return;
    }
    auto cell = std::make_shared<mat::MATCell>("", 1, node.size());
    size_t index = 0;
    for (const auto& chunk : node) {
      // The chunk goes in twice, as the data to encode and as a shared owner that an element can
      // hold to keep that data alive.
      cell->setElement(index++, MATInterface(*chunk, node.hasTimestamp(), chunk).element());
    }
    element_ = cell;
    return;
  }
  const auto& last = node.back();
  // Decided at compile time, so lastValue() is not needed for the other types; their empty last
  // chunk goes to its constructor as it is.
  if constexpr (kScalar) {
    if (last->empty()) {
      // Held by a shared_ptr because this chunk is local: without an owner to pass on, it would be
      // gone when the function returns.
      const auto value = std::make_shared<const VxDataChunk<T>>(node.lastValue());
      element_ = MATInterface(*value, node.hasTimestamp(), value).element();
      return;
    }
  }
  element_ = MATInterface(*last, node.hasTimestamp(), last).element();
}

void MATVisitor::visit(const VxNodeNone&) {
  element_ = mat::makeEmptyArray();
}

void MATVisitor::visit(const VxData<CoreString>& node) {
  visitChunks<CoreString, true>(node);
}
void MATVisitor::visit(const VxData<std::string>& node) {
  visitChunks<std::string, true>(node);
}
void MATVisitor::visit(const VxData<CoreInteger>& node) {
  visitChunks<CoreInteger, true>(node);
}
void MATVisitor::visit(const VxData<uint64_t>& node) {
  visitChunks<uint64_t, true>(node);
}
void MATVisitor::visit(const VxData<CoreDouble>& node) {
  visitChunks<CoreDouble, true>(node);
}
void MATVisitor::visit(const VxData<CoreComplex>& node) {
  visitChunks<CoreComplex, true>(node);
}
void MATVisitor::visit(const VxData<CoreDemodSample>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreAuxInSample>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreDioSample>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CorePwaWave>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreScopeWave>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreTreeChange>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreSweeperWave>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreSpectrumWave>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreAdvisorWave>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreAsyncReply>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreVectorData>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreImpedanceSample>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreCounterSample>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreTriggerSample>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<KvtPidVectorData>& node) {
  visitChunks(node);
}
void MATVisitor::visit(const VxData<CoreSignalGrid>& node) {
  visitChunks(node);
}

}  // namespace oxmira
