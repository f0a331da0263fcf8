#include "vxAWG/vxAWGCompilerLib/backend/asm_optimize.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "errors/exception.h"
#include "utils/scope_exit.h"
#include "vxAWG/vxAWGCompilerLib/backend/asm_entry_kinds.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"

namespace oxmira {
namespace {

const AsmRegister kOptimizerR0(0);
// The long passes ask the cancel callback once in this many entries.
constexpr std::size_t kEntriesBetweenAsks = 4096;

using asm_entry::isBranch;
using asm_entry::isInstruction;
using asm_entry::isLabel;

// A jmp, or a brz on R0, which always reads zero.
bool isUnconditionalJump(const AsmList::Asm& entry) {
  const Assembler& record = entry.instruction;
  return record.command == Assembler::jmp ||
         (record.command == Assembler::brz && record.srcReg == kOptimizerR0);
}

void removeEntry(AsmList::Asm& entry) {
  entry.instruction.command = Assembler::none;
}

}  // namespace

// Per register number, the positions of the entries that name it in srcReg, destReg or firstReg, ascending;
// the passes that ask about registers at many positions look only there instead of scanning the list. Kept
// as one array of (register, position) pairs sorted by register, then position: one allocation, not one
// per register. Register 0, which most constants and stores name, is left out: the one question a pass
// may ask about it scans the list.
class AsmOptimize::RegisterIndex {
 public:
  explicit RegisterIndex(const AsmList& list) {
    Pairs named;
    named.reserve(list.entries.size());
    // The highest number entered, found on the way for the grouping (register 0 and absent ones read as 0).
    int32_t highest = 0;
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
      const Assembler& record = list.entries[i].instruction;
      // A register named twice by one entry is entered once.
      const AsmRegister source = record.srcReg;
      const AsmRegister dest = record.destReg;
      const AsmRegister first = record.firstReg;
      if (indexed(source)) named.emplace_back(source.number(), i);
      if (indexed(dest) && !(dest == source)) named.emplace_back(dest.number(), i);
      if (indexed(first) && !(first == source) && !(first == dest)) named.emplace_back(first.number(), i);
      highest = std::max({highest, source.number(), dest.number(), first.number()});
    }
    // With dense numbers (as the lowering hands them out), a register's pairs are found by its number.
    start_ = asm_optimize_detail::groupByRegister(named, highest);
    named_ = std::move(named);
  }

  // The positions from `from` on that name `r`; false for the absent register and register 0, whose
  // positions are not kept.
  template <class Visit>
  bool forEachFrom(AsmRegister r, std::size_t from, Visit visit) const {
    if (!indexed(r)) return false;
    const auto [first, last] = pairsOf(r.number());
    // Mostly asked from just behind a register's first write, near the start of its pairs: a few steps
    // forward before a binary search over a register named all over a long list.
    auto it = first;
    for (int step = 0; step < 4 && it != last && it->second < from; ++step) ++it;
    if (it != last && it->second < from) it = std::lower_bound(it, last, std::make_pair(r.number(), from));
    for (; it != last; ++it) {
      if (!visit(it->second)) break;
    }
    return true;
  }

  // Calls `visit(number, position)` for every pair, grouped by register number ascending, positions
  // ascending.
  template <class Visit>
  void forEachPair(Visit visit) const {
    for (const auto& [number, position] : named_) visit(number, position);
  }

  // A number of its own for each register named in the list when the index was made, below `keys()`; the
  // absent register and register 0 have one too.
  std::size_t keyOf(AsmRegister r) const {
    if (!r.isValid()) return named_.size();
    if (r.number() == 0) return named_.size() + 1;
    return static_cast<std::size_t>(pairsOf(r.number()).first - named_.begin());
  }
  std::size_t keys() const { return named_.size() + 2; }

 private:
  using Pairs = KeptVector<std::pair<int32_t, std::size_t>>;

  static bool indexed(AsmRegister r) { return r.isValid() && r.number() != 0; }

