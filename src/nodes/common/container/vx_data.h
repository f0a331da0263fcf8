#pragma once
// VxData<T>: the one container in which the system keeps the data of a node.
//
// A node's data is a list of chunks (VxDataChunk<T>), oldest at the front, newest (the "last chunk") at the
// back. New values go into the last chunk. Chunks are shared objects: the copy constructor, the transfers and
// pushBackChunk(std::shared_ptr) hand over chunk objects, while the snapshot copies (copyLastDataChunk,
// copyDataChunksNewerThan), the copy operations (copyTo, ...) and pushBackChunk(const VxDataChunk&) make
// independent chunks with their own headers. Besides the chunks a node keeps its last value (the newest value
// it has seen) and a sample-loss detector that links the timestamps of successive events.
//
// Holders that do not know the element type work through the virtual operations of VxNode; typed access goes
// through the visitor (accept) or a cast to the concrete instance. A node has no lock: its holder serialises
// all access, also to chunks shared with other nodes.
//
// The member definitions live in vx_data_impl.h and are compiled once per element type in this folder's .cpp
// files; other code includes only this header.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "nodes/common/container/grid.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/sample_loss_detector.h"
#include "nodes/common/vx_node.h"

namespace oxmira {

template <typename T>
class VxData : public VxNode {
 public:
  using value_type = T;
  using Chunk = VxDataChunk<T>;
  using ChunkPtr = std::shared_ptr<Chunk>;
  using ChunkList = std::list<ChunkPtr>;
  using iterator = typename ChunkList::iterator;
  using const_iterator = typename ChunkList::const_iterator;
  using const_reverse_iterator = typename ChunkList::const_reverse_iterator;

  // A node without chunks whose last value is the element type's default.
  explicit VxData(bool hasTimestamp);
  // One new chunk holding `value`; the last value stays the default, last() nevertheless yields `value`.
  VxData(bool hasTimestamp, const T& value);
  // One chunk that is a deep copy of `chunk`.
  VxData(bool hasTimestamp, const Chunk& chunk);
  // Copies the node settings, last value and detector; shares the chunk objects of `other`.
  VxData(const VxData& other);
  VxData& operator=(const VxData&) = delete;
  ~VxData() override;

  // --- visitor and snapshots ---
  void accept(CoreNodeVisitor& visitor) const override;
  std::shared_ptr<VxNode> copyEmpty() override;
  std::shared_ptr<VxNode> copyLastDataChunk() override;
  std::shared_ptr<VxNode> copyDataChunksNewerThan(TickType timestamp) override;

  // --- queries ---
  bool empty() const override { return chunks_.empty(); }
  bool emptyChunks() const override;
  size_t size() const override { return chunks_.size(); }
  double toDouble() const override;
  const T& last() const;
  const T& lastValue() const { return lastValue_; }

  // --- decoding of events ---
  void appendData(const VXEvent& event) override;
  void appendDataEquisampled(const VXEvent& event);
  void appendDataNonEquisampled(const VXEvent& event);

  // --- sizing ---
  // Makes the chunk count `count`: new chunks (with the settings of the last chunk) go to the back, or to the
  // front with resizeGrowAtFront; surplus chunks leave from the front in both, so the newest stay.
  void resize(size_t count) override;
  void resizeGrowAtFront(size_t count) override;
  void growBy(size_t count) override;
  bool alignFront(TickType& timestamp) override;

  // --- sample-loss switches and time records ---
  void throwIfSampleLoss(bool on) override;
  void detectHoles(bool on) override;
  void fillHoles(bool on) override;
  TickType timestampDelta() const override;
  bool dataLoss();
  void clearSampleLostDetector() override;
  void updateTimestamp(TickType timestamp) override;
  void setNodeLastTimestamp(TickType timestamp) override;
  TickType latestTimestamp() const override;
  TickType latestTimestampOfChunkAt(size_t index) const override;

  // --- headers ---
  std::shared_ptr<ChunkHeader> getChunkHeader(size_t index) const override;
  std::shared_ptr<ChunkHeader> lastChunkHeader() const override;
  void setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) override;
  void setLastContinuousTime(const ContinuousTime& time) override;

  // --- recycling and removing ---
  void shiftBuffer() override;
  void clearLastBuffer() override;
  void removeEmptyChunks() override;
  void removeUnfinishedChunks() override;
  bool removeChunk(TickType createdTimestamp) override;
  void clear() { chunks_.clear(); }

  // --- splitting at streaming transitions ---
  void split(std::vector<std::shared_ptr<VxNode>>& nodes, const StreamingTransitions& transitions,
             const std::string& device) override;
  ChunkPtr makeNodeAddEmptyChunk(const ContinuousTime& time, std::vector<std::shared_ptr<VxNode>>& nodes);
  void makeNodeAddChunk(typename std::vector<T>::const_iterator first,
                        typename std::vector<T>::const_iterator last, const ContinuousTime& time,
                        std::vector<std::shared_ptr<VxNode>>& nodes);

