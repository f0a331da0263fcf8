// The planned graph written back into the instruction list: each node's instructions (fetches, plays,
// configuration commands, command-table writes, synchronisation) in front of its placeholder, with the
// streaming loop of a play through a double buffer.

#include <algorithm>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/prefetch.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira {
namespace prefetch_commands {

const AsmRegister R0(0);
// The longest play or fetch an immediate holds; longer ones take their length from a register.
constexpr int32_t kImmediateLengthLimit = 0x100000;
constexpr uint32_t kMaxPrefetchBytes = 0xFFFFF;
// The user register a core writes when it is ready to play.
constexpr uint32_t kAwgReadyAddress = 0x92;
// Command-table slots of an entry's configuration word and byte count, beside its address.
constexpr int32_t kTableConfigSlot = 0x400;
constexpr int32_t kTableSizeSlot = 0x800;
// Configuration words from here on do not fit the cwvf immediate.
constexpr uint32_t kCwvfImmediateLimit = 0x1000000;

AsmRegister freshRegister() {
  return AsmRegister(Resources::getRegisterNumber());
}

Immediate address(uint32_t value) {
  return Immediate(detail::AddressImpl<unsigned int>{value});
}

bool isIndexed(const Node& node) {
  return node.indexOffsetReg.isValid() && node.indexOffsetReg.number() != 0;
}

[[noreturn]] void noPlaceholder() {
  OXMIRA_THROW(VXAWGCompilerException(errMsg[ErrorMessageT::invalidPlaceholderId]));
}

}  // namespace prefetch_commands

// What the placement inserts, kept as a list of (entry, instructions) in the order placed and merged into
// one list at the end, so that finding a placeholder does not scan a list that grows with every node, and a
// long list with few insertions costs no empty list per entry. The placement owns the entries it fills:
// each is moved into the filled list once, never copied.
struct Prefetch::Placement {
  // Instructions to go in front of the entry at `slot`.
  struct Insertion {
    std::size_t slot = 0;
    AsmList list;
  };