  // The pairs of register `number`: an empty range, where its pairs would be, for a register not named.
  std::pair<Pairs::const_iterator, Pairs::const_iterator> pairsOf(int32_t number) const {
    if (number >= 0 && !start_.empty()) {
      const auto n = static_cast<std::size_t>(number);
      if (n + 1 >= start_.size()) return {named_.end(), named_.end()};
      return {named_.begin() + static_cast<std::ptrdiff_t>(start_[n]),
              named_.begin() + static_cast<std::ptrdiff_t>(start_[n + 1])};
    }
    return std::equal_range(named_.begin(), named_.end(), std::make_pair(number, std::size_t{0}),
                            [](const auto& x, const auto& y) { return x.first < y.first; });
  }

  Pairs named_;
  // Per register number, the index of its first pair, and the end of the pairs last; empty when sparse.
  KeptVector<std::size_t> start_;
};

// Names are hashed once into an open-addressed table of the first entry with each name: no node or copy per
// name, and names are compared only when their hashes are equal.
AsmOptimize::LabelNumbers::LabelNumbers(const AsmList::Entries& entries, const NamedPositions& named)
    : at_(named.size(), kNone) {
  if (named.empty()) return;
  std::size_t slots = 2;
  while (slots < 2 * named.size()) slots *= 2;
  const std::size_t mask = slots - 1;
  // (hash, index in `named` of the first entry with the name) per slot.
  KeptVector<std::pair<std::size_t, std::size_t>> table(slots, {0, kNone});
  for (std::size_t k = 0; k < named.size(); ++k) {
    const AsmList::Asm& entry = entries[named[k]];
    if (!isBranch(entry) && !isLabel(entry)) continue;
    const std::string& name = entry.instruction.labelName;
    const std::size_t hash = std::hash<std::string_view>{}(name);
    for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      auto& [slotHash, first] = table[slot];
      if (first == kNone) {
        slotHash = hash;
        first = k;
        at_[k] = count_++;
        break;
      }
      if (slotHash == hash && entries[named[first]].instruction.labelName == name) {
        at_[k] = at_[first];
        break;
      }
    }
  }
}

AsmOptimize::AsmOptimize(int32_t registerCount, uint64_t options, MessageCallback errorCallback,
                         MessageCallback infoCallback, std::weak_ptr<CancelCallback> cancelCallback)
    : registerCount_(registerCount),
      options_(options),
      errorCallback_(std::move(errorCallback)),
      infoCallback_(std::move(infoCallback)),
      cancelCallback_(std::move(cancelCallback)) {}

AsmOptimize::~AsmOptimize() = default;

bool AsmOptimize::cancelled() {
  if (cancelSeen_) return true;
  if (const auto callback = cancelCallback_.lock()) cancelSeen_ = callback->cancel();
  return cancelSeen_;
}

const AsmOptimize::NamedPositions& AsmOptimize::namedPositions(std::optional<NamedPositions>& own) {
  std::optional<NamedPositions>& named = sharingLabels_ ? sharedNamed_ : own;
  if (!named) {
    NamedPositions& positions = named.emplace();
    const auto& entries = list.entries;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (isBranch(entries[i]) || isLabel(entries[i])) positions.push_back(i);
    }
  }
  return *named;
}

const AsmOptimize::LabelNumbers& AsmOptimize::labelNumbers(const NamedPositions& named,
                                                             std::optional<LabelNumbers>& own) {
  std::optional<LabelNumbers>& numbers = sharingLabels_ ? sharedLabels_ : own;
  if (!numbers) numbers.emplace(list.entries, named);
  return *numbers;
}

AsmList AsmOptimize::optimizePreWaveform(AsmList input) {
  list = std::move(input);
  if ((options_ & 4) != 0) deadCodeElimination();
  // The stage's list goes to the caller: a list of 10,000 lines is not copied once more.
  return std::move(list);
}

