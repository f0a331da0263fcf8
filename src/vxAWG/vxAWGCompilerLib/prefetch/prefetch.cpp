// The planner object, the preparation of the play graph (loads linked, branch levels, play sizes) and the
// debug listing of the graph.

#include "vxAWG/vxAWGCompilerLib/prefetch/prefetch.h"

#include <boost/bimap.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/bimap/unordered_set_of.hpp>

#include <algorithm>
#include <iomanip>
#include <iostream>
#include <stdexcept>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "logging/severity.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira {

// Per core of the group, the names of the waveforms the core plays or loads, numbered in the order of their
// first use.
struct Prefetch::UsedWaves {
  using Table = boost::bimap<boost::bimaps::unordered_set_of<std::string>, boost::bimaps::set_of<uint32_t>>;

  // The number of tables is fixed here, and a core's index is also its index into the node's
  // wavesPerDev.
  explicit UsedWaves(uint32_t cores) : tables(cores) {}

  std::vector<Table> tables;
};

Prefetch::Prefetch(const AWGCompilerConfig& config, const DeviceConstants& constants,
                   std::shared_ptr<AsmCommands> commands, NodePtr root, std::shared_ptr<WavetableIR> wavetable,
                   WarningCallback warning, std::weak_ptr<CancelCallback> cancel)
    : config_(config),
      constants_(constants),
      root_(std::move(root)),
      commands_(std::move(commands)),
      cache_(std::make_shared<Cache>(constants.memorySize, static_cast<int32_t>(constants.cacheGranularity),
                                     config.waveformCache)),
      usedWaves_(std::make_unique<UsedWaves>(std::max<uint32_t>(config.channelGrouping, 1))),
      wavetable_(std::move(wavetable)),
      warning_(std::move(warning)),
      cancel_(std::move(cancel)) {
  // The root starts with the whole cache as its memory figure, which the listing prints for loads.
  if (root_) state(root_).memory = cache_->memorySize();
}

// Defined here because destroying usedWaves_ needs the complete UsedWaves type, which only this
// source file has.
Prefetch::~Prefetch() = default;

// Reads a state without entering the node in the table. Nodes without a record share one default
// state, so the result is for reading only and its address does not identify a node.
const Prefetch::PrefetcherNodeState& Prefetch::stateOf(const NodePtr& node) const {
  static const PrefetcherNodeState none;
  const KeptState* found = nodeStates_.find(node.get());
  return found == nullptr ? none : found->state;
}

// The register that belongs to a load depends on the configuration: regA with waveformCache, regB
// without. The listing makes the same choice for its slot.
AsmRegister& Prefetch::loadRegister(PrefetcherNodeState& state) const {
  return config_.waveformCache ? state.regA : state.regB;
}

uint32_t Prefetch::deviceCount() const {
  return std::max<uint32_t>(config_.channelGrouping, 1);
}

// The name is looked up where the node holds it, not copied out first: the planner asks several times per
// play.
std::shared_ptr<WaveformIR> Prefetch::waveOf(const Node& node) const {
  // A node without a waveform name for the current device gives null, so callers test the result
  // before using it.
  const std::optional<std::string>& name = node.waveAtCurrentDeviceIndex();
  return name ? wavetable_->getWaveformByName(name) : nullptr;
}

uint32_t Prefetch::byteSize(const WaveformIR& wave) const {
  return wave.getSizePerDevice(constants_);
}

void Prefetch::throwIfCancelled() const {
  // The callback is held weakly: once its owner has dropped it, lock gives null and the work
  // simply goes on.
  const std::shared_ptr<CancelCallback> cancel = cancel_.lock();
  if (cancel && cancel->cancel()) OXMIRA_THROW(VXInterruptException("the compilation was cancelled"));
}

// The order matters. prepareTree links plays to their loads and reworks branches, countBranches
// then derives maxBranchLevel_ from that graph, and definePlaySize divides the memory by this
// level and copies its results to the linked loads.
void Prefetch::preparePlays() {
  prepareTree(root_);
  enclosingLoop_.clear();
  countBranches(root_);
  definePlaySize(root_);
}

