#include "nodes/common/core_node_tree.h"

#include "nodes/common/vx_node.h"

namespace oxmira {

namespace {

// The merge walk shared by copyTo and transferTo: `passOver` handles a target entry the source lacks (and
// returns the iterator after it), `merge` moves the source node's data into the target node.
template <typename PassOver, typename Merge>
void mergeWalk(const CoreNodeTree& source, CoreNodeTree& target, PassOver passOver, Merge merge) {
  auto cursor = target.begin();
  for (const auto& [path, node] : source) {
    while (cursor != target.end() && cursor->first < path) {
      cursor = passOver(cursor, *node);
    }
    if (cursor == target.end() || cursor->first != path) {
      cursor = target.insert(path, node->copyEmpty()).first;
    }
    merge(*node, cursor->second);
    ++cursor;
  }
}

}  // namespace

void copyTo(const CoreNodeTree& source, CoreNodeTree& target) {
  mergeWalk(
      source, target,
      [](CoreNodeTree::iterator it, const VxNode& next) {
        it->second->growBy(next.size());
        return std::next(it);
      },
      [](VxNode& node, const std::shared_ptr<VxNode>& into) { node.copyTo(into, node.size()); });
}

void transferTo(const CoreNodeTree& source, CoreNodeTree& target, size_t count) {
  mergeWalk(
      source, target,
      [&target, count](CoreNodeTree::iterator it, const VxNode&) {
        if (it->second->empty()) {
          return target.erase(it);
        }
        it->second->growBy(count);
        return std::next(it);
      },
      [count](VxNode& node, const std::shared_ptr<VxNode>& into) { node.transfer(into, count); });
}

size_t getChunkCount(const CoreNodeTree& tree) {
  return tree.empty() ? 0 : tree.begin()->second->size();
}

void shiftChunks(const CoreNodeTree& tree) {
  for (const auto& entry : tree) {
    entry.second->shiftBuffer();
  }
}

void appendChunks(const CoreNodeTree& tree) {
  for (const auto& entry : tree) {
    entry.second->growBy(1);
  }
}

}  // namespace oxmira