  // The last `headCount` entries of `list` come first in the filled list.
  explicit Placement(AsmList::Entries list, std::size_t headCount = 0)
      : entries(std::move(list)), head(std::min(headCount, entries.size())) {
    // The entries that carry a play-graph node, the only ones a node names, sorted by id, then position:
    // the first entry with an id is the one its node names. A long list of plain instructions costs one
    // pass, not a sort; ids mostly run in list order, and then the sort is skipped.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].node) slots.emplace_back(entries[i].id, i);
    }
    if (!std::is_sorted(slots.begin(), slots.end())) std::sort(slots.begin(), slots.end());
  }

  // The position of the first entry with the node's id. The chain is placed in list order, mostly, and a
  // load shares its play's entry: the entry after the one found last, and that one, are tried before a
  // search.
  std::size_t find(const Node& node) {
    const int32_t id = node.asmId;
    const auto isFirstOf = [this, id](std::size_t at) {
      return at < slots.size() && slots[at].first == id && (at == 0 || slots[at - 1].first < id);
    };
    if (isFirstOf(lastFound + 1)) {
      ++lastFound;
    } else if (!isFirstOf(lastFound)) {
      const auto found = std::lower_bound(slots.begin(), slots.end(), id,
                                          [](const auto& slot, int32_t wanted) { return slot.first < wanted; });
      if (found == slots.end() || found->first != id) prefetch_commands::noPlaceholder();
      lastFound = static_cast<std::size_t>(found - slots.begin());
    }
    return slots[lastFound].second;
  }

  // `list` goes in front of the entry at `slot`, after what was placed there before.
  void insertBefore(std::size_t slot, AsmList&& list) {
    if (list.entries.empty()) return;
    inserted.push_back({slot, std::move(list)});
  }

  // The position of the first entry in the filled order (the head first) that is no comment; none for a
  // list of comments.
  std::optional<std::size_t> firstInstruction() const {
    const auto notComment = [this](std::size_t i) { return entries[i].instruction.command != Assembler::comment; };
    const std::size_t rest = entries.size() - head;
    for (std::size_t i = rest; i < entries.size(); ++i) {
      if (notComment(i)) return i;
    }
    for (std::size_t i = 0; i < rest; ++i) {
      if (notComment(i)) return i;
    }
    return std::nullopt;
  }

  // Every inserted entry in front of the entry it was placed before, in the order placed, the head first;
  // the planner's cancel callback is asked as a long list is put together.
  AsmList finish(const Prefetch& planner) && {
    const auto bySlot = [](const Insertion& a, const Insertion& b) { return a.slot < b.slot; };
    // Stable: what was placed before one entry keeps the order it was placed in.
    if (!std::is_sorted(inserted.begin(), inserted.end(), bySlot)) {
      std::stable_sort(inserted.begin(), inserted.end(), bySlot);
    }
    std::size_t total = entries.size();
    for (const Insertion& insertion : inserted) total += insertion.list.entries.size();
    const std::size_t count = entries.size() - head;
    // The insertions in front of the head's entries follow those of the rest.
    const std::size_t headInsertions = static_cast<std::size_t>(
        std::partition_point(inserted.begin(), inserted.end(),
                             [count](const Insertion& insertion) { return insertion.slot < count; }) -
        inserted.begin());
    if (total <= entries.capacity()) return std::move(*this).finishInPlace(planner, total, count, headInsertions);
    // Built in a list of its own, each entry moved in once: the head with what goes in front of it first,
    // then every other entry behind what was placed in front of it. Moved into room not yet used, an entry
    // costs less than moved onto one already moved from, which the list would take in place. The entries
    // between two insertions go over as one run; the planner's cancel callback is asked before the entry at
    // every kStepsBetweenAsks-th position of the rest (and what goes in front of it) moves.
    AsmList out;
    out.entries.reserve(std::max(total, entries.capacity()));
    const auto take = [&out](AsmList::Entries::iterator from, AsmList::Entries::iterator to) {
      out.entries.insert(out.entries.end(), std::make_move_iterator(from), std::make_move_iterator(to));
    };
    std::size_t nextAsk = SIZE_MAX;
    const auto askAt = [&](std::size_t position) {
      if (position != nextAsk) return;
      planner.throwIfCancelled();
      nextAsk += kStepsBetweenAsks;
    };
    const auto takeEntries = [&](std::size_t from, std::size_t to) {
      while (from < to) {
        askAt(from);
        const std::size_t end = std::min(to, nextAsk);
        take(at(from), at(end));
        from = end;
      }
    };
    // Entries [from, to) with what goes in front of each: the insertions [k, kEnd).
    const auto takeRange = [&](std::size_t from, std::size_t to, std::size_t k, std::size_t kEnd) {
      for (; k < kEnd; ++k) {
        const std::size_t slot = inserted[k].slot;
        takeEntries(from, slot);
        askAt(slot);
        AsmList::Entries& placed = inserted[k].list.entries;
        take(placed.begin(), placed.end());
        from = slot;
      }
      takeEntries(from, to);
    };
    takeRange(count, entries.size(), headInsertions, inserted.size());
    nextAsk = kStepsBetweenAsks - 1;
    takeRange(0, count, 0, headInsertions);
    return out;
  }

  // The same, built where the entries lie when they have room for what goes in (as a list that doubled as it
  // grew mostly has): a process's first compilation then takes no fresh memory, which the system clears, for
  // a second list of the whole program. The head with what goes in front of it (a few entries) waits in a
  // list of its own; the rest moves back to its place from the end, each entry once, so that none is
  // overwritten before it moves, the cancel callback asked as often as above; the head then comes in front.
  AsmList finishInPlace(const Prefetch& planner, std::size_t total, std::size_t count,
                        std::size_t headInsertions) && {
    AsmList::Entries front;
    std::size_t frontSize = entries.size() - count;
    for (std::size_t k = headInsertions; k < inserted.size(); ++k) frontSize += inserted[k].list.entries.size();
    front.reserve(frontSize);
    std::size_t from = count;
    for (std::size_t k = headInsertions; k < inserted.size(); ++k) {
      const std::size_t slot = inserted[k].slot;
      front.insert(front.end(), std::make_move_iterator(at(from)), std::make_move_iterator(at(slot)));
      AsmList::Entries& placed = inserted[k].list.entries;
      front.insert(front.end(), std::make_move_iterator(placed.begin()), std::make_move_iterator(placed.end()));
      from = slot;
    }
    front.insert(front.end(), std::make_move_iterator(at(from)), std::make_move_iterator(entries.end()));
    // Within the room: no entry moves for this.
    entries.resize(total);
    std::size_t write = total;
    const auto moveBack = [&](auto begin, auto end) {
      std::move_backward(begin, end, at(write));
      write -= static_cast<std::size_t>(end - begin);
    };
    // Entries [begin, end) of the rest, asked before the entry at every kStepsBetweenAsks-th position moves.
    const auto takeBack = [&](std::size_t begin, std::size_t end) {
      while (end > begin) {
        const std::size_t asked = end / kStepsBetweenAsks * kStepsBetweenAsks;
        if (asked == 0 || asked - 1 < begin) {
          moveBack(at(begin), at(end));
          return;
        }
        moveBack(at(asked), at(end));
        planner.throwIfCancelled();
        moveBack(at(asked - 1), at(asked));
        end = asked - 1;
      }
    };
    from = count;
    for (std::size_t k = headInsertions; k-- > 0;) {
      const std::size_t slot = inserted[k].slot;
      takeBack(slot, from);
      AsmList::Entries& placed = inserted[k].list.entries;
      moveBack(placed.begin(), placed.end());
      from = slot;
    }
    takeBack(0, from);
    std::move(front.begin(), front.end(), entries.begin());
    AsmList out;
    out.entries = std::move(entries);
    return out;
  }

  // The entry at `position` of `entries`, for the moves of the finishing.
  AsmList::Entries::iterator at(std::size_t position) {
    return entries.begin() + static_cast<std::ptrdiff_t>(position);
  }

  AsmList::Entries entries;
  // (entry id, position) of every entry that carries a node.
  KeptVector<std::pair<int32_t, std::size_t>> slots;
  // The index in `slots` that `find` gave last; one before the first at the start.
  std::size_t lastFound = static_cast<std::size_t>(-1);
  // What goes in front of entries, in the order placed until `finish` orders it by entry.
  KeptVector<Insertion> inserted;
  // The number of entries at the end of `entries` that come first.
  std::size_t head = 0;
};

