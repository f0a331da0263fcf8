#pragma once
// The instruction list: the compiler's working form of a sequencer program between the evaluation of the
// syntax tree and assembly, an ordered list of entries.

#include <cstdint>
#include <memory>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/assembler.h"
#include "vxAWG/vxAWGCompilerLib/node.h"

namespace oxmira {

class AsmList {
 public:
  struct Asm {
    // Running id from createUniqueID; a play-graph node names the entry that carries it by this id.
    int32_t id = 0;
    // The instruction, a pseudo-instruction, or no command for a placeholder.
    Assembler instruction;
    // 1-based line of the program text that produced the entry; 0 when there is none.
    int32_t sourceLine = 0;
    // The play-graph node of a placeholder entry; copies of an entry share it.
    std::shared_ptr<Node> node;
    // Keeps the optimizer away from the entry.
    bool disableOpt = false;

    // The calling thread's next entry id; with `reset`, restarts the numbering at 0 and returns 0 without
    // using it up.
    static int32_t createUniqueID(bool reset);
  };

  void append(const Asm& entry) { entries.push_back(entry); }
  void append(const AsmList& other) { entries.insert(entries.end(), other.entries.begin(), other.entries.end()); }
  // Takes the entries of a list that is not needed any more: an operator over an operator over ... moves
  // each entry once instead of copying the whole growing list at every level.
  void append(AsmList&& other) {
    if (entries.empty()) {
      entries.swap(other.entries);
    } else {
      entries.insert(entries.end(), std::make_move_iterator(other.entries.begin()),
                     std::make_move_iterator(other.entries.end()));
    }
    other.entries.clear();
  }

  std::vector<Asm> entries;
};

}  // namespace oxmira