AsmList AsmOptimize::optimizePostWaveform(AsmList input) {
  list = std::move(input);
  cancelSeen_ = false;
  // No pass of this stage renames a label or adds an entry: the passes share one collection of the branches
  // and labels, and one numbering of their names.
  sharingLabels_ = true;
  sharedNamed_.reset();
  sharedLabels_.reset();
  ScopeExit stopSharing([this] {
    sharingLabels_ = false;
    sharedNamed_.reset();
    sharedLabels_.reset();
    keptIndex_.reset();
  });
  // Asked before each pass as well as inside the long ones: a cancelled list goes no further.
  if ((options_ & 1) != 0 && !cancelled()) oneStepJumpElimination();
  if ((options_ & 2) != 0 && !cancelled()) {
    removeUnusedLabels();
    if (!cancelled()) mergeLabels();
  }
  if ((options_ & 8) != 0 && !cancelled()) mergeRegisterZeroing();
  if ((options_ & 16) != 0 && !cancelled()) {
    const int32_t highest = removeUnusedRegs();
    try {
      registerAllocation(static_cast<uint64_t>(highest));
    } catch (const OptimizeException&) {
      // A failed allocation changed no register: the retry starts from the list as it was, which the split
      // makes anew.
      sharingLabels_ = false;
      sharedNamed_.reset();
      sharedLabels_.reset();
      keptIndex_.reset();
      registerAllocation(splitConstRegisters(static_cast<uint64_t>(highest)));
    }
  }
  // A list whose registers were examined or allocated only in part must not be assembled.
  if (cancelSeen_) OXMIRA_THROW(VXInterruptException("the compilation was cancelled"));
  reportUserMessages();
  return std::move(list);
}

namespace {

// The names of a set, each viewed where the list holds it, hashed into an open-addressed table as they come.
class NameSet {
 public:
  void insert(std::string_view name) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(name);
    Slot& slot = slots_[probe(hash, name)];
    if (slot.used) return;
    slot = {hash, name, true};
    ++count_;
  }
  bool contains(std::string_view name) const {
    return !slots_.empty() && slots_[probe(std::hash<std::string_view>{}(name), name)].used;
  }

 private:
  struct Slot {
    std::size_t hash = 0;
    std::string_view name;
    bool used = false;
  };
  // The slot of `name`, or the free one where it would go.
  std::size_t probe(std::size_t hash, std::string_view name) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at].used && !(slots_[at].hash == hash && slots_[at].name == name)) at = (at + 1) & mask;
    return at;
  }
  void grow() {
    KeptVector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.used) slots_[probe(slot.hash, slot.name)] = slot;
    }
  }

  KeptVector<Slot> slots_;
  std::size_t count_ = 0;
};

}  // namespace

// Names are looked at only for the branches met in live code and the labels met in dead code, not numbered
// for the whole list.
void AsmOptimize::deadCodeElimination() {
  auto& entries = list.entries;
  bool dead = false;
  // Targets of the branches met so far that this pass keeps.
  NameSet called;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    AsmList::Asm& entry = entries[i];
    if (!dead) {
      dead = isUnconditionalJump(entry);
      if (isBranch(entry)) called.insert(entry.instruction.labelName.str());
      continue;
    }
    if (isLabel(entry)) {
      if (called.contains(entry.instruction.labelName.str())) dead = false;
      continue;
    }
    removeEntry(entry);
    if (entry.node) Node::remove(entry.node);
  }
}

void AsmOptimize::oneStepJumpElimination() {
  auto& entries = list.entries;
  std::optional<NamedPositions> own;
  for (const std::size_t b : namedPositions(own)) {
    if (!isBranch(entries[b]) || entries[b].disableOpt) continue;
    const std::string& target = entries[b].instruction.labelName;
    std::size_t next = b + 1;
    while (next < entries.size()) {
      const Assembler& record = entries[next].instruction;
      const bool skipped = record.command == Assembler::none || record.command == Assembler::comment ||
                           (record.command == Assembler::label && record.labelName != target);
      if (!skipped) break;
      ++next;
    }
    if (next < entries.size() && isLabel(entries[next]) && entries[next].instruction.labelName == target) {
      removeEntry(entries[b]);
    }
  }
}

bool AsmOptimize::isLabelCalled(const std::string& name, std::size_t end) const {
  const std::size_t last = std::min(end, list.entries.size());
  for (std::size_t i = 0; i < last; ++i) {
    if (isBranch(list.entries[i]) && list.entries[i].instruction.labelName == name) return true;
  }
  return false;
}

