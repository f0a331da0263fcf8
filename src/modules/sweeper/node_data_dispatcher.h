#pragma once
// NodeDataPathDispatcher: splits the one stream of polled node data of a lock-in sweep into one stream per
// node path. Each path is registered with `dispatch` before data flows; the dispatcher is then connected as
// the sink of the stream and pushes every value into its path's stream. A path found in the index but without
// a consumer (an intermediate node of a registered path) drops its data; a path not in the index goes to the
// default sink given at construction. Paths match exactly, letter case included; '*' is no wildcard here.

#include <memory>
#include <utility>

#include "modules/sweeper/data_stream.h"
#include "nodes/common/node_data.h"
#include "utils/path/node_path.h"
#include "utils/path/path_index.h"

namespace oxmira {

class NodeDataPathDispatcher {
 public:
  using Value = std::unique_ptr<NodeData>;
  using Definition = data_stream::SourceDefinition<Value>;

  template <typename DefaultSink>
  explicit NodeDataPathDispatcher(DefaultSink defaultSink)
      : unmatched_(), defaultConnection_(unmatched_.source().connect(std::move(defaultSink))) {}
  NodeDataPathDispatcher(NodeDataPathDispatcher&&) noexcept = default;
  NodeDataPathDispatcher& operator=(NodeDataPathDispatcher&&) noexcept = default;

  // The stream of `path`; a second call for the same path gives the same stream.
  data_stream::Source<Value> dispatch(const NodePath& path) {
    return index_.addPath(path.string()).first.payload.source();
  }
  void operator()(Value data) const;

 private:
  // Destroyed last to first: the default sink's connection, then the unmatched stream, then the index.
  PathIndex<Definition> index_;
  Definition unmatched_;
  data_stream::ScopedConnection defaultConnection_;
};

}  // namespace oxmira