void Prefetch::prepareTree(const NodePtr& start) {
  // A set-variable node is repeated at the start of the loop bodies around it. The walk meets a node's
  // loops before the node: until it meets one (with none above `start`), the nodes it reaches lie in no
  // loop body and have nothing to repeat, and their loops are not looked for.
  bool loopsAround = false;
  // Climbs the parent links only until the first loop, since one is enough to make set-variable
  // nodes worth expanding.
  for (NodePtr above = start ? start->parent.lock() : nullptr; above && !loopsAround;
       above = above->parent.lock()) {
    loopsAround = above->type == Node::loopNode;
  }
  std::vector<NodePtr> stack{start};
  for (std::size_t visited = 1; !stack.empty(); ++visited) {
    // Asking once every kStepsBetweenAsks nodes keeps a long walk cancellable without locking the
    // weak pointer at each step.
    if (visited % kStepsBetweenAsks == 0) throwIfCancelled();
    const NodePtr node = std::move(stack.back());
    stack.pop_back();
    if (!node) continue;
    switch (node->type) {
      case Node::load:
        // A load that serves no play still marks its waveforms as loaded, for each device name the
        // node carries and not just the current one.
        if (node->waveAtCurrentDeviceIndex() && node->plays.empty()) {
          for (const auto& name : node->wavesPerDev) {
            if (const auto wave = wavetable_->getWaveformByName(name)) wave->hasLoad = true;
          }
        }
        collectUsedWaves(node);
        break;
      case Node::play:
      case Node::table:
        linkLoad(node);
        break;
      case Node::branch:
        // The stack is handed over, and the continue skips the push of next below: after a branch,
        // the walk goes on only with what removeBranches leaves on the stack.
        removeBranches(node, stack);
        continue;
      case Node::loopNode:
        // Never set back to false, so nodes behind the loop are also passed to expandSetVar; the
        // flag only saves work before the first loop.
        loopsAround = true;
        // next is pushed first so that the loop body, popped first, is finished before the nodes
        // that follow the loop.
        stack.push_back(node->next);
        stack.push_back(node->loop);
        continue;
      case Node::setvar:
        if (loopsAround) expandSetVar(node);
        break;
      case Node::lock:
        if (!config_.waveformCache) applyLock(node);
        break;
      case Node::plainload:
        collectUsedWaves(node);
        break;
      default:
        break;
    }
    // Read after the switch, so the walk follows the link as the handling of this node left it.
    stack.push_back(node->next);
  }
}

// Every play of the locked waveform up to its unlock is served by one load, put right before the lock.
void Prefetch::applyLock(const NodePtr& lock) {
  const std::shared_ptr<WaveformIR> wave = waveOf(*lock);
  if (!wave) return;
  NodePtr combined;
  // Each round searches on from the play found last. With three locked plays, the first creates
  // the combined load, the second and third join it, and the fourth search finds nothing and ends
  // the loop.
  for (NodePtr cur = lock;;) {
    const NodePtr found = findLockedPlay(cur->next, wave);
    if (!found) return;
    const NodePtr own = found->loadNode.lock();
    // The play's former load leaves the graph in either case; own keeps it alive so that
    // mergeLoads can still use it below.
    if (own) Node::remove(own);
    if (!combined) {
      // The old link is cleared before createLoad is given the play, so the play no longer refers
      // to the removed load.
      found->loadNode.reset();
      combined = createLoad(found);
      if (!combined) return;
      // The combined load takes the lock's asmId, matching its place directly before the lock
      // rather than that of the first play.
      combined->asmId = lock->asmId;
      lock->insertBefore(combined);
    } else if (own) {
      mergeLoads(own, combined);
    } else {
      // A play the preparation has not reached yet has no load of its own: the lock's load serves it.
      assignLoad(found, combined, config_.waveformCache);
      // The link is kept in both directions: assignLoad is given the play and its load, and plays
      // lets the load list what it serves.
      combined->plays.push_back(found);
    }
    cur = found;
  }
}

void Prefetch::collectUsedWaves(const NodePtr& node) {
  auto& tables = usedWaves_->tables;
  // Bounded by both sizes, so a node that names fewer waveforms than there are cores is accepted.
  for (std::size_t core = 0; core < tables.size() && core < node->wavesPerDev.size(); ++core) {
    const auto& name = node->wavesPerDev[core];
    if (!name || tables[core].left.find(*name) != tables[core].left.end()) continue;
    // The table's size before the insertion is the next free number. Uses of a, b, a give a number
    // 0 and b number 1; the second a is skipped above.
    tables[core].insert({*name, static_cast<uint32_t>(tables[core].size())});
  }
}

std::vector<std::shared_ptr<WaveformIR>> Prefetch::getUsedWavesForDevice(uint32_t device) const {
  const auto& tables = usedWaves_->tables;
  if (device >= tables.size()) throw std::out_of_range("vector");
  std::vector<std::shared_ptr<WaveformIR>> used;
  // The right side of the bimap is ordered by number, so the waveforms come out in the order of
  // first use.
  for (const auto& entry : tables[device].right) {
    // Names the wavetable does not know are left out, so a position in the result need not equal
    // the number in the table.
    if (auto wave = wavetable_->getWaveformByName(entry.second)) used.push_back(std::move(wave));
  }
  return used;
}

