// Register allocation of the optimizer: virtual registers onto the device's registers by live ranges, and
// the splitting of constant registers that is tried when the registers do not suffice.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory_resource>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "vxAWG/vxAWGCompilerLib/backend/asm_entry_kinds.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_optimize.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira {
namespace {

const AsmRegister kAllocR0(0);
// Uses closer than this many instructions to a constant's load keep the load's register.
constexpr uint64_t kNearUse = 10;

// The live range of one virtual register: first and last position of its uses.
struct LiveRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The ranges one device register holds, by start position; they never overlap.
using PhysicalRegister = std::pmr::map<std::size_t, std::size_t>;

// Where `range` goes into `slot` (the range after it, as the hint for placing it), when it fits between the
// ranges held: it must end before the next one starts and start after the one before it ends (a range ending
// where another starts overlaps it). `finger` is the range placed last (or the slot's end) and `behind` the
// range after it: registers numbered in the order of their first use are placed one behind the other, so the
// place right behind the finger is looked at before the slot is searched, without a step through the tree.
std::optional<PhysicalRegister::const_iterator> placeIn(const PhysicalRegister& slot, const LiveRange& range,
                                                        PhysicalRegister::const_iterator finger,
                                                        PhysicalRegister::const_iterator behind) {
  if (finger != slot.end() && finger->first < range.start) {
    // A range starting inside the finger's overlaps it: a slot held by a register that lives through the
    // whole program turns every other register away here.
    if (finger->second >= range.start) return std::nullopt;
    if (behind == slot.end() || behind->first > range.start) {
      if (behind != slot.end() && range.end >= behind->first) return std::nullopt;
      return behind;
    }
  }
  const PhysicalRegister::const_iterator next = slot.upper_bound(range.start);
  if (next != slot.end() && range.end >= next->first) return std::nullopt;
  if (next != slot.begin() && std::prev(next)->second >= range.start) return std::nullopt;
  return next;
}

// Counts of instruction entries by position, as a Fenwick tree, so that the instructions between two
// positions are counted in logarithmic time while spares turn into reloads.
class InstructionCounts {
 public:
  explicit InstructionCounts(std::size_t size) : tree_(size + 1, 0) {}
  void add(std::size_t position, int64_t delta) {
    for (std::size_t i = position + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
  }
  // Instruction entries at positions below `position`.
  int64_t before(std::size_t position) const {
    int64_t sum = 0;
    for (std::size_t i = std::min(position, tree_.size() - 1); i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }

 private:
  KeptVector<int64_t> tree_;
};

// The work list of constant splitting with what the splitting asks of it: where each register is named as
// a possible read (srcReg, firstReg) or write (destReg, firstReg), which positions hold a command, and how
// many instructions lie before each position.
struct SplitWork {
  explicit SplitWork(AsmList::Entries entriesIn)
      : entries(std::move(entriesIn)), counts(entries.size()) {
    for (std::size_t i = 0; i < entries.size(); ++i) note(i);
  }

  // Enters what the entry at `i` names; reads are entered in ascending positions only.
  void note(std::size_t i) {
    const Assembler& record = entries[i].instruction;
    for (const AsmRegister* reg : {&record.srcReg, &record.firstReg}) {
      if (reg->isValid() && reg->number() != 0) {
        std::vector<std::size_t>& at = reads[reg->number()];
        if (at.empty() || at.back() < i) at.push_back(i);
      }
    }
    for (const AsmRegister* reg : {&record.destReg, &record.firstReg}) {
      if (reg->isValid()) writes[reg->number()].insert(i);
    }
    if (record.command != Assembler::none && record.command != Assembler::comment) live.insert(i);
    if (asm_entry::isInstruction(entries[i])) counts.add(i, 1);
  }

  AsmList::Entries entries;
  std::unordered_map<int32_t, std::vector<std::size_t>> reads;
  std::unordered_map<int32_t, std::set<std::size_t>> writes;
  // Positions whose command is neither none nor comment.
  std::set<std::size_t> live;
  InstructionCounts counts;
};

bool isSpare(const AsmList::Asm& entry) {
  return entry.instruction.command == Assembler::none &&
         entry.instruction.srcReg == AsmRegister::magicSkipRegister();
}

// A spare entry in front of `of`: its record without command, marked by the skip register.
AsmList::Asm spareFor(const AsmList::Asm& of) {
  AsmList::Asm spare;
  spare.id = AsmList::Asm::createUniqueID(false);
  spare.instruction = of.instruction;
  spare.instruction.command = Assembler::none;
  spare.instruction.srcReg = AsmRegister::magicSkipRegister();
  spare.sourceLine = of.sourceLine;
  spare.disableOpt = of.instruction.command == Assembler::msg || of.instruction.command == Assembler::err;
  return spare;
}

// A reload of a constant's load instruction into `reg`, at the line of the use it serves.
AsmList::Asm reloadOf(const AsmList::Asm& load, AsmRegister reg, AsmRegister source, int32_t line) {
  AsmList::Asm reload;
  reload.id = AsmList::Asm::createUniqueID(false);
  reload.instruction = load.instruction;
  reload.instruction.destReg = reg;
  reload.instruction.srcReg = source;
  reload.sourceLine = line;
  const Assembler::Command command = load.instruction.command;
  reload.disableOpt = command == Assembler::msg || command == Assembler::comment || command == Assembler::err;
  return reload;
}

// The use lists of the virtual registers of a list, flat: the registers in ascending order, and for each the
// positions of the instructions that name it, ascending, in one array. Registers are found by their index
// here (dense), never by their number, which a hostile program may choose as high as it likes.
struct UseLists {
  // The pairs of (register, position) of `named`, grouped by register, positions ascending.
  explicit UseLists(const KeptVector<std::pair<int32_t, int64_t>>& named) {
    if (named.empty()) return;
    positions.reserve(named.size());
    for (const auto& [r, position] : named) {
      if (regs.empty() || regs.back() != r) {
        regs.push_back(r);
        offsets.push_back(positions.size());
      }
      positions.push_back(position);
    }
    offsets.push_back(positions.size());
  }

  std::size_t size() const { return regs.size(); }
  int64_t first(std::size_t d) const { return positions[offsets[d]]; }
  int64_t last(std::size_t d) const { return positions[offsets[d + 1] - 1]; }

  // Register numbers by index, ascending.
  KeptVector<int32_t> regs;
  // The positions of register `d` are positions[offsets[d]] to positions[offsets[d + 1]] (exclusive).
  KeptVector<std::size_t> offsets;
  KeptVector<int64_t> positions;
};

// For the loops of a list: the registers whose first read or write at or after a loop's label is a read
// before or at its branch. Each read is kept with the position of the same register's read or write before
// it; a loop from t to b holds such a first read exactly where a read between t and b has its predecessor
// before t. A tree of minima over the predecessors, by position, finds those reads, so that each loop costs
// the registers it reports times a logarithm, never a scan of its body.
class FirstReads {
 public:
  FirstReads(const AsmList::Entries& entries, const UseLists& uses) {
    reads_.reserve(uses.positions.size());
    for (std::size_t d = 0; d < uses.size(); ++d) {
      const AsmRegister reg(uses.regs[d]);
      int64_t previous = -1;
      for (std::size_t u = uses.offsets[d]; u < uses.offsets[d + 1]; ++u) {
        const int64_t k = uses.positions[u];
        const Assembler& record = entries[static_cast<std::size_t>(k)].instruction;
        const bool read = AsmOptimize::isRead(record, reg);
        if (!read && !AsmOptimize::isWritten(record, reg)) continue;
        if (read) reads_.push_back({k, previous, d});
        previous = k;
      }
    }
    // In position order: positions index the list, so they are counted into place.
    asm_optimize_detail::countingSort(reads_, entries.size(),
                                      [](const Read& read) { return static_cast<std::size_t>(read.position); });
    leaves_ = 1;
    while (leaves_ < reads_.size()) leaves_ *= 2;
    minimum_.assign(2 * leaves_, kNoRead);
    for (std::size_t i = 0; i < reads_.size(); ++i) minimum_[leaves_ + i] = reads_[i].previous;
    for (std::size_t node = leaves_ - 1; node > 0; --node)
      minimum_[node] = std::min(minimum_[2 * node], minimum_[2 * node + 1]);
  }

  // Calls `visit(index)` with the use lists' index of every register whose first read or write at or after
  // `start` is a read at or before `branch`.
  template <class Visit>
  void forEachReadFirstIn(std::size_t start, std::size_t branch, Visit visit) const {
    const auto byPosition = [](const Read& read, int64_t position) { return read.position < position; };
    const auto from = static_cast<std::size_t>(
        std::lower_bound(reads_.begin(), reads_.end(), static_cast<int64_t>(start), byPosition) -
        reads_.begin());
    const auto to = static_cast<std::size_t>(
        std::lower_bound(reads_.begin(), reads_.end(), static_cast<int64_t>(branch) + 1, byPosition) -
        reads_.begin());
    if (from >= to) return;
    const auto before = static_cast<int64_t>(start);
    // Tree nodes with the read indices they cover, [low, high). Each step takes one node and puts back at
    // most its two children, so the stack never holds more than one node per level and one more.
    struct Span {
      std::size_t node;
      std::size_t low;
      std::size_t high;
    };
    std::array<Span, std::numeric_limits<std::size_t>::digits + 2> stack;
    std::size_t depth = 0;
    stack[depth++] = {1, 0, leaves_};
    while (depth > 0) {
      const Span span = stack[--depth];
      if (span.high <= from || span.low >= to || minimum_[span.node] >= before) continue;
      if (span.high - span.low == 1) {
        visit(reads_[span.low].reg);
        continue;
      }
      const std::size_t middle = (span.low + span.high) / 2;
      stack[depth++] = {2 * span.node + 1, middle, span.high};
      stack[depth++] = {2 * span.node, span.low, middle};
    }
  }

 private:
  static constexpr int64_t kNoRead = std::numeric_limits<int64_t>::max();
  struct Read {
    int64_t position;
    // The register's read or write before this read; -1 for none.
    int64_t previous;
    // The register's index in the use lists.
    std::size_t reg;
  };
  KeptVector<Read> reads_;
  std::size_t leaves_ = 1;
  KeptVector<int64_t> minimum_;
};

}  // namespace

void AsmOptimize::registerAllocation(uint64_t highest) {
  auto& entries = list.entries;
  // The (register, position) pairs of the virtual registers (no R0), one for each instruction that names a
  // register.
  const UseLists uses(virtualRegisterUses(highest));
  if (uses.size() == 0) return;
  // The labels and the branches, for the loops below, by their index in the named positions.
  std::optional<NamedPositions> ownNamed;
  const NamedPositions& named = namedPositions(ownNamed);
  KeptVector<std::size_t> labels;
  KeptVector<std::size_t> branches;
  for (std::size_t k = 0; k < named.size(); ++k) {
    const AsmList::Asm& entry = entries[named[k]];
    if (asm_entry::isLabel(entry)) labels.push_back(k);
    if (asm_entry::isBranch(entry) && !entry.instruction.labelName.empty()) branches.push_back(k);
  }

  // Each register's range ends at its last use, or at the branch of a loop that reads it first.
  KeptVector<int64_t> ends(uses.size());
  for (std::size_t d = 0; d < uses.size(); ++d) ends[d] = uses.last(d);
  // Loops: a branch back to a label before it. Registers a loop body reads before writing them live on to
  // the loop's branch. A list without branches has no loop: its names are not numbered and its first
  // reads not collected.
  if (!branches.empty()) {
    // The last label of each name, by the numbers of the names.
    std::optional<LabelNumbers> own;
    const LabelNumbers& names = labelNumbers(named, own);
    KeptVector<std::size_t> labelAt(names.size(), LabelNumbers::kNone);
    for (const std::size_t k : labels) labelAt[names[k]] = named[k];
    // Made when the first loop is found: branches that all go forward need none.
    std::optional<FirstReads> firstReads;
    for (const std::size_t k : branches) {
      const std::size_t b = named[k];
      const std::size_t target = labelAt[names[k]];
      if (target == LabelNumbers::kNone || target >= b) continue;
      if (!firstReads) firstReads.emplace(entries, uses);
      firstReads->forEachReadFirstIn(target, b, [&](std::size_t d) {
        // A register named at or behind the branch lives on to it anyway.
        if (uses.last(d) < static_cast<int64_t>(b)) ends[d] = static_cast<int64_t>(b);
      });
    }
  }

  // Slots: device register p starts with virtual register p's range; the others wait in their own, in
  // ascending register order.
  struct Waiting {
    int32_t reg;
    // Its index in the use lists.
    std::size_t index;
    LiveRange range;
  };
  // With an entry per register: grown in kept blocks, as the pass's other tables.
  KeptVector<Waiting> pending;
  pending.reserve(uses.size());
  for (std::size_t d = 0; d < uses.size(); ++d) {
    pending.push_back(
        {uses.regs[d], d, {static_cast<std::size_t>(uses.first(d)), static_cast<std::size_t>(ends[d])}});
  }
  const int32_t limit = registerCount_;
  const int32_t top = std::max(limit, 1);
  const auto fail = [&](std::size_t position) {
    throw OptimizeException(errMsg[ErrorMessageT(172)], entries.at(position).sourceLine);
  };
  // The moves are applied once the packing ends (or is cancelled): a failed allocation leaves the list as it
  // was. Applied later, they rename the same fields: a register moved into slot p is above p, and every
  // register moved afterwards is above a later slot, so no move renames what an earlier one wrote.
  // (use lists' index, device register) per move.
  KeptVector<std::pair<std::size_t, int32_t>> moves;
  moves.reserve(pending.size());
  // Each at the positions its use list holds: every instruction that names the register.
  const auto applyMoves = [&] {
    for (const auto& [d, p] : moves) {
      const AsmRegister from(uses.regs[d]);
      const AsmRegister to(p);
      for (std::size_t u = uses.offsets[d]; u < uses.offsets[d + 1]; ++u) {
        Assembler& record = entries[static_cast<std::size_t>(uses.positions[u])].instruction;
        for (AsmRegister* reg : {&record.srcReg, &record.destReg, &record.firstReg}) {
          if (*reg == from) *reg = to;
        }
      }
    }
  };
  // One slot at a time: the ranges of the slot being filled, their nodes from one arena for the whole pass
  // (each register is placed once, so it holds at most a node per register).
  std::pmr::monotonic_buffer_resource arena(CompileArena::keptResource());
  PhysicalRegister slot(&arena);
  const auto byRegister = [](const Waiting& waiting, int32_t r) { return waiting.reg < r; };
  for (int32_t p = 1;; ++p) {
    if (cancelled()) return applyMoves();
    slot.clear();
    PhysicalRegister::const_iterator finger = slot.end();
    // The range after the finger in the slot.
    PhysicalRegister::const_iterator behind = slot.end();
    const auto own = std::lower_bound(pending.begin(), pending.end(), p, byRegister);
    if (own != pending.end() && own->reg == p) finger = slot.emplace(own->range.start, own->range.end).first;
    if (p >= limit && !slot.empty()) fail(slot.begin()->first);
    const auto above = own != pending.end() && own->reg == p ? std::next(own) : own;
    if (above == pending.end()) return applyMoves();
    if (p == top) fail(above->range.start);
    // The registers that fit leave the waiting list; the others close up behind them.
    auto kept = above;
    for (auto q = above; q != pending.end(); ++q) {
      const auto place = placeIn(slot, q->range, finger, behind);
      if (!place) {
        *kept++ = *q;
        continue;
      }
      moves.emplace_back(q->index, p);
      // Placed right in front of the range the hint names (no range in the slot starts where it starts).
      behind = *place;
      finger = slot.emplace_hint(*place, q->range.start, q->range.end);
    }
    pending.erase(kept, pending.end());
  }
}

uint64_t AsmOptimize::splitConstRegisters(uint64_t highest) {
  prepareResources(list);
  const int32_t firstNew = GlobalResources::regNumber;
  AsmList::Entries copied;
  copied.reserve(list.entries.size() * 3);
  for (const AsmList::Asm& entry : list.entries) {
    if (asm_entry::isInstruction(entry)) {
      copied.push_back(spareFor(entry));
      copied.push_back(spareFor(entry));
    }
    copied.push_back(entry);
  }
  SplitWork work(std::move(copied));
  auto& entries = work.entries;

  // Whether nothing after `start` but `skip` writes `r`.
  const auto neverWrittenAfter = [&](AsmRegister r, std::size_t start, std::size_t skip) {
    const auto found = work.writes.find(r.number());
    if (found == work.writes.end()) return true;
    for (auto at = found->second.upper_bound(start); at != found->second.end(); ++at) {
      if (*at != skip && isWritten(entries[*at].instruction, r)) return false;
    }
    return true;
  };

  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Assembler::Command command = entries[e].instruction.command;
    if ((command != Assembler::none && command != Assembler::addi && command != Assembler::comment) ||
        !(entries[e].instruction.srcReg == kAllocR0)) {
      continue;
    }
    const AsmRegister r = entries[e].instruction.destReg;
    // Register 0 always reads zero: it holds no constant to reload.
    if (!r.isValid() || r == kAllocR0) continue;
    std::size_t second = entries.size();
    if (const auto f = work.live.upper_bound(e); f != work.live.end()) {
      const Assembler& next = entries[*f].instruction;
      const AsmRegister wantedSource = command == Assembler::addi ? r : kAllocR0;
      if (next.command == Assembler::addiu && next.destReg == r && next.srcReg == wantedSource) second = *f;
    }
    const bool hasSecond = second < entries.size();
    if (!hasSecond && command != Assembler::addi) continue;
    if (!neverWrittenAfter(r, e, second)) continue;

    // Split each use 10 or more instructions after the load: a reload into a register of its own in the
    // use's two spare entries. A use whose spares an earlier split took keeps the load's register.
    bool nearUse = false;
    // The reloads made and the uses they serve, entered into the work's tables once this constant is done:
    // the reloads count as instructions only for the constants after it.
    std::vector<std::size_t> reloads;
    std::vector<std::pair<std::size_t, AsmRegister>> redirected;
    const auto readsFound = work.reads.find(r.number());
    const std::vector<std::size_t> readers =
        readsFound == work.reads.end() ? std::vector<std::size_t>() : readsFound->second;
    for (auto at = std::upper_bound(readers.begin(), readers.end(), e); at != readers.end(); ++at) {
      const std::size_t g = *at;
      AsmList::Asm& use = entries[g];
      if (!asm_entry::isInstruction(use) || !isRead(use.instruction, r) || isWritten(use.instruction, r))
        continue;
      const int64_t between = work.counts.before(g) - work.counts.before(e + 1);
      if (between < static_cast<int64_t>(kNearUse) || g < 2 || !isSpare(entries[g - 2]) ||
          !isSpare(entries[g - 1])) {
        nearUse = true;
        continue;
      }
      const AsmRegister reg(Resources::getRegisterNumber());
      entries[g - 2] = reloadOf(entries[e], reg, entries[e].instruction.srcReg, use.sourceLine);
      reloads.push_back(g - 2);
      if (hasSecond) {
        entries[g - 1] =
            reloadOf(entries[second], reg, command == Assembler::addi ? reg : kAllocR0, use.sourceLine);
        reloads.push_back(g - 1);
      }
      if (use.instruction.srcReg == r) use.instruction.srcReg = reg;
      if (use.instruction.firstReg == r) use.instruction.firstReg = reg;
      redirected.emplace_back(g, reg);
    }
    for (const std::size_t reload : reloads) work.note(reload);
    for (const auto& [g, reg] : redirected) work.reads[reg.number()].push_back(g);
    const bool split = !redirected.empty();
    if (split && !nearUse) {
      for (const std::size_t load : {e, second}) {
        if (load >= entries.size()) continue;
        if (asm_entry::isInstruction(entries[load])) work.counts.add(load, -1);
        work.live.erase(load);
        entries[load].instruction.command = Assembler::none;
      }
    }
  }

  AsmList::Entries kept;
  kept.reserve(entries.size());
  for (AsmList::Asm& entry : entries) {
    const Assembler::Command command = entry.instruction.command;
    if ((command == Assembler::none || command == Assembler::comment) &&
        entry.instruction.srcReg == AsmRegister::magicSkipRegister()) {
      continue;
    }
    kept.push_back(std::move(entry));
  }
  list.entries = std::move(kept);
  const int32_t lastNew = GlobalResources::regNumber - 1;
  return lastNew >= firstNew ? std::max<uint64_t>(highest, static_cast<uint64_t>(lastNew)) : highest;
}

}  // namespace oxmira