AsmList Prefetch::fillInPlaceholders(AsmList list, std::size_t head) {
  // The placement takes the entries of `list` and builds the filled list once, at the end.
  Placement placement(std::move(list.entries), head);
  // A list that stopped half-way is never handed on.
  if (!placeChain(placement, root_)) OXMIRA_THROW(VXInterruptException("the compilation was cancelled"));
  return std::move(placement).finish(*this);
}

void Prefetch::placeCommands(AsmList& list, const NodePtr& node) {
  Placement placement(std::move(list.entries));
  placeChain(placement, node);
  list = std::move(placement).finish(*this);
}

// Places the chain from `node`, each branch and loop body completely before the node after it, asking the
// cancel callback after every node (a branch or loop once its bodies are placed). False when it answered
// true: the chain it was asked for stops there, and so does every chain around it whose own question
// follows.
bool Prefetch::placeChain(Placement& placement, const NodePtr& node) {
  if (node && node == root_ && !singleGlobalConfig_) {
    if (const std::optional<std::size_t> first = placement.firstInstruction()) {
      PlayConfig initial;
      initial.channelMask = 0;
      initial.rate = -1;
      initial.suppress = 0x3FFF;
      AsmList config;
      config.append(commands_->cwvf(static_cast<int32_t>(initial.encodeCwvf(-1))));
      placement.insertBefore(*first, std::move(config));
    }
  }
  // Placing changes no link of the graph: a frame reads its node's bodies (a branch's, a loop's) from the
  // node itself, and one hold on the cancel callback serves the whole walk.
  struct Frame {
    NodePtr node;
    bool placed = false;
    std::size_t nextBody = 0;
  };
  const std::shared_ptr<CancelCallback> cancel = cancel_.lock();
  bool cancelled = false;
  std::vector<Frame> frames;
  frames.push_back({node});
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (!frame.node) {
      frames.pop_back();
      continue;
    }
    if (!frame.placed) {
      placeNode(placement, frame.node);
      frame.placed = true;
    }
    const Node& at = *frame.node;
    const std::size_t bodies =
        at.type == Node::branch ? at.branches.size() : at.type == Node::loopNode ? std::size_t{1} : 0;
    if (frame.nextBody < bodies) {
      NodePtr body = at.type == Node::branch ? at.branches[frame.nextBody] : at.loop;
      ++frame.nextBody;
      frames.push_back({std::move(body)});
      continue;
    }
    if (cancel && cancel->cancel()) {
      cancelled = true;
      frames.pop_back();
      continue;
    }
    frame.node = frame.node->next;
    frame.placed = false;
    frame.nextBody = 0;
  }
  return !cancelled;
}

