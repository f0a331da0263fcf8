#pragma once
// The collection of node data that polls and modules produce and consume: an ordered map from node path to
// the node holding the path's data. Nodes are shared: copying an entry copies the pointer, not the node. One
// thread uses a tree at a time.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "nodes/common/fwd.h"

namespace oxmira {

class CoreNodeTree {
 public:
  using Map = std::map<std::string, std::shared_ptr<VxNode>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  // The entry of the path, inserted with an empty pointer when missing.
  std::shared_ptr<VxNode>& operator[](const std::string& path) { return nodes_[path]; }
  // Throws std::out_of_range for a missing path.
  const std::shared_ptr<VxNode>& at(const std::string& path) const { return nodes_.at(path); }
  // Inserts only when the path has no entry yet.
  std::pair<iterator, bool> insert(const std::string& path, const std::shared_ptr<VxNode>& node) {
    return nodes_.emplace(path, node);
  }
  std::pair<iterator, bool> insert(const std::pair<std::string, std::shared_ptr<VxNode>>& entry) {
    return nodes_.insert(entry);
  }
  iterator find(const std::string& path) { return nodes_.find(path); }
  const_iterator find(const std::string& path) const { return nodes_.find(path); }
  bool contains(const std::string& path) const { return nodes_.count(path) != 0; }
  iterator erase(iterator position) { return nodes_.erase(position); }
  size_t erase(const std::string& path) { return nodes_.erase(path); }
  void clear() { nodes_.clear(); }
  void swap(CoreNodeTree& other) { nodes_.swap(other.nodes_); }
  bool empty() const { return nodes_.empty(); }
  size_t size() const { return nodes_.size(); }

  iterator begin() { return nodes_.begin(); }
  iterator end() { return nodes_.end(); }
  const_iterator begin() const { return nodes_.begin(); }
  const_iterator end() const { return nodes_.end(); }

 private:
  Map nodes_;
};

// The free functions assume every entry they touch holds a node.

// Copies all chunks of every source node into the target node of the same path (made with copyEmpty when
// missing); target nodes the source lacks, passed on the way, grow by the next source node's chunk count.
void copyTo(const CoreNodeTree& source, CoreNodeTree& target);
// Transfers `count` chunks of every source node into the target node of the same path; target nodes the
// source lacks, passed on the way, are removed when empty and otherwise grow by `count`.
void transferTo(const CoreNodeTree& source, CoreNodeTree& target, size_t count);
// The chunk count of the node with the smallest path; 0 for an empty tree.
size_t getChunkCount(const CoreNodeTree& tree);
// shiftBuffer on every node, in path order.
void shiftChunks(const CoreNodeTree& tree);
// growBy(1) on every node, in path order.
void appendChunks(const CoreNodeTree& tree);

}  // namespace oxmira
