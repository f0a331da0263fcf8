#pragma once
// DataResampler: puts the buffered samples of one node path onto the time grid of one frame of the data
// acquisition module, filling the path's `NodeTrigMetaData` (one timestamp and, per buffered signal, one value
// per grid point).
//
// Samples that already lie on the grid are copied to their grid points (the exact path). Otherwise every grid
// point gets the average of the samples in a window around it, a linear interpolation between the two samples
// that bracket it, or the nearer of them (the irregular path), by grid mode. A grid point whose bracketing
// samples are at least twice the smallest gap seen apart counts as lost and marks the frame's data loss.
//
//   DataResampler resampler(record, subscription, start, delta, cols, mode, false, frequency, type);
//   node.accept(resampler);            // or resampler.visitPidSample(pidNode)
//
// One instance serves one visit; it reads the node and writes only the record. Grid points it does not fill
// keep NaN and timestamp 0.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "modules/daq/daq_settings.h"
#include "nodes/common/container/grid.h"
#include "nodes/common/core_node_visitor.h"

namespace oxmira {

class PathSubscriptionInfo;

namespace detail {

class NodeTrigMetaData;

class DataResampler : public CoreNodeVisitor {
 public:
  DataResampler(NodeTrigMetaData& metaData, const PathSubscriptionInfo& subscription, uint64_t startTimestamp,
                uint64_t timestampDelta, size_t columns, GridMode gridMode, bool preview, double& frequencyOut,
                TriggerType triggerType);

  void visit(const VxData<CoreString>& node) override;
  void visit(const VxData<CoreInteger>& node) override;
  void visit(const VxData<uint64_t>&) override {}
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
  // PID nodes take no visitor: the caller calls this for them.
  void visitPidSample(const VxData<CorePidSample>& node);

 private:
  template <typename T>
  struct Irregular;

  template <typename T>
  void resampleData(const VxData<T>& node);
  template <typename T>
  bool onGrid(const VxDataChunk<T>& chunk) const;
  template <typename T>
  void resampleEquispacedData(const VxData<T>& node);
  template <typename T>
  void resampleIrregularData(const VxData<T>& node);
  template <typename T>
  void reportFrequency(const VxData<T>& node);

  uint64_t gridTimestamp(size_t column) const { return startTimestamp_ + column * timestampDelta_; }

  NodeTrigMetaData& metaData_;
  const std::vector<uint64_t>& signals_;
  uint64_t startTimestamp_;
  uint64_t timestampDelta_;
  size_t columns_;
  GridMode gridMode_;
  double& frequencyOut_;
  bool preview_;
  TriggerType triggerType_;
};

}  // namespace detail

}  // namespace oxmira