AsmList::Entries::const_iterator Prefetch::findPlaceholder(const AsmList& list, const NodePtr& node) const {
  const auto found = std::find_if(list.entries.begin(), list.entries.end(),
                                  [&node](const AsmList::Asm& entry) { return entry.id == node->asmId; });
  if (found == list.entries.end()) prefetch_commands::noPlaceholder();
  return found;
}

void Prefetch::placeSingleCommand(AsmList& list, const NodePtr& node) {
  Placement placement(std::move(list.entries));
  placeNode(placement, node);
  list = std::move(placement).finish(*this);
}

void Prefetch::placeNode(Placement& placement, const NodePtr& node) {
  using namespace prefetch_commands;
  const std::size_t slot = placement.find(*node);
  commands_->currentLine = placement.entries[slot].sourceLine;
  AsmList out;
  const bool group = config_.channelGrouping >= 2;
  switch (node->type) {
    case Node::load:
      placeLoad(out, node);
      break;
    case Node::plainload:
      placePlainLoad(out, node);
      break;
    case Node::play:
      placePlay(out, node);
      break;
    case Node::table:
      placeTable(out, node);
      break;
    case Node::syncPelmora:
      if (group) {
        const AsmRegister a = freshRegister();
        const AsmRegister b = freshRegister();
        out.append(commands_->syncPelmora(a, b, config_.deviceIndex == 0));
      }
      break;
    case Node::syncVantok:
      if (group && config_.deviceType == AwgDeviceType::wkfeb) out.append(commands_->asmSyncVantok());
      break;
    case Node::awgReady:
      out.append(commands_->st(R0, prefetch_commands::kAwgReadyAddress));
      break;
    default:
      break;
  }
  placement.insertBefore(slot, std::move(out));
}

void Prefetch::expandIndex(AsmList& out, AsmRegister target, const Node& node, uint32_t channels) const {
  out.append(commands_->addi(target, node.indexOffsetReg, Immediate(0)));
  for (uint32_t channel = 0; channel < channels; ++channel) out.append(commands_->ssl(target));
}

uint32_t Prefetch::dummyBytes(int32_t length) const {
  const uint64_t bits = Waveform::playSamples(static_cast<uint32_t>(length), constants_) * constants_.bitsPerSample;
  return static_cast<uint32_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0));
}

void Prefetch::emitConfig(AsmList& out, const PlayConfig& config, int32_t globalRate) const {
  using namespace prefetch_commands;
  const uint32_t word = config.encodeCwvf(globalRate);
  if (word < prefetch_commands::kCwvfImmediateLimit) {
    out.append(commands_->cwvf(static_cast<int32_t>(word)));
    return;
  }
  const AsmRegister reg = freshRegister();
  out.append(commands_->addi(reg, R0, Immediate(static_cast<int32_t>(word))));
  out.append(commands_->cwvfr(reg));
}

