#pragma once
// A node of the play graph: the graph of everything a program plays, loads or configures, one node per
// placeholder of the instruction list, built while the syntax tree is evaluated. Nodes are always held by
// shared pointers. A chain of nodes hangs on `next`; a branch node holds the first node of each branch, a
// loop node the head of its argument and body chain.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/asm_register.h"
#include "vxAWG/vxAWGCompilerLib/play_config.h"

namespace oxmira {

class Node : public std::enable_shared_from_this<Node> {
 public:
  enum NodeType : int32_t {
    load = 1,
    play = 2,
    branch = 4,
    loopNode = 8,
    setvar = 16,
    rate = 32,
    lock = 64,
    unlock = 128,
    syncPelmora = 256,
    table = 512,
    setprecomp = 4096,
    syncVantok = 8192,
    plainload = 16384,
    awgReady = 32768,
  };

  Node() = default;
  // With one empty waveform slot per AWG core of the group.
  Node(NodeType type, int32_t asmId, int32_t deviceCount = 1)
      : type(type), asmId(asmId), wavesPerDev(static_cast<std::size_t>(deviceCount > 0 ? deviceCount : 0)) {}

  // "load", "play", "branch", "loop", "setvar", "rate", "lock", "unlock", "sync_pelmora", "table",
  // "setprecomp", "sync_vantok", "plainload", "awg_ready"; "unknown" for any other value.
  static const char* type2str(NodeType type) {
    switch (type) {
      case load:
        return "load";
      case play:
        return "play";
      case branch:
        return "branch";
      case loopNode:
        return "loop";
      case setvar:
        return "setvar";
      case rate:
        return "rate";
      case lock:
        return "lock";
      case unlock:
        return "unlock";
      case syncPelmora:
        return "sync_pelmora";
      case table:
        return "table";
      case setprecomp:
        return "setprecomp";
      case syncVantok:
        return "sync_vantok";
      case plainload:
        return "plainload";
      case awgReady:
        return "awg_ready";
    }
    return "unknown";
  }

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
  // Per AWG core of the group, the name of the waveform the node plays or loads there.
  std::vector<std::optional<std::string>> wavesPerDev;
  // The slot of `wavesPerDev` the node is for; -1 for none.
  int32_t deviceIndex = -1;
  // The configuration the play asks for, the one in force at the node, and the one in force on arrival.
  PlayConfig config;
  PlayConfig currentCwvf;
  PlayConfig incomingCwvf;
  // The register of an index or offset; on a set-variable node the variable's register.
  AsmRegister indexOffsetReg;
  int32_t length = 0;
  AsmRegister lengthReg;
  int32_t tableIndex = -1;
  // The rate in force at the node (a rate node's new rate); -1 for none.
  int32_t globalRate = -1;
  uint32_t defaultPrecompFlags = 0;
  int32_t trig = 0;
};

}  // namespace oxmira