// Finds the largest level into maxBranchLevel_. Nodes outside branches have level 1, and the
// bodies of a branch get its level plus the number of bodies minus 1. A branch of three bodies at
// level 1 gives 3; a branch of two inside one of them gives 3 + 2 - 1 = 4.
void Prefetch::countBranches(const NodePtr& start) {
  // Only the largest level outlives the walk, so the levels are its own: most nodes keep level 1 and are
  // never entered, and the walk, which changes no link, holds the nodes by address (no state made and no
  // count taken per node of a long chain). A node is entered once its level is set to another value.
  constexpr int32_t kOutside = 1;
  NodeTable<int32_t> levels;
  const auto levelOf = [&levels](const Node* node) {
    const int32_t* found = levels.find(node);
    return found == nullptr ? kOutside : *found;
  };
  const auto setLevel = [&levels](const Node* node, int32_t level) {
    if (level != kOutside) {
      // Writing the outside level only to nodes already entered keeps the table small, since a
      // missing entry reads as that level anyway.
      levels[node] = level;
    } else if (int32_t* found = levels.find(node)) {
      *found = level;
    }
  };
  std::vector<const Node*> stack{start.get()};
  for (std::size_t visited = 1; !stack.empty(); ++visited) {
    if (visited % kStepsBetweenAsks == 0) throwIfCancelled();
    const Node* const node = stack.back();
    stack.pop_back();
    if (node == nullptr) continue;
    const int32_t level = levelOf(node);
    const auto passOn = [&](const NodePtr& child, int32_t childLevel) {
      if (!child) return;
      setLevel(child.get(), childLevel);
      stack.push_back(child.get());
    };
    if (node->type == Node::play || node->type == Node::table) {
      passOn(node->next, level == 0 ? 1 : level);
    } else if (node->type == Node::branch) {
      // The count takes in empty bodies too, although only existing ones are walked below.
      const auto inside = static_cast<int32_t>(level + static_cast<int32_t>(node->branches.size()) - 1);
      maxBranchLevel_ = std::max(maxBranchLevel_, inside);
      passOn(node->next, level);
      for (const auto& body : node->branches) {
        // A body is walked only when this raises its level, so a body reached again at the same or
        // a lower level is not repeated.
        if (body && inside > levelOf(body.get())) passOn(body, inside);
      }
    } else {
      passOn(node->next, level);
      passOn(node->loop, level);
    }
  }
}

// Pads waveforms to the play alignment and decides into how many segments a play is cut when it
// exceeds one branch level's share of the memory. It needs maxBranchLevel_ to be at least 1, as
// the memory size is divided by it.
void Prefetch::definePlaySize(const NodePtr& start) {
  const uint32_t halfMemory = constants_.memorySize / 2;
  // The walk changes no link: it keeps where each node's pointer lies instead of a count on the node.
  std::vector<const NodePtr*> stack{&start};
  for (std::size_t visited = 1; !stack.empty(); ++visited) {
    if (visited % kStepsBetweenAsks == 0) throwIfCancelled();
    // A reference to the link inside its parent node, valid only because no link changes during
    // the walk.
    const NodePtr& node = *stack.back();
    stack.pop_back();
    if (!node) continue;
    stack.push_back(&node->next);
    for (const NodePtr& body : node->branches) stack.push_back(&body);
    stack.push_back(&node->loop);
    if (node->type != Node::play || node->config.dummy) continue;
    const std::shared_ptr<WaveformIR> wave = waveOf(*node);
    if (!wave) continue;
    const uint64_t length = wave->signal.length;
    if (length != 0) {
      const uint64_t alignment = std::max<uint32_t>(constants_.playAlignment, 1);
      // Rounds up, then applies the minimum: length 100 at alignment 16 becomes 112, and a minimum
      // of 128 raises that to 128. A waveform of length 0 is left as it is.
      const uint64_t aligned = std::max<uint64_t>((length + alignment - 1) / alignment * alignment,
                                                  static_cast<uint64_t>(std::max(wave->minLengthSamples, 0)));
      if (aligned != length) wave->signal.resizeSamples(aligned);
    }
    // Asked only after the padding, so the segment count is based on the size that includes it.
    const uint32_t bytes = byteSize(*wave);
    const auto levels = static_cast<uint32_t>(maxBranchLevel_);
    const uint32_t share = constants_.memorySize / levels;
    const uint32_t samples = static_cast<uint32_t>(node->length) * wave->signal.channels;
    uint32_t segments = 1;
    // At most one of the two cases applies, as samples is 0 when the node has no length of its
    // own. With 131072 bytes and two levels, share and halfMemory are both 65536, and a waveform
    // of 100000 bytes gives 100000 * 2 / 65536 + 1 = 4 segments. The guard avoids dividing by
    // zero.
    if (halfMemory != 0) {
      if (bytes > share && node->length == 0) segments = bytes * levels / halfMemory + 1;
      if (samples > share) segments = samples * levels / halfMemory + 1;
    }
    // An unsplit play takes no register and its state stays untouched; readers treat a segment
    // count of 0 as 1.
    if (segments < 2) continue;
    PrefetcherNodeState& own = state(node);
    own.segments = static_cast<int32_t>(segments);
    own.regA = AsmRegister(Resources::getRegisterNumber());
    // Play and load must agree on the register and the segment count, so both are copied to the
    // load linked by prepareTree.
    if (const NodePtr load = node->loadNode.lock()) {
      state(load).regA = own.regA;
      state(load).segments = own.segments;
    }
  }
}