void Prefetch::placeLoad(AsmList& out, const NodePtr& node) {
  using namespace prefetch_commands;
  if (!node->waveAtCurrentDeviceIndex()) {
    if (singleGlobalConfig_) {
      if (globalConfigNode_) globalConfig_ = globalConfigNode_->config;
      recordedConfigs_.push_back(globalConfig_);
      emitConfig(out, globalConfig_, node->globalRate);
    }
    return;
  }
  PrefetcherNodeState& own = state(node);
  const std::shared_ptr<WaveformIR> wave = waveOf(*node);
  const Cache::Pointer::Ptr entry = own.cachePointer;
  if (!wave || !entry || entry->size == 0) return;
  if (!own.regA.isValid()) own.regA = freshRegister();
  out.append(commands_->addi(own.regA, R0, address(wave->globalAddress)));
  if (!config_.waveformCache && node->next) out.append(commands_->addi(own.regB, R0, address(entry->address)));
  const uint32_t size = entry->size;
  const auto bytes = [](uint32_t value) { return static_cast<int32_t>(value); };
  if (prefetch_commands::isIndexed(*node)) {
    if (entry->fillCount >= 2) out.append(commands_->wwvf());
    const AsmRegister index = freshRegister();
    expandIndex(out, index, *node, wave->signal.channels);
    out.append(commands_->addr(own.regA, index));
    if (size < minIndexedSize) {
      out.append(commands_->wwvf());
      out.append(commands_->prf(own.regA, own.regB, bytes(clampToCache(size))));
    } else {
      out.append(commands_->prf(own.regA, own.regB, bytes(clampToCache(size / 2))));
    }
  } else if (config_.waveformCache) {
    if (own.fifoFlag) out.append(commands_->prf(own.regA, R0, bytes(clampToCache(size))));
  } else if (entry->fillCount >= 2) {
    // Only the first half: the play fetches the rest while it plays.
    out.append(commands_->prf(own.regA, own.regB, bytes(size / 2)));
  } else if (size == constants_.memorySize) {
    const uint32_t half = size / 2;
    out.append(commands_->prf(own.regA, own.regB, bytes(half)));
    const AsmRegister cacheHalf = freshRegister();
    const AsmRegister sourceHalf = freshRegister();
    out.append(commands_->addi(cacheHalf, own.regB, address(half)));
    out.append(commands_->addi(sourceHalf, own.regA, address(half)));
    out.append(commands_->wprf());
    out.append(commands_->prf(sourceHalf, cacheHalf, bytes(half)));
  } else {
    out.append(commands_->prf(own.regA, own.regB, bytes(size)));
  }
  if (!config_.waveformCache) out.append(commands_->wprf());
}

void Prefetch::placePlainLoad(AsmList& out, const NodePtr& node) {
  using namespace prefetch_commands;
  const std::shared_ptr<WaveformIR> wave = waveOf(*node);
  if (!wave) return;
  PrefetcherNodeState& own = state(node);
  if (!own.regA.isValid()) own.regA = freshRegister();
  out.append(commands_->addi(own.regA, R0, address(wave->globalAddress)));
  uint32_t bytes = byteSize(*wave);
  if (prefetch_commands::isIndexed(*node)) {
    bytes = static_cast<uint32_t>(node->length) * wave->signal.channels * 2;
    const AsmRegister index = freshRegister();
    expandIndex(out, index, *node, wave->signal.channels);
    out.append(commands_->addr(own.regA, index));
  }
  out.append(commands_->prf(own.regA, R0, static_cast<int32_t>(clampToCache(bytes))));
}

