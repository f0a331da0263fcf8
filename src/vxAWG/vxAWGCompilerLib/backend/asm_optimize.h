#pragma once
// The optimizer of the instruction list, in two stages of one compilation. Before the cache planner
// (`optimizePreWaveform`) it removes unreachable code; after it (`optimizePostWaveform`) it removes branches
// to the label right behind them, unused and duplicate labels, needless register zeroing and register
// writes nothing reads, maps the program's virtual registers onto the device's registers 1 to
// registerCount - 1 (retrying once with constant registers split when they do not suffice), and hands the
// texts of the program's `msg` and `err` entries to the message callbacks.
//
// Option bits: 1 one-step jumps, 2 unused and adjacent labels, 4 dead code (pre stage), 8 register zeroing
// and unread writes, 16 register allocation; any bit reports and drops the messages. A pass never erases
// an entry: it removes one by setting its command to none, keeping its place, line and node.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

// Register allocation found no device register for a virtual one: message 172 at the line of that
// register's first instruction.
class OptimizeException : public TextException {
 public:
  OptimizeException(std::string message, int32_t line)
      : TextException(std::move(message), "Optimize Exception"), line(line) {}
  int32_t line;
};

namespace asm_optimize_detail {

// Orders `items` by `key(item)`, a number below `keys`, keeping the order of items with equal keys: a
// counting sort, linear in the items and keys. Returns where each key's items start, and their end last.
template <class Items, class Key>
KeptVector<std::size_t> countingSort(Items& items, std::size_t keys, Key key) {
  KeptVector<std::size_t> start(keys + 1, 0);
  for (const auto& item : items) ++start[key(item) + 1];
  for (std::size_t n = 1; n < start.size(); ++n) start[n] += start[n - 1];
  KeptVector<std::size_t> next(start.begin(), start.end() - 1);
  Items sorted(items.size());
  for (auto& item : items) sorted[next[key(item)]++] = std::move(item);
  items = std::move(sorted);
  return start;
}

// Orders (register number, position) pairs that come in ascending positions by register, each register's
// positions staying ascending. Densely numbered registers (the compiler counts them up from 1) go through a
// counting sort, whose table of where each register's pairs start (by number, the end last) is returned;
// far-apart numbers are sorted, so that no table is as large as a number a program chose, and none is
// returned. `highest` is the largest number of the pairs (0 for none), as their collection found it.
template <class Pairs>
KeptVector<std::size_t> groupByRegister(Pairs& pairs, int32_t highest) {
  if (static_cast<std::size_t>(highest) > pairs.size()) {
    std::sort(pairs.begin(), pairs.end());
    return {};
  }
  return countingSort(pairs, static_cast<std::size_t>(highest) + 1,
                      [](const auto& pair) { return static_cast<std::size_t>(pair.first); });
}

// The same, the largest number looked for first.
template <class Pairs>
KeptVector<std::size_t> groupByRegister(Pairs& pairs) {
  int32_t highest = 0;
  for (const auto& pair : pairs) highest = std::max(highest, pair.first);
  return groupByRegister(pairs, highest);
}

}  // namespace asm_optimize_detail

class AsmOptimize {
 public:
  using MessageCallback = std::function<void(const std::string& text, int32_t line)>;

  // `registerCount` includes register 0. The cancel callback is asked while registers are examined and
  // allocated; once it answers true, `optimizePostWaveform` throws VXInterruptException, so that a list
  // whose allocation stopped half-way never reaches the assembler.
  AsmOptimize(int32_t registerCount, uint64_t options, MessageCallback errorCallback,
              MessageCallback infoCallback, std::weak_ptr<CancelCallback> cancelCallback = {});
  ~AsmOptimize();

  // Both stages take their list by value: a list handed over with std::move is worked on in place.
  AsmList optimizePreWaveform(AsmList input);
  // Throws OptimizeException when the registers do not suffice even with split constants.
  AsmList optimizePostWaveform(AsmList input);

