#pragma once
// The instruction list: the compiler's working form of a sequencer program between the evaluation of the
// syntax tree and assembly, an ordered list of entries. Placeholder entries (no command) carry the
// play-graph node that the cache planner later replaces by instructions.
//
// Its text form is assembler text, one line per entry: an instruction, label, comment, message or error as
// Assembler::str writes it (" #disableOpt" behind an instruction the optimizer must leave alone), a
// placeholder as "placeholder # " and its node's JSON. Reading it back links the nodes again; entry ids
// are handed out in list order, and each node's "asmId" is written as the number its entry gets then.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/lowering/assembler.h"
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"

namespace oxmira {

class AsmList {
 public:
  struct Asm {
    // Running id from createUniqueID; a play-graph node names the entry that carries it by this id.
    int32_t id = 0;
    // 1-based line of the program text that produced the entry; 0 when there is none.
    int32_t sourceLine = 0;
    // The instruction, a pseudo-instruction, or no command for a placeholder.
    Assembler instruction;
    // The play-graph node of a placeholder entry; copies of an entry share it.
    std::shared_ptr<Node> node;
    // Keeps the optimizer away from the entry.
    bool disableOpt = false;

    // The calling thread's next entry id; with `reset`, restarts the numbering at 0 and returns 0 without
    // using it up.
    static int32_t createUniqueID(bool reset);
    // The calling thread's counter createUniqueID takes its ids from: a builder that stays on one thread
    // finds it once instead of at every entry (finding a thread's variable is a call into the dynamic
    // linker from a library loaded at run time).
    static int32_t& threadIdCounter() noexcept;
    // The compact JSON of the entry's node as its placeholder line carries it ('#' written as \u0023);
    // `numbers` maps entry ids to their numbers in the text.
    std::string serializeNodeToJsonString(const std::map<int32_t, int32_t>& numbers) const;
  };

  // Short lists, as every construct makes and drops, come from the compile arena, a freed buffer serving the
  // next list of its size; long ones grow in kept blocks (the arena hands its large buffers to them).
  using Entries = std::vector<Asm, RecyclingAllocator<Asm>>;

  void append(const Asm& entry) {
    reserveOneMore();
    entries.push_back(entry);
  }
  void append(Asm&& entry) {
    reserveOneMore();
    entries.push_back(std::move(entry));
  }
  // Room for one more entry. A list grows from eight entries on: most constructs make a few, which would
  // otherwise be moved each time the list doubles on the way.
  void reserveOneMore() {
    if (entries.size() == entries.capacity()) entries.reserve(entries.empty() ? 8 : 2 * entries.size());
  }
  void append(const AsmList& other) {
    entries.insert(entries.end(), other.entries.begin(), other.entries.end());
  }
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

  // The listing: per entry, with `showLineAndId` its line and id ("%3d (%3d): "), then its text; a
  // placeholder as an empty line, or with `showPlaceholders` as "// placeholder: <node>" ("// <empty
  // command>" without a node).
  void print(bool showPlaceholders, std::ostream& out, bool showLineAndId) const;
  // The text form. A node whose entry id has no number throws std::out_of_range.
  std::string serialize() const;
  // Reads the text form back: the list (entry ids drawn in order, each entry's sourceLine its index) and
  // the reading assembler's report. A syntax error, or a placeholder line whose node JSON does not read,
  // throws VXAWGCompilerException.
  static std::pair<AsmList, std::string> parseStringToAsmList(const std::string& text);
  static AsmList deserialize(const std::string& text) { return parseStringToAsmList(text).first; }
  // The highest register number any entry uses, at least 0.
  int32_t maxRegister() const;

  Entries entries;
};

// A list grows and passes its entries on by moving them; an entry that could throw while moving would be
// copied instead, text and node included.
static_assert(std::is_nothrow_move_constructible_v<AsmList::Asm> &&
              std::is_nothrow_move_assignable_v<AsmList::Asm>);

}  // namespace oxmira