void AsmOptimize::removeUnusedLabels() {
  auto& entries = list.entries;
  std::optional<NamedPositions> ownNamed;
  const NamedPositions& named = namedPositions(ownNamed);
  const auto remove = [&entries](std::size_t position) {
    AsmList::Asm& entry = entries[position];
    removeEntry(entry);
    entry.instruction.labelName.clear();
  };
  // Without branches every label is unused: the names need no numbers.
  if (std::none_of(named.begin(), named.end(), [&entries](std::size_t i) { return isBranch(entries[i]); })) {
    for (const std::size_t i : named) {
      if (isLabel(entries[i])) remove(i);
    }
    return;
  }
  std::optional<LabelNumbers> own;
  const LabelNumbers& names = labelNumbers(named, own);
  // The names the branches target, by number.
  std::vector<bool> called(names.size(), false);
  for (std::size_t k = 0; k < named.size(); ++k) {
    if (isBranch(entries[named[k]])) called[names[k]] = true;
  }
  for (std::size_t k = 0; k < named.size(); ++k) {
    if (isLabel(entries[named[k]]) && !called[names[k]]) remove(named[k]);
  }
}

void AsmOptimize::mergeLabels() {
  auto& entries = list.entries;
  std::optional<NamedPositions> ownNamed;
  const NamedPositions& named = namedPositions(ownNamed);
  const auto labelAt = [&](std::size_t k) { return isLabel(entries[named[k]]); };
  // Without labels nothing merges, and no branch is retargeted.
  bool anyLabel = false;
  for (std::size_t k = 0; k < named.size() && !anyLabel; ++k) anyLabel = labelAt(k);
  if (!anyLabel) return;
  constexpr std::size_t kNone = LabelNumbers::kNone;
  // Numbered before any name is cleared.
  std::optional<LabelNumbers> own;
  const LabelNumbers& nameAt = labelNumbers(named, own);
  const std::size_t names = nameAt.size();
  // The branches, by their index in `named`.
  std::vector<std::size_t> branches;
  for (std::size_t k = 0; k < named.size(); ++k) {
    if (isBranch(entries[named[k]])) branches.push_back(k);
  }
  // The branches by their target, a chained list per name: a merged label's branches join the list of the
  // label that stays. `keptAt` is a label that stays (its index in `named`) with the name its list now
  // carries.
  std::vector<std::size_t> head(names, kNone);
  std::vector<std::size_t> tail(names, kNone);
  std::vector<std::size_t> keptAt(names, kNone);
  std::vector<std::size_t> following(branches.size(), kNone);
  for (std::size_t b = branches.size(); b-- > 0;) {
    const std::size_t name = nameAt[branches[b]];
    if (head[name] == kNone) tail[name] = b;
    following[b] = head[name];
    head[name] = b;
  }
  // A label's run is the labels right behind it in the list: each was a label when the positions were
  // taken, so it stands at the next index of `named`, one position further.
  for (std::size_t k = 0; k < named.size(); ++k) {
    if (!labelAt(k)) continue;
    const std::size_t kept = nameAt[k];
    std::size_t next = k + 1;
    for (; next < named.size() && named[next] == named[next - 1] + 1 && labelAt(next); ++next) {
      AsmList::Asm& merged = entries[named[next]];
      const std::size_t name = nameAt[next];
      if (name != kept && head[name] != kNone) {
        if (head[kept] == kNone) {
          head[kept] = head[name];
        } else {
          following[tail[kept]] = head[name];
        }
        tail[kept] = tail[name];
        head[name] = kNone;
        tail[name] = kNone;
        keptAt[kept] = k;
      }
      removeEntry(merged);
      merged.instruction.labelName.clear();
    }
    k = next - 1;
  }
  // A branch still in the list of its own name keeps it; the others take the name of the label kept (and
  // its number, for the passes that share the numbering).
  std::vector<std::pair<std::size_t, std::size_t>> retargeted;
  for (std::size_t name = 0; name < names; ++name) {
    if (keptAt[name] == kNone) continue;
    const std::string& target = entries[named[keptAt[name]]].instruction.labelName;
    for (std::size_t b = head[name]; b != kNone; b = following[b]) {
      if (nameAt[branches[b]] == name) continue;
      entries[named[branches[b]]].instruction.labelName = target;
      retargeted.emplace_back(branches[b], nameAt[keptAt[name]]);
    }
  }
  if (sharingLabels_ && sharedLabels_) {
    for (const auto& [k, number] : retargeted) sharedLabels_->retarget(k, number);
  }
}

