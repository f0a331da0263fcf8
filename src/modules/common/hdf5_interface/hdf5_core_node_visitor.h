#pragma once
// HDF5CoreNodeVisitor: writes one node of a tree into the open file of an HDF5FileCreator.
//
// The saver visits every node twice. With `collectTimestamps` set, a visit only records the created
// timestamps of the node's chunks in `nodeTimestamps`; from them the saver numbers the chunks of the whole
// tree. Otherwise a visit writes the node's chunk of number `chunkNumber` below the group
// "/<groupNumber, at least three digits><node path>": one dataset per column, the "chunkheader" of a chunked
// node, the "sweeperheader" of a sweeper wave, and the "nodetype" and "timebase" attributes of the node types
// that have a type name. An empty chunk writes the node's newest value instead, into datasets the group does
// not hold yet.
//
// A visitor serves one node in one pass. Node types without an override (VxNodeNone, CoreError and the
// KVT vector types but PID) leave no trace in the file.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nodes/common/core_node_visitor.h"

namespace oxmira {

class HDF5FileCreator;

class HDF5CoreNodeVisitor : public CoreNodeVisitor {
 public:
  // Node path to the chunk number of each of its chunks, in chunk-list order.
  using ChunkIndices = std::map<std::string, std::vector<uint64_t>>;

  // `creator` may be empty for the collecting pass.
  HDF5CoreNodeVisitor(const std::string& nodePath, std::shared_ptr<HDF5FileCreator> creator);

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
  // Rows are split only above 4 values while a scope wave is written.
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

  // Lets the node accept this visitor.
  void getNodeTypeAndCallWriteChunks(const VxNode& node);

  // path of the node as keyed in the tree; names its group
  std::string nodePath;
  // shared with the saver and the other visitors; empty in the collecting pass
  std::shared_ptr<HDF5FileCreator> fileCreator;
  // true: a visit only collects timestamps
  bool collectTimestamps = false;
  // output of the collecting pass: node path to the created timestamps of its chunks
  std::map<std::string, std::vector<uint64_t>> nodeTimestamps;
  // input of the writing pass, owned by the saver (none: no chunk of a chunked node is written)
  const ChunkIndices* chunkIndices = nullptr;
  // the chunk number this writing visit writes
  uint64_t chunkNumber = 0;
  // the number the chunk group carries when the creator numbers its chunk groups
  uint64_t groupNumber = 0;

 private:
  template <typename T>
  void writeChunks(const VxData<T>& node);
  template <typename Iterator>
  void writeChunkForAllTypes(Iterator chunk, const std::string& groupName, uint64_t rowCount);
  template <typename Iterator, typename V>
  void writeChunk(Iterator chunk, const std::string& groupName, uint64_t rowCount, V tag);
  template <typename T>
  void writeOneValueIfNoneExistsForAllTypes(const VxData<T>& node, const std::string& groupName);
  template <typename T, typename V>
  void writeOneValueIfNoneExists(const VxDataChunk<T>& oneValue, const std::string& groupName, V tag);
  void writeSweeperHeader(const VxDataChunk<CoreSweeperWave>& chunk, const std::string& groupName);
};

// The created timestamp of each chunk of a chunked node (0 for a chunk without header), in list order; the
// single value 0 for a node that is not chunked.
template <typename T>
std::vector<uint64_t> getTimeStampsOfNode(const VxData<T>& node);

}  // namespace oxmira