std::pair<AsmRegister, int32_t> Prefetch::playSource(AsmList& out, const NodePtr& node, const Cache::Pointer& entry) {
  using namespace prefetch_commands;
  const PrefetcherNodeState& own = state(node);
  const std::shared_ptr<WaveformIR> wave = waveOf(*node);
  const uint32_t channels = wave ? wave->signal.channels : 1;
  const AsmRegister& slot = config_.waveformCache ? own.regA : own.regB;
  if (!prefetch_commands::isIndexed(*node)) {
    const int32_t segments = config_.waveformCache ? 1 : std::max(stateOf(node).segments, 1);
    return {slot, static_cast<int32_t>(wave ? byteSize(*wave) : 0) / segments};
  }
  const uint32_t samples = static_cast<uint32_t>(node->length) * channels;
  if (fits_) {
    const AsmRegister reg = freshRegister();
    expandIndex(out, reg, *node, channels);
    out.append(commands_->addr(reg, slot));
    return {reg, static_cast<int32_t>(samples * 2)};
  }
  return {own.regB, static_cast<int32_t>(entry.size < minIndexedSize ? samples * 2 : samples)};
}

void Prefetch::placePlay(AsmList& out, const NodePtr& node) {
  using namespace prefetch_commands;
  const NodePtr load = node->loadNode.lock();
  const Cache::Pointer::Ptr entry = load ? stateOf(load).cachePointer : nullptr;
  const PlayConfig& config = node->config;
  if ((!load || !entry) && !config.dummy) return;
  if (!singleGlobalConfig_ && needsNewCwvf(node)) {
    recordedConfigs_.push_back(config);
    emitConfig(out, config, node->globalRate);
  }
  if (!load || !entry || entry->size == 0) {
    if (!config.dummy) return;
    if (constants_.idlePlayKeepsConfig && (config.rate == 0 || (config.rate == -1 && node->globalRate <= 0))) {
      out.append(wvfs(config.hold ? Assembler::playDummy : Assembler::playWave, node->lengthReg,
                      static_cast<int32_t>(dummyBytes(node->length) / 2)));
    } else if (node->lengthReg.isValid() && node->lengthReg.number() != 0) {
      out.append(wvfRegImpl(R0, node->lengthReg, config.now));
    } else {
      out.append(wvfImpl(R0, static_cast<int32_t>(dummyBytes(node->length)), config.now));
    }
    return;
  }
  if (!config_.waveformCache && entry->fillCount >= 2) {
    out.append(splitPlay(node));
    return;
  }
  const auto [reg, length] = playSource(out, node, *entry);
  if (config_.deviceType == AwgDeviceType::wkfeb || static_cast<uint32_t>(length) != constants_.memorySize) {
    out.append(wvfImpl(reg, length, config.now));
  } else {
    // A play of the whole memory: two halves.
    const int32_t half = length / 2;
    out.append(wvfImpl(reg, half, config.now));
    const AsmRegister second = freshRegister();
    out.append(commands_->addi(second, reg, Immediate(half)));
    out.append(wvfImpl(second, half, config.now));
  }
  if (prefetch_commands::isIndexed(*node) && !fits_ && entry->size >= minIndexedSize) {
    // The second half is fetched while the first one plays.
    const AsmRegister source = freshRegister();
    const AsmRegister target = freshRegister();
    out.append(commands_->addi(source, stateOf(load).regA, Immediate(length)));
    out.append(commands_->addi(target, stateOf(node).regB, Immediate(length)));
    out.append(commands_->prf(source, target, length));
    out.append(commands_->wprf());
    out.append(wvfImpl(target, length, config.now));
  }
}

