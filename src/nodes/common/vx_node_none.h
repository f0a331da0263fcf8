#pragma once
// The node that holds no data at all. It stands where an operation must return a node but has nothing to put
// into it; it answers every query as an empty node and refuses every operation that needs data chunks.

#include "nodes/common/vx_node.h"

namespace oxmira {

class VxNodeNone : public VxNode {
 public:
  explicit VxNodeNone(bool hasTimestamp) : VxNode(hasTimestamp) {}

  void accept(CoreNodeVisitor& visitor) const override;
  // A new VxNodeNone with this node's has-timestamp flag, time base, chunked and equisampled flags.
  std::shared_ptr<VxNode> copyEmpty() override;
  std::shared_ptr<VxNode> copyLastDataChunk() override { return copyEmpty(); }
  std::shared_ptr<VxNode> copyDataChunksNewerThan(TickType) override { return nullptr; }
  size_t size() const override { return 0; }
  void growBy(size_t count) override;
  TickType timestampDelta() const override { return 0; }
  // A new all-zero header each call.
  std::shared_ptr<ChunkHeader> getChunkHeader(size_t index) const override;
  std::shared_ptr<ChunkHeader> lastChunkHeader() const override;
  void setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) override;
  void setLastContinuousTime(const ContinuousTime& time) override;
  void shiftBuffer() override;
  void clearLastBuffer() override;
  void clearSampleLostDetector() override;
  void split(std::vector<std::shared_ptr<VxNode>>& nodes, const StreamingTransitions& transitions,
             const std::string& deviceId) override;
  void copyTo(std::shared_ptr<VxNode> target, size_t count) const override;
  void copySelectedTo(std::shared_ptr<VxNode> target, size_t count) const override;
  void copyDisplayedTo(std::shared_ptr<VxNode> target, size_t count) const override;
  void transfer(std::shared_ptr<VxNode> target, size_t count) override;
  void transferRecycle(std::shared_ptr<VxNode> target, size_t count) override;
  void transferAndClear(std::shared_ptr<VxNode> target, size_t count) override;
  void moveFirstChunkData(std::shared_ptr<VxNode> target) override;
  void removeEmptyChunks() override;
  void removeUnfinishedChunks() override;
  bool removeChunk(TickType timestamp) override;
  bool makeDataChunk(const VxNode* source, TickType start, TickType stop, TickType trigger,
                     bool finished) override;
  bool makeDataChunkResampled(const VxNode* source, ChunkMetaData& meta, TickType start, TickType stop,
                              TickType gridDelta, size_t columns, GridMode mode, GridOperation operation,
                              bool finished, size_t row, size_t rows, GridDirection direction) override;
  bool appendToDataChunk(const VxNode* source, TickType start, TickType stop, TickType trigger,
                         bool finished) override;
  void updateTimestamp(TickType) override {}
  void setNodeLastTimestamp(TickType) override {}
  TickType latestTimestamp() const override { return 0; }
  TickType latestTimestampOfChunkAt(size_t) const override { return 0; }
};

}  // namespace oxmira