// Nets the cache use of all nodes reachable from this one: loads add their size, plays subtract it
// unless their entry stays ready afterwards. A load of 4096 bytes with one play that keeps it and
// one that frees it nets to 0. The total is negative when the plays release more than the loads
// bring in.
int32_t Prefetch::getUsedCache(const NodePtr& node) const {
  int32_t total = 0;
  // The walk changes no link: it keeps where each node's pointer lies instead of a count on the node.
  std::vector<const NodePtr*> stack{&node};
  while (!stack.empty()) {
    const NodePtr& at = *stack.back();
    stack.pop_back();
    if (!at) continue;
    stack.push_back(&at->next);
    stack.push_back(&at->loop);
    for (const NodePtr& body : at->branches) stack.push_back(&body);
    if (at->type != Node::load && at->type != Node::play) continue;
    const std::shared_ptr<WaveformIR> wave = waveOf(*at);
    if (!wave) continue;
    const PrefetcherNodeState& own = stateOf(at);
    // A state without segments would otherwise lead to a division by zero.
    const int32_t segments = own.segments == 0 ? 1 : own.segments;
    const int32_t size = at->length != 0
                             ? static_cast<int32_t>(static_cast<uint32_t>(at->length) * wave->signal.channels) /
                                   segments
                             : static_cast<int32_t>(byteSize(*wave) / static_cast<uint32_t>(segments));
    if (at->type == Node::load) {
      total += size;
    } else if (own.afterPlay != Cache::PointerState::ready) {
      total -= size;
    }
  }
  return total;
}

void Prefetch::print(const NodePtr& node, int indent) const {
  print(std::cout, node, indent);
}

namespace prefetch_listing {

// Writes numbers in lower-case hexadecimal, cache sizes and addresses in decimal.
struct Hex {
  int64_t value;
};

std::ostream& operator<<(std::ostream& out, Hex number) {
  // Negative numbers go through 32 bits, so -1 prints as ffffffff and not as 16 digits. Decimal is
  // restored because the stream belongs to the caller.
  return out << std::hex << (number.value < 0 ? static_cast<uint32_t>(number.value) : number.value) << std::dec;
}

Hex hex(int64_t value) {
  return Hex{value};
}

Hex reg(const AsmRegister& reg) {
  return Hex{reg.number()};
}

}  // namespace prefetch_listing