  // --- copying and transferring ---
  void copyTo(std::shared_ptr<VxNode> target, size_t count) const override;
  void copySelectedTo(std::shared_ptr<VxNode> target, size_t count) const override;
  void copyDisplayedTo(std::shared_ptr<VxNode> target, size_t count) const override;
  void transfer(std::shared_ptr<VxNode> target, size_t count) override;
  void transferRecycle(std::shared_ptr<VxNode> target, size_t count) override;
  void transferAndClear(std::shared_ptr<VxNode> target, size_t count) override;
  void moveFirstChunkData(std::shared_ptr<VxNode> target) override;
  std::unique_ptr<VxData> transferAllDataChunks();

  // --- chunks on a grid ---
  bool makeDataChunk(const VxNode* source, TickType start, TickType end, TickType trigger,
                     bool withNeighbours) override;
  bool appendToDataChunk(const VxNode* source, TickType start, TickType end, TickType trigger,
                         bool withNeighbours) override;
  bool makeDataChunkResampled(const VxNode* source, ChunkMetaData& meta, TickType start, TickType step,
                              TickType trigger, size_t columns, GridMode mode, GridOperation operation,
                              bool newChunk, size_t row, size_t rows, GridDirection direction) override;

  // --- chunk list access ---
  const_iterator begin() const { return chunks_.begin(); }
  const_iterator end() const { return chunks_.end(); }
  const_reverse_iterator rbegin() const { return chunks_.rbegin(); }
  const_reverse_iterator rend() const { return chunks_.rend(); }
  // The last chunk's pointer; the empty-data error on a node without chunks.
  const ChunkPtr& back() const;
  ChunkPtr& lastDataChunkPtr();
  Chunk& lastDataChunk();
  const Chunk& lastDataChunk() const;
  // The chunk before the last one; the empty-data error when there are fewer than two chunks.
  const Chunk& previousDataChunk() const;
  bool findChunkByCreatedTS(TickType created, iterator& position);

  // --- appending ---
  // Appends a copy of `value` to the last chunk (the empty-data error on a node without chunks).
  void pushBackChunk(const T& value);
  // Appends a deep copy of `chunk` as the new last chunk.
  void pushBackChunk(const Chunk& chunk);
  // Appends the chunk object itself, shared with whoever else holds it.
  void pushBackChunk(ChunkPtr chunk);
  // Moves `values` into the last chunk and makes the newest of them the last value. Plain element types
  // (trivially copyable) leave `values` empty: an empty chunk takes the vector's storage as it is, a filled
  // one copies them in one block, and spent buffers are kept for reuse (BufferPool). Other types are moved
  // element by element and `values` keeps the moved-from elements.
  void appendNodeData(std::vector<T>& values);
  // Appends `count` elements that `decode` writes to the end of the vector it is handed: the last chunk's
  // storage, with room made for them as appendNodeData makes it. Polled records are decoded this way, once,
  // straight into the storage that the chunk and its readers share. Only for plain element types.
  void appendNodeData(size_t count, const std::function<void(std::vector<T>&)>& decode);
  void setLastTestOnly(const T& value) { lastValue_ = value; }
  void setLastValue(const T& value) { lastValue_ = value; }
  // The stored last value for decoders that build values in place (a vector's reassembly buffer).
  T& lastValueRef() { return lastValue_; }
  // The detector that links the timestamps of successive events, for decoders of their own.
  detail::SampleLossDetector& sampleLossDetector() { return detector_; }

  // --- invalid entries ---
  bool hasNans();
  bool findNans(const T& element) const;

  // Per-node hook; nothing to do for the instances of this family.
  void postprocess() {}

 private:
  template <bool growAtFront>
  void resizeImpl(size_t count);
  // Member templates, so that instances whose elements come from single records never compile them.
  template <typename Record>
  void appendRecords(const VXEvent& event);
  template <typename Record>
  void appendRecordsEquisampled(const VXEvent& event);
  // Settings (switches and last timestamp) of the last chunk, zero without chunks.
  ContinuousTime lastSettings() const;
  ChunkPtr newChunkWithSettings(const ContinuousTime& settings) const;
  // `target` as a node of this element type, or nullptr.
  static VxData* sameType(const std::shared_ptr<VxNode>& target);
  static const VxData* sameType(const VxNode* source);
  // The same, throwing "Nodes of different types cannot be transferred." for any other node.
  static VxData& requireSameType(const std::shared_ptr<VxNode>& target);
  static const VxData& requireSameType(const VxNode* source);
  template <typename Filter>
  void copyFiltered(const std::shared_ptr<VxNode>& target, size_t count, Filter filter) const;
  template <typename Prepare>
  size_t moveChunks(VxData& target, size_t count, Prepare prepare);
  void recycleInto(Chunk& chunk, const VxData& target) const;

  T lastValue_;
  ChunkList chunks_;
  detail::SampleLossDetector detector_;
};

}  // namespace oxmira