  // The passes, on `list`.
  void deadCodeElimination();
  void oneStepJumpElimination();
  void removeUnusedLabels();
  void mergeLabels();
  void mergeRegisterZeroing();
  // The highest register number any instruction uses (at least 0); with option bit 8 also removes writes
  // of registers nothing reads afterwards, or folds them into the copy that follows.
  int32_t removeUnusedRegs();
  // Folds `addi X, R, 0` directly behind the write of R at `position` into that write when nothing after it
  // reads R.
  bool simplifyAssign(std::size_t position);
  // How `r` is used from `from` on: 3 read and then written or read by a branch or as first register, 1
  // only read, 2 only written, 0 not at all.
  int getNextActionForReg(std::size_t from, AsmRegister r) const;
  // Whether a branch before `end` targets `name`.
  bool isLabelCalled(const std::string& name, std::size_t end) const;
  static bool isRead(const Assembler& record, AsmRegister r);
  static bool isWritten(const Assembler& record, AsmRegister r);
  void reportUserMessages();

  // Register allocation (highest virtual register number `highest`); throws OptimizeException.
  void registerAllocation(uint64_t highest);
  // Reloads constant registers right before their distant uses; returns the new highest register number.
  uint64_t splitConstRegisters(uint64_t highest);
  // Raises the thread's register counter above the highest register `list` uses.
  static void prepareResources(const AsmList& list);
  // Replaces `from` by `to` in the entries at `positions` (-1 skipped; beyond the list: std::out_of_range).
  void registerUpdate(const std::vector<int64_t>& positions, AsmRegister from, AsmRegister to);

  AsmList list;

 private:
  class RegisterIndex;

  // The positions of the branches and labels of a list, ascending, as they were when taken: the passes that
  // ask only about names look at these few entries instead of walking the whole list. A pass after the
  // taking may have removed an entry (its command is none then): each looks at the kind again.
  using NamedPositions = KeptVector<std::size_t>;

  // A number for each name the branches and labels of a list carry (equal names, equal numbers), taken when
  // made: a pass that removes entries or clears names afterwards still finds the number each entry had.
  // Entries are counted by their index `k` in the named positions the numbers were made from.
  class LabelNumbers {
   public:
    static constexpr std::size_t kNone = SIZE_MAX;

    LabelNumbers(const AsmList::Entries& entries, const NamedPositions& named);
    // The number of the name of the branch or label at named[k] (kNone for one that was neither when made).
    std::size_t operator[](std::size_t k) const { return at_[k]; }
    // The branch at named[k] now targets the name numbered `number`.
    void retarget(std::size_t k, std::size_t number) { at_[k] = number; }
    // The numbers run from 0 to size() - 1.
    std::size_t size() const { return count_; }

   private:
    KeptVector<std::size_t> at_;
    std::size_t count_ = 0;
  };

  bool cancelled();
  // The named positions of `list`, and their label numbers: while the post stage runs, one collection and
  // one numbering made by the first pass that asks serve the passes after it (they only remove labels and
  // branches, or retarget branches, which mergeLabels enters); otherwise, and for a pass called alone, made
  // afresh into `own`. The numbers are of the positions `named` that namedPositions gave.
  const NamedPositions& namedPositions(std::optional<NamedPositions>& own);
  const LabelNumbers& labelNumbers(const NamedPositions& named, std::optional<LabelNumbers>& own);

  int32_t registerCount_;
  uint64_t options_;
  MessageCallback errorCallback_;
  MessageCallback infoCallback_;
  std::weak_ptr<CancelCallback> cancelCallback_;
  bool cancelSeen_ = false;
  bool sharingLabels_ = false;
  std::optional<NamedPositions> sharedNamed_;
  std::optional<LabelNumbers> sharedLabels_;
  // Positions of each register in `list` while a pass that asks many questions about registers runs.
  const RegisterIndex* index_ = nullptr;
  // While the post stage runs: the index removeUnusedRegs made, from which registerAllocation takes its
  // use lists instead of collecting and sorting them again.
  std::unique_ptr<RegisterIndex> keptIndex_;
  // The (register, position) pairs of the list's virtual registers that registerAllocation numbers: taken
  // from `keptIndex_` (which it gives up), else collected from the list; grouped by register, positions
  // ascending.
  KeptVector<std::pair<int32_t, int64_t>> virtualRegisterUses(uint64_t highest);
};

}  // namespace oxmira