void Prefetch::placeTable(AsmList& out, const NodePtr& node) {
  using namespace prefetch_commands;
  const NodePtr load = node->loadNode.lock();
  const Cache::Pointer::Ptr entry = load ? stateOf(load).cachePointer : nullptr;
  if (!load || !entry) return;
  recordedConfigs_.push_back(node->config);
  const AsmRegister scratch = freshRegister();
  const AsmRegister value = freshRegister();
  out.append(commands_->addi(value, R0, address(node->config.encodeCwvf(node->globalRate))));
  out.append(commands_->smap(scratch, value, prefetch_commands::kTableConfigSlot + node->tableIndex));
  if (entry->size == 0) return;
  const auto [reg, size] = playSource(out, node, *entry);
  out.append(commands_->smap(scratch, reg, node->tableIndex));
  out.append(commands_->addi(value, R0, Immediate(size)));
  out.append(commands_->smap(scratch, value, prefetch_commands::kTableSizeSlot + node->tableIndex));
}

bool Prefetch::needsNewCwvf(const NodePtr& node) const {
  const PlayConfig& config = node->config;
  if (node->type == Node::play && (config.dummy || config.hold) && constants_.idlePlayKeepsConfig &&
      (config.rate == 0 || (config.rate == -1 && node->globalRate <= 0))) {
    return false;
  }
  const PlayConfig& incoming = node->incomingCwvf;
  if (incoming.channelMask == config.channelMask && incoming.rate == config.rate &&
      incoming.suppress == config.suppress && incoming.is4Channel == config.is4Channel &&
      incoming.markerBits == config.markerBits && incoming.trigger == config.trigger &&
      incoming.precompFlags == config.precompFlags && incoming.dummy == config.dummy) {
    return config.rate > 0 && incoming.hold != config.hold;
  }
  return true;
}

uint32_t Prefetch::clampToCache(uint32_t length) const {
  if (!config_.waveformCache) return std::min(length, prefetch_commands::kMaxPrefetchBytes);
  const uint32_t blocks = config_.fifoPlay ? constants_.blocksPerWaveformFifo : constants_.blocksPerWaveform;
  uint32_t clamped = std::min({length, constants_.blockSize * blocks, prefetch_commands::kMaxPrefetchBytes});
  if (config_.fifoPlay && constants_.blockSize != 0) {
    clamped = (clamped + constants_.blockSize - 1) / constants_.blockSize * constants_.blockSize;
  }
  return clamped;
}

AsmList Prefetch::wvfImpl(AsmRegister address, int32_t length, bool now) const {
  using namespace prefetch_commands;
  const auto play = [&](AsmRegister lengthReg, int32_t bytes) {
    return now ? commands_->wvfi(address, lengthReg, bytes) : commands_->wvf(address, lengthReg, bytes);
  };
  AsmList out;
  if (length < prefetch_commands::kImmediateLengthLimit) {
    out.append(play(R0, length));
    return out;
  }
  const AsmRegister reg = freshRegister();
  out.append(commands_->addi(reg, R0, Immediate(length)));
  out.append(play(reg, 0));
  return out;
}

AsmList Prefetch::wvfRegImpl(AsmRegister address, AsmRegister lengthReg, bool now) const {
  using namespace prefetch_commands;
  const AsmRegister reg = freshRegister();
  AsmList out = commands_->addi(reg, lengthReg, Immediate(0));
  out.append(commands_->ssl(reg));
  out.append(now ? commands_->wvfi(address, reg, 0) : commands_->wvf(address, reg, 0));
  return out;
}

AsmList Prefetch::wvfs(Assembler::PlayDummyType type, AsmRegister lengthReg, int32_t length) const {
  using namespace prefetch_commands;
  const bool given = lengthReg.isValid();
  if (!given) lengthReg = R0;
  AsmList out;
  if (length < prefetch_commands::kImmediateLengthLimit) {
    out.append(commands_->wvfs(type, lengthReg, length));
    return out;
  }
  const auto limit = static_cast<int32_t>(prefetch_commands::kMaxPrefetchBytes);
  const AsmRegister reg = freshRegister();
  AsmList rest = commands_->addi(reg, lengthReg, Immediate(length - limit));
  // A value the group's cores build in one instruction takes a second one all the same, so that they stay
  // in step.
  const bool single = !rest.entries.empty() && rest.entries.back().instruction.command == Assembler::addi;
  out.append(std::move(rest));
  if (!given && config_.channelGrouping >= 2 && single) out.append(commands_->addiu(reg, reg, Immediate(0)));
  out.append(commands_->wvfs(type, reg, limit));
  return out;
}

