#pragma once
// A node of the play graph: the graph of everything a program plays, loads or configures, one node per
// placeholder of the instruction list, built while the syntax tree is evaluated. Nodes are always held by
// shared pointers. A chain of nodes hangs on `next`; a branch node holds the first node of each branch, a
// loop node the head of its argument and body chain.

#include <cstdint>
#include <memory>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/asm_register.h"

namespace oxmira {

class Node : public std::enable_shared_from_this<Node> {
 public:
  enum NodeType : int32_t { load = 1, play = 2, branch = 4, loopNode = 8, setvar = 16 };

  Node() = default;
  Node(NodeType type, int32_t asmId) : type(type), asmId(asmId) {}

  // The last node of the chain that starts at `node`, following `next`; null for null.
  static std::shared_ptr<Node> last(std::shared_ptr<Node> node) {
    while (node && node->next) node = node->next;
    return node;
  }

  NodeType type = load;
  // Id of the instruction-list entry the node belongs to.
  int32_t asmId = -1;
  std::shared_ptr<Node> next;
  // The first node of each branch of a branch node.
  std::vector<std::shared_ptr<Node>> branches;
  // Head of a loop node's chain of argument and body nodes.
  std::shared_ptr<Node> loop;
  bool loopBodyRunsAtLeastOnce = false;
  bool branchMaySkipAllBodies = false;
  // The variable's register of a set-variable node.
  AsmRegister indexOffsetReg;
};

}  // namespace oxmira
