#pragma once
// What the cache planner records per play-graph node, found by the node's address: an open-addressed table
// of (node, record) slots over values kept in blocks that never move. A planner looks a node up several
// times per walk of the graph; a table of the standard library paid a hash node (an allocation) per node
// and a chain of pointers per look-up, which made the planner's walks cost several times the graph itself.
//
// A reference to a value stays valid for the table's life, also while more nodes are entered. The table
// says nothing about the node's lifetime: a caller that needs the node to stay (so that its address is not
// handed to a new node) keeps a shared pointer in the value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"

namespace oxmira {

class Node;

template <class Value>
class NodeTable {
 public:
  NodeTable() = default;
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;

  // The value of `node`, default-made when the node is new.
  Value& operator[](const Node* node) {
    if (node == nullptr) {
      hasNull_ = true;
      return null_;
    }
    if (2 * (count_ + 1) > slots_.size()) grow();
    Slot& slot = slots_[probe(slots_, node)];
    if (slot.node == nullptr) {
      slot.node = node;
      slot.value = &append();
    }
    return *slot.value;
  }

  // The value of `node`; null for a node never entered.
  Value* find(const Node* node) { return lookup(node); }
  const Value* find(const Node* node) const { return lookup(node); }

  std::size_t size() const noexcept { return count_ + (hasNull_ ? 1 : 0); }

  // Forgets every node; the slots and value blocks are kept for reuse.
  void clear() {
    null_ = Value{};
    hasNull_ = false;
    if (count_ == 0) return;
    for (Slot& slot : slots_) slot = Slot{};
    for (std::size_t i = 0; i < count_; ++i) at(i) = Value{};
    count_ = 0;
  }

 private:
  struct Slot {
    const Node* node = nullptr;
    Value* value = nullptr;
  };
  using Slots = KeptVector<Slot>;
  static constexpr std::size_t kBlockValues = 256;
  static constexpr std::size_t kFirstSlots = 256;

  Value* lookup(const Node* node) const {
    if (node == nullptr) return hasNull_ ? &null_ : nullptr;
    if (slots_.empty()) return nullptr;
    return slots_[probe(slots_, node)].value;
  }

  // The slot that holds `node`, or the empty slot where it would go.
  static std::size_t probe(const Slots& slots, const Node* node) {
    const std::size_t mask = slots.size() - 1;
    // Records are at least 16-byte aligned: the low bits say nothing.
    const uint64_t bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(node) >> 4);
    std::size_t at = static_cast<std::size_t>(bits * 0x9E3779B97F4A7C15ull >> 32) & mask;
    while (slots[at].node != nullptr && slots[at].node != node) at = (at + 1) & mask;
    return at;
  }

  void grow() {
    Slots larger(slots_.empty() ? kFirstSlots : 2 * slots_.size());
    for (const Slot& slot : slots_) {
      if (slot.node != nullptr) larger[probe(larger, slot.node)] = slot;
    }
    slots_.swap(larger);
  }

  Value& at(std::size_t i) { return blocks_[i / kBlockValues][i % kBlockValues]; }

  Value& append() {
    if (count_ == blocks_.size() * kBlockValues) blocks_.push_back(std::make_unique<Value[]>(kBlockValues));
    return at(count_++);
  }

  Slots slots_;
  std::vector<std::unique_ptr<Value[]>> blocks_;
  std::size_t count_ = 0;
  // The null node has a value too, beside the slots (whose empty ones hold null).
  mutable Value null_{};
  bool hasNull_ = false;
};

}  // namespace oxmira
