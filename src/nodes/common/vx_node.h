#pragma once
// The abstract node: what the rest of the system does with node data without knowing its element type.
//
// Every node value (a streamed signal, a setting read back, a module result) lives in an object derived from
// `VxNode`. It carries the attributes every node has (time base, lower-case name, poll flags, chunked,
// equisampled and has-timestamp flags) and declares, as virtual operations, copying, transferring, splitting,
// trimming, sizing, time-stamp queries and chunk-header access. The implementations are the container
// template `VxData<T>` and `VxNodeNone`, the node that holds nothing. A node has no lock: one thread uses it
// at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/common/fwd.h"

struct VXEvent;

namespace oxmira {

// The 32-bit poll option set of a node. Bit 0x2 has no meaning here and is stored with the others.
enum class PollFlags : uint32_t {
  DEFAULT = 0x0000,
  // fill detected holes
  FILL = 0x0001,
  // throw when sample loss is found
  THROW = 0x0004,
  // detect holes (lost samples)
  DETECT = 0x0008,
};
constexpr PollFlags operator|(PollFlags a, PollFlags b) {
  return static_cast<PollFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool hasFlag(PollFlags flags, PollFlags bit) {
  return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(bit)) != 0;
}
// Converts a plain unsigned integer into PollFlags unchanged.
constexpr PollFlags toPollFlags(unsigned int value) {
  return static_cast<PollFlags>(value);
}

// The default time base: 1/210 000 000 s per tick.
inline constexpr double kDefaultTimeBase = 1.0 / 210e6;

class VxNode {
 public:
  explicit VxNode(bool hasTimestamp);
  virtual ~VxNode();

  virtual void accept(CoreNodeVisitor& visitor) const = 0;
  virtual std::shared_ptr<VxNode> copyEmpty() = 0;
  virtual std::shared_ptr<VxNode> copyLastDataChunk() = 0;
  virtual std::shared_ptr<VxNode> copyDataChunksNewerThan(TickType timestamp) = 0;
  virtual bool empty() const { return true; }
  virtual bool emptyChunks() const { return true; }
  // No container overrides these: appending a plain value to a node is a programming error.
  virtual void append(uint8_t value);
  virtual void append(double value);
  virtual void append(int64_t value);
  virtual void append(uint64_t value);
  virtual void appendData(const VXEvent& event);
  virtual double toDouble() const;
  // Number of chunks.
  virtual size_t size() const = 0;
  virtual void resize(size_t) {}
  virtual void resizeGrowAtFront(size_t) {}
  virtual void growBy(size_t count) = 0;
  virtual bool alignFront(TickType&) { return true; }
  virtual void throwIfSampleLoss(bool) {}
  virtual void detectHoles(bool) {}
  virtual void fillHoles(bool) {}
  virtual TickType timestampDelta() const = 0;
  virtual std::shared_ptr<ChunkHeader> getChunkHeader(size_t index) const = 0;
  virtual std::shared_ptr<ChunkHeader> lastChunkHeader() const = 0;
  virtual void setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) = 0;
  virtual void setLastContinuousTime(const ContinuousTime& time) = 0;
  virtual void shiftBuffer() = 0;
  virtual void clearLastBuffer() = 0;
  virtual void clearSampleLostDetector() = 0;
  virtual void split(std::vector<std::shared_ptr<VxNode>>& nodes, const StreamingTransitions& transitions,
                     const std::string& deviceId) = 0;
  virtual void copyTo(std::shared_ptr<VxNode> target, size_t count) const = 0;
  virtual void copySelectedTo(std::shared_ptr<VxNode> target, size_t count) const = 0;
  virtual void copyDisplayedTo(std::shared_ptr<VxNode> target, size_t count) const = 0;
  virtual void transfer(std::shared_ptr<VxNode> target, size_t count) = 0;
  virtual void transferRecycle(std::shared_ptr<VxNode> target, size_t count) = 0;
  virtual void transferAndClear(std::shared_ptr<VxNode> target, size_t count) = 0;
  virtual void moveFirstChunkData(std::shared_ptr<VxNode> target) = 0;
  virtual void removeEmptyChunks() = 0;
  virtual void removeUnfinishedChunks() = 0;
  virtual bool removeChunk(TickType timestamp) = 0;
  virtual bool makeDataChunk(const VxNode* source, TickType start, TickType stop, TickType trigger,
                             bool finished) = 0;
  virtual bool makeDataChunkResampled(const VxNode* source, ChunkMetaData& meta, TickType start,
                                      TickType stop, TickType gridDelta, size_t columns, GridMode mode,
                                      GridOperation operation, bool finished, size_t row, size_t rows,
                                      GridDirection direction) = 0;
  virtual bool appendToDataChunk(const VxNode* source, TickType start, TickType stop, TickType trigger,
                                 bool finished) = 0;
  virtual void updateTimestamp(TickType timestamp) = 0;
  virtual void setNodeLastTimestamp(TickType timestamp) = 0;
  virtual TickType latestTimestamp() const = 0;
  virtual TickType latestTimestampOfChunkAt(size_t index) const = 0;

  double timeBase() const { return timeBase_; }
  void setTimeBase(double timeBase) { timeBase_ = timeBase; }
  // The name is always stored lower-case.
  const std::string& name() const { return name_; }
  void setName(std::string_view name);
  void setName(const unsigned char* name);
  // Refuses (Exception) a path whose upper-cased form differs from the upper-cased name; an unnamed node
  // accepts any path.
  void checkPath(std::string_view path) const;
  void checkPath(const unsigned char* path) const;
  PollFlags pollFlags() const { return pollFlags_; }
  // Stores the flags, then switches filling, detection and throwing as bits 0x1, 0x8 and 0x4 say.
  void setPollFlags(PollFlags flags);
  bool isChunked() const { return chunked_; }
  void setChunked(bool chunked) { chunked_ = chunked; }
  bool isEquiSampled() const { return equiSampled_; }
  void setEquiSampled(bool equiSampled) { equiSampled_ = equiSampled; }
  bool hasTimestamp() const { return hasTimestamp_; }

 protected:
  VxNode(const VxNode&) = default;
  VxNode& operator=(const VxNode&) = default;

 private:
  double timeBase_ = kDefaultTimeBase;
  std::string name_;
  PollFlags pollFlags_ = PollFlags::DEFAULT;
  bool chunked_ = false;
  bool equiSampled_ = false;
  bool hasTimestamp_;
};

// VXAPIException "Illegal signal index <index>.".
[[noreturn]] void throwExceptionIllegalIndex(size_t index);
// VXAPIException "Accessing last data chunk on empty data.".
[[noreturn]] void throwLastDataChunkNotFound();

}  // namespace oxmira
