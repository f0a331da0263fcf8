#pragma once
// The records that a poll hands out, one per node path: either the whole received event or the
// elements decoded from it. Consumers dispatch on the kind of record with a NodeDataVisitor.

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "api/common/event_allocator.h"
#include "nodes/common/container/buffer_pool.h"
#include "nodes/common/fwd.h"

namespace oxmira {

template <typename T>
class NodeDataHolder;

// One operation per kind of record; the default bodies ignore the record, so a consumer
// overrides only the kinds it handles.
class NodeDataVisitor {
 public:
  virtual ~NodeDataVisitor() = default;

  virtual void visit(const VxEventHolder&) {}
  virtual void visit(std::vector<CoreDemodSample>&) {}
  virtual void visit(std::vector<CoreDouble>&) {}
  virtual void visit(std::vector<CoreVectorData>&) {}
  virtual void visit(std::vector<KvtWaveformVectorData>&) {}
  virtual void visit(std::vector<KvtResultLoggerVectorData>&) {}
  virtual void visit(std::vector<KvtScopeVectorData>&) {}
  virtual void visit(std::vector<KvtDemodulatorVectorData>&) {}
  virtual void visit(std::vector<KvtPidVectorData>&) {}
  virtual void visit(std::vector<KvtBoxcarVectorData>&) {}

  // Samples reach these first, still undecoded when their records came in an event: a consumer that
  // stores them decodes them straight into its own storage (NodeDataHolder::appendTo). By default they
  // are decoded here and handed to the operation of their element vector, so a consumer that has no use
  // for samples overrides these with empty bodies.
  virtual void visit(NodeDataHolder<CoreDemodSample>& samples);
  virtual void visit(NodeDataHolder<CoreDouble>& samples);
};

// The data received for one node path. Owned through unique_ptr<NodeData> and destroyed
// through this base; the path never changes.
class NodeData {
 public:
  explicit NodeData(std::string path) : path_(std::move(path)) {}
  virtual ~NodeData() = default;
  NodeData(const NodeData&) = delete;
  NodeData& operator=(const NodeData&) = delete;

  const std::string& path() const noexcept { return path_; }
  // Calls the visitor's operation for this record's kind.
  virtual void accept(NodeDataVisitor& visitor) = 0;

 private:
  std::string path_;
};

// How the records of an event become elements: `append` decodes the event's first `count` records to the
// end of `out` (whose room the caller has made), `timestamp` reads the timestamp of record `index`.
template <typename T>
struct SampleRecordDecoder {
  void (*append)(const VXEvent& event, size_t count, std::vector<T>& out);
  TickType (*timestamp)(const VXEvent& event, size_t index);
};

// The decoder of the element types whose records polls hand on undecoded: demodulator samples and
// timestamped doubles.
template <typename T>
SampleRecordDecoder<T> sampleRecordDecoder();
template <>
SampleRecordDecoder<CoreDemodSample> sampleRecordDecoder();
template <>
SampleRecordDecoder<CoreDouble> sampleRecordDecoder();

// The elements received for one path. `T` is one of the element types the visitor names. The elements are
// either given decoded or kept as the records of their event until a consumer asks for them: `data()`
// decodes them into storage of the buffer store, `appendTo` straight into the consumer's storage, so that
// a poll decodes each record once.
template <typename T>
class NodeDataHolder final : public NodeData {
 public:
  NodeDataHolder(std::string path, std::vector<T> data) : NodeData(std::move(path)), data_(std::move(data)) {}
  // The first `count` records of `event`, decoded only when asked for.
  NodeDataHolder(std::string path, VxEventHolder event, size_t count, SampleRecordDecoder<T> decoder)
      : NodeData(std::move(path)), event_(std::move(event)), pending_(count), decoder_(decoder) {}

  // The elements, decoded first when they are still records.
  std::vector<T>& data() {
    if (pending_ != 0) {
      std::vector<T> decoded = BufferPool<T>::instance().take(pending_);
      decoder_.append(event_.rawEvent(), pending_, decoded);
      data_.swap(decoded);
      release();
    }
    return data_;
  }
  // Records not decoded yet.
  bool pending() const noexcept { return pending_ != 0; }
  size_t size() const noexcept { return pending_ != 0 ? pending_ : data_.size(); }
  // The timestamps of the elements, in order; records are read without being decoded.
  std::vector<TickType> timestamps() const {
    std::vector<TickType> result;
    result.reserve(size());
    for (size_t i = 0; i < size(); ++i) {
      result.push_back(timestampAt(i));
    }
    return result;
  }
  TickType timestampAt(size_t index) const {
    return pending_ != 0 ? decoder_.timestamp(event_.rawEvent(), index) : data_[index].timestamp;
  }
  // Appends the elements to `out`, which has room for them, and is left empty: records are decoded straight
  // into `out`, decoded elements are copied.
  void appendTo(std::vector<T>& out) {
    if (pending_ != 0) {
      decoder_.append(event_.rawEvent(), pending_, out);
      release();
      return;
    }
    out.insert(out.end(), data_.begin(), data_.end());
    data_.clear();
  }

  void accept(NodeDataVisitor& visitor) override {
    if constexpr (requires { visitor.visit(*this); }) {
      visitor.visit(*this);
    } else {
      visitor.visit(data_);
    }
  }

 private:
  void release() {
    pending_ = 0;
    event_ = VxEventHolder();
  }

  std::vector<T> data_;
  VxEventHolder event_;
  size_t pending_ = 0;
  SampleRecordDecoder<T> decoder_{};
};

// A whole received event, handed on undecoded.
class VxEventWrapper final : public NodeData {
 public:
  VxEventWrapper(std::string path, VxEventHolder event) : NodeData(std::move(path)), event_(std::move(event)) {}

  const VxEventHolder& event() const noexcept { return event_; }
  void accept(NodeDataVisitor& visitor) override { visitor.visit(event_); }

 private:
  VxEventHolder event_;
};

}  // namespace oxmira