// Lists the graph with a stack of items instead of recursion, so long chains do not use up the
// call stack. Text items sit between nodes, so a heading such as "branch" is written just before
// its body.
void Prefetch::print(std::ostream& out, const NodePtr& node, int indent) const {
  using prefetch_listing::hex;
  using prefetch_listing::reg;
  // What is left to write: a node at an indentation, or a text.
  struct Item {
    NodePtr node;
    int indent = 0;
    std::string text;
  };
  std::vector<Item> items{{node ? node : root_, indent, {}}};
  while (!items.empty()) {
    // The item is moved out before the pop, so the references taken into it survive later growth
    // of the vector.
    Item item = std::move(items.back());
    items.pop_back();
    if (!item.node) {
      out << item.text;
      continue;
    }
    const Node& at = *item.node;
    const PrefetcherNodeState& own = stateOf(item.node);
    const std::optional<std::string> name = at.waveAtCurrentDeviceIndex();
    const AsmRegister& slot = config_.waveformCache ? own.regA : own.regB;
    // The prefix is 10 characters for values of up to eight digits, which is the 10 used to line
    // up later "branch" headings.
    out << "[" << std::setw(8) << at.config.suppress << "]" << std::string(static_cast<std::size_t>(item.indent), ' ');
    std::vector<Item> after;
    switch (at.type) {
      case Node::load:
        if (!name) {
          out << "load asmID " << hex(at.asmId) << "\n";
          break;
        }
        out << "load " << *name << " (" << hex(own.segments) << ")";
        if (own.cachePointer) out << " @ " << own.cachePointer->address;
        out << " with R" << reg(slot) << " asmID " << hex(at.asmId);
        if (!at.plays.empty()) {
          out << " pointing to asmID ";
          for (const auto& served : at.plays) {
            if (const NodePtr play = served.lock()) out << hex(play->asmId) << " ";
          }
        }
        // getUsedCache walks from this load onward, and a negative total shows as a large unsigned
        // number.
        out << "(" << static_cast<uint32_t>(getUsedCache(item.node)) << "," << own.memory << ")\n";
        break;
      case Node::play:
      case Node::table: {
        const bool isPlay = at.type == Node::play;
        if (!name) {
          out << (isPlay ? "play\n" : "table\n");
          break;
        }
        out << (isPlay ? "play " : "table ") << *name << " (" << hex(own.segments) << ")";
        if (own.cachePointer) out << " @ " << own.cachePointer->address;
        if (const NodePtr load = at.loadNode.lock()) {
          // The play's own entry comes first and its load's second, so a line can show two
          // addresses.
          if (const auto& entry = stateOf(load).cachePointer) out << " @ " << entry->address;
          out << " (load-asmID " << hex(load->asmId) << ")";
        }
        // A table always shows regB, while a play shows the register chosen by waveformCache.
        out << " with R" << reg(isPlay ? slot : own.regB) << " asmID " << hex(at.asmId) << " rate "
            << hex(at.config.rate) << " globalRate " << hex(at.globalRate) << " precompFlags "
            << at.config.precompFlags << "\n";
        break;
      }
      case Node::plainload:
        if (!name) {
          out << "plainload asmID " << hex(at.asmId) << "\n";
          break;
        }
        out << "plainload " << *name << " (" << hex(own.segments) << ")"
            << " with R" << reg(slot) << " asmID " << hex(at.asmId) << "\n";
        break;
      case Node::branch: {
        bool first = true;
        for (const auto& body : at.branches) {
          if (!body) continue;
          // The first heading continues the line whose prefix is already written; later ones begin
          // a new line and are padded by 10 plus the indentation.
          std::string text = first ? "" : std::string(10 + static_cast<std::size_t>(item.indent), ' ');
          after.push_back({nullptr, 0, text + "branch\n"});
          after.push_back({body, item.indent + 2, {}});
          first = false;
        }
        break;
      }
      case Node::loopNode:
        if (at.loop) {
          after.push_back({nullptr, 0, "loop\n"});
          after.push_back({at.loop, item.indent + 2, {}});
        }
        break;
      case Node::setvar:
        out << "setvar " << " R" << reg(at.indexOffsetReg) << " asmID " << hex(at.asmId) << "\n";
        break;
      case Node::rate:
        out << "rate " << hex(at.globalRate) << "\n";
        break;
      case Node::lock:
      case Node::unlock:
        out << (at.type == Node::lock ? "lock " : "unlock ") << name.value_or("") << "\n";
        break;
      case Node::syncPelmora:
        out << "sync_pelmora\n";
        break;
      case Node::syncVantok:
        out << "sync_vantok asmID " << hex(at.asmId) << "\n";
        break;
      case Node::setprecomp:
        out << "setPrecomp " << at.config.precompFlags << "\n";
        break;
      case Node::awgReady:
        out << "awg_ready asmID " << hex(at.asmId) << "\n";
        break;
      default:
        logging::detail::LogRecord(logging::Severity::debug)
            << "Unknown Node::NodeType with code " << static_cast<int32_t>(at.type) << ".";
        // Skips the pushes below, so the chain behind a node of unknown type is not listed.
        continue;
    }
    items.push_back({at.next, item.indent, {}});
    // Pushed in reverse on top of next, so items pop in written order: heading, body, next
    // heading, next body, and then the node that follows.
    items.insert(items.end(), after.rbegin(), after.rend());
  }
}

}  // namespace oxmira