AsmList Prefetch::splitPlay(const NodePtr& node) const {
  using namespace prefetch_commands;
  const std::shared_ptr<WaveformIR> wave = waveOf(*node);
  const NodePtr load = node->loadNode.lock();
  const PrefetcherNodeState& playState = stateOf(node);
  const PrefetcherNodeState& loadState = stateOf(load);
  const Cache::Pointer entry = loadState.cachePointer ? *loadState.cachePointer : Cache::Pointer{};
  const uint32_t channels = wave ? wave->signal.channels : 1;
  const uint32_t total = node->length != 0 ? static_cast<uint32_t>(node->length) * channels * 2
                                           : (wave ? byteSize(*wave) : 0);
  const uint32_t halfSize = entry.size / 2;
  uint32_t firstPart = total;
  uint32_t remainder = 0;
  if (total < entry.fillCount * entry.size / 2) {
    firstPart = (entry.fillCount - 1) * entry.size / 2;
    // An entry sized for a longer play of the waveform: whole halves up to the total, the rest as the last.
    if (total < firstPart) firstPart = halfSize == 0 ? total : total / halfSize * halfSize;
    if (firstPart == 0) firstPart = total;
    remainder = total - firstPart;
  }
  const bool now = node->config.now;
  AsmList out;
  const AsmRegister endReg = freshRegister();
  out.append(commands_->addi(endReg, R0, address((wave ? wave->globalAddress : 0) + firstPart)));
  if (prefetch_commands::isIndexed(*node)) {
    const AsmRegister index = freshRegister();
    expandIndex(out, index, *node, channels);
    out.append(commands_->addr(endReg, index));
  }
  const AsmRegister cacheReg = freshRegister();
  out.append(commands_->addi(cacheReg, playState.regB, Immediate(0)));
  const AsmRegister sourceReg = freshRegister();
  out.append(commands_->addi(sourceReg, loadState.regA, Immediate(0)));
  const std::string play = Resources::newLabel("play");
  const std::string last = Resources::newLabel("last");
  const std::string done = Resources::newLabel("done");
  insertPlay(out, now, play, cacheReg, halfSize, entry.toggleMask);
  out.append(commands_->addi(sourceReg, sourceReg, address(halfSize)));
  const AsmRegister testReg = freshRegister();
  out.append(commands_->addi(testReg, sourceReg, Immediate(1)));
  out.append(commands_->subr(testReg, endReg));
  if (remainder == 0) out.append(commands_->brgz(testReg, done, false));
  out.append(commands_->prf(sourceReg, cacheReg, static_cast<int32_t>(halfSize)));
  out.append(commands_->wprf());
  if (remainder != 0) out.append(commands_->brgz(testReg, last, false));
  out.append(commands_->brz(R0, play, false));
  if (remainder != 0) insertPlay(out, now, last, cacheReg, remainder, entry.toggleMask);
  out.append(commands_->asmLabel(done));
  return out;
}

void Prefetch::insertPlay(AsmList& list, bool now, const std::string& label, AsmRegister reg, uint32_t length,
                          uint32_t toggleMask) const {
  using namespace prefetch_commands;
  list.append(commands_->asmLabel(label));
  list.append(wvfImpl(reg, static_cast<int32_t>(length), now));
  if (!config_.waveformCache) list.append(commands_->xnori(reg, reg, address(toggleMask)));
}

uint32_t Prefetch::getUsedChannels() const {
  uint32_t channels = 0;
  for (const auto& config : recordedConfigs_) channels |= ~config.suppress;
  return channels;
}

bool Prefetch::getUsedFourChannelMode() const {
  return std::any_of(recordedConfigs_.begin(), recordedConfigs_.end(),
                     [](const PlayConfig& config) { return config.is4Channel; });
}

}  // namespace oxmira