void AsmOptimize::mergeRegisterZeroing() {
  auto& entries = list.entries;
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    AsmList::Asm& zeroing = entries[i];
    AsmList::Asm& upper = entries[i + 1];
    const Assembler& c = zeroing.instruction;
    const Assembler& n = upper.instruction;
    if (zeroing.disableOpt || c.command != Assembler::addi || !(c.srcReg == kOptimizerR0) ||
        c.immediates.size() != 1 || c.immediates.front().asInt() != 0) {
      continue;
    }
    if (n.command != Assembler::addiu || !(n.srcReg == n.destReg) || !(n.srcReg == c.destReg)) continue;
    removeEntry(zeroing);
    upper.instruction.srcReg = kOptimizerR0;
  }
}

bool AsmOptimize::isRead(const Assembler& record, AsmRegister r) {
  const int type = Assembler::getCmdType(record.command);
  return (record.srcReg == r && (type & 1) != 0) || (record.firstReg == r && (type == 1 || type == 7));
}

bool AsmOptimize::isWritten(const Assembler& record, AsmRegister r) {
  const int type = Assembler::getCmdType(record.command);
  return (record.destReg == r && (type & 2) != 0) || (record.firstReg == r && type == 7);
}

int AsmOptimize::getNextActionForReg(std::size_t from, AsmRegister r) const {
  int action = 0;
  bool decided = false;
  const auto visit = [&](std::size_t position) {
    const AsmList::Asm& entry = list.entries[position];
    if (entry.instruction.command == Assembler::none) return true;
    if (entry.instruction.srcReg == r) {
      if (isBranch(entry)) {
        decided = true;
        return false;
      }
      action |= 1;
    }
    if (entry.instruction.destReg == r) action |= 2;
    if (entry.instruction.firstReg == r || action == 3) {
      decided = true;
      return false;
    }
    return true;
  };
  if (index_ == nullptr || !index_->forEachFrom(r, from, visit)) {
    for (std::size_t i = from; i < list.entries.size() && visit(i);) ++i;
  }
  return decided ? 3 : action;
}

bool AsmOptimize::simplifyAssign(std::size_t position) {
  auto& entries = list.entries;
  if (position + 1 >= entries.size()) return false;
  AsmList::Asm& write = entries[position];
  AsmList::Asm& copy = entries[position + 1];
  const AsmRegister r = write.instruction.destReg;
  if (copy.instruction.command != Assembler::addi || copy.instruction.immediates.empty() ||
      !(copy.instruction.immediates.front() == Immediate(0)) || !(copy.instruction.srcReg == r)) {
    return false;
  }
  bool readLater = false;
  const auto visit = [&](std::size_t at) {
    const Assembler& record = entries[at].instruction;
    readLater = record.srcReg == r || record.firstReg == r;
    return !readLater;
  };
  if (index_ == nullptr || !index_->forEachFrom(r, position + 2, visit)) {
    for (std::size_t i = position + 2; i < entries.size() && visit(i);) ++i;
  }
  if (readLater) return false;
  write.instruction.destReg = copy.instruction.destReg;
  removeEntry(copy);
  return true;
}

int32_t AsmOptimize::removeUnusedRegs() {
  const bool removeWrites = (options_ & 8) != 0;
  auto made = std::make_unique<RegisterIndex>(list);
  RegisterIndex& index = *made;
  index_ = &index;
  // The registers already looked at, by their key in the index: the pass only moves registers from one field
  // to another, so every register it meets was named when the index was made.
  std::vector<bool> seen(index.keys(), false);
  int32_t highest = 0;
  auto& entries = list.entries;
  bool stop = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Asked once in a while: a cancelled list is never assembled, so where the removal stopped does not show.
    if (i % kEntriesBetweenAsks == 0) stop = cancelled();
    AsmList::Asm& entry = entries[i];
    if (!isInstruction(entry)) continue;
    // An absent register reads as number 0, below or at the highest so far.
    highest = std::max({highest, entry.instruction.srcReg.number(), entry.instruction.destReg.number(),
                        entry.instruction.firstReg.number()});
    if (stop || !removeWrites || (Assembler::getCmdType(entry.instruction.command) & 2) == 0) continue;
    const Assembler& record = entry.instruction;
    const AsmRegister r =
        record.destReg.isValid() && !(record.destReg == kOptimizerR0) ? record.destReg : record.firstReg;
    const std::size_t key = index.keyOf(r);
    if (seen[key]) continue;
    seen[key] = true;
    switch (getNextActionForReg(i + 1, r)) {
      case 3:
        break;
      case 1:
        simplifyAssign(i);
        break;
      default:
        entry.instruction.destReg = AsmRegister();
        removeEntry(entry);
        break;
    }
  }
  index_ = nullptr;
  // Inside the post stage the index is handed on to the register allocation.
  if (sharingLabels_) keptIndex_ = std::move(made);
  return highest;
}

