#pragma once
// The records that a poll hands out, one per node path: either the whole received event or the
// elements decoded from it. Consumers dispatch on the kind of record with a NodeDataVisitor.

#include <string>
#include <utility>
#include <vector>

#include "api/common/event_allocator.h"
#include "nodes/common/fwd.h"

namespace oxmira {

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

// The elements decoded for one path. `T` is one of the element types the visitor names.
template <typename T>
class NodeDataHolder final : public NodeData {
 public:
  NodeDataHolder(std::string path, std::vector<T> data) : NodeData(std::move(path)), data_(std::move(data)) {}

  std::vector<T>& data() noexcept { return data_; }
  void accept(NodeDataVisitor& visitor) override { visitor.visit(data_); }

 private:
  std::vector<T> data_;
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