KeptVector<std::pair<int32_t, int64_t>> AsmOptimize::virtualRegisterUses(uint64_t highest) {
  const auto& entries = list.entries;
  KeptVector<std::pair<int32_t, int64_t>> named;
  named.reserve(entries.size());
  const auto virtualRegister = [highest](const AsmRegister& reg) {
    return reg.isValid() && reg.number() != 0 && static_cast<uint64_t>(reg.number()) <= highest;
  };
  if (const std::unique_ptr<RegisterIndex> kept = std::move(keptIndex_)) {
    // The index holds every register an entry named when it was made, and removing unread writes since
    // then only removed entries, cleared written registers, or folded a copy into the write right in front
    // of it, which then names the copy's register: the pairs an instruction still names, with the write
    // of each removed copy, are the ones a new collection would find.
    const auto names = [&](std::size_t position, const AsmRegister& reg) {
      const AsmList::Asm& entry = entries[position];
      if (!isInstruction(entry)) return false;
      const Assembler& record = entry.instruction;
      return record.destReg == reg || record.srcReg == reg || record.firstReg == reg;
    };
    kept->forEachPair([&](int32_t number, std::size_t position) {
      const AsmRegister reg(number);
      if (!virtualRegister(reg)) return;
      if (names(position, reg)) {
        named.emplace_back(number, static_cast<int64_t>(position));
        return;
      }
      // A removed copy: its register is named by the write in front of it, entered here unless it was
      // named there all along (then entered already, as the pair before this one).
      if (position == 0 || isInstruction(entries[position]) || !names(position - 1, reg)) return;
      const std::pair<int32_t, int64_t> write(number, static_cast<int64_t>(position - 1));
      if (named.empty() || named.back() != write) named.push_back(write);
    });
    return named;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!isInstruction(entries[i])) continue;
    const Assembler& record = entries[i].instruction;
    const auto use = [&](const AsmRegister& reg) {
      if (virtualRegister(reg)) named.emplace_back(reg.number(), static_cast<int64_t>(i));
    };
    use(record.destReg);
    if (!(record.srcReg == record.destReg)) use(record.srcReg);
    if (!(record.firstReg == record.destReg) && !(record.firstReg == record.srcReg)) use(record.firstReg);
  }
  asm_optimize_detail::groupByRegister(named);
  return named;
}

void AsmOptimize::reportUserMessages() {
  for (AsmList::Asm& entry : list.entries) {
    const Assembler::Command command = entry.instruction.command;
    if (command != Assembler::err && command != Assembler::msg) continue;
    const std::string text =
        entry.instruction.immediates.empty() ? std::string() : toString(entry.instruction.immediates.front());
    (command == Assembler::err ? errorCallback_ : infoCallback_)(text, entry.sourceLine);
    if (options_ != 0) removeEntry(entry);
  }
}

void AsmOptimize::prepareResources(const AsmList& list) {
  const int32_t highest = list.maxRegister();
  if (GlobalResources::regNumber <= highest) GlobalResources::regNumber = highest + 1;
}

void AsmOptimize::registerUpdate(const std::vector<int64_t>& positions, AsmRegister from, AsmRegister to) {
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    if (*it == -1) continue;
    Assembler& record = list.entries.at(static_cast<std::size_t>(*it)).instruction;
    for (AsmRegister* reg : {&record.srcReg, &record.destReg, &record.firstReg}) {
      if (*reg == from) *reg = to;
    }
  }
}

}  // namespace oxmira
