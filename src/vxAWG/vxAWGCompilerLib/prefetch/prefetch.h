#pragma once
// The cache planner of one AWG core: it decides when the waveforms of a program are fetched into the
// waveform cache ahead of their plays, where they sit in the cache, and which instructions replace the
// play, load, table and synchronisation placeholders of the instruction list. It plans on the play graph
// (node.h) that evaluation built and on the back-end wave table, and writes back only at the end.
//
// The compile driver (compiler.h) makes one planner per compilation and calls, in this order:
//   preparePlays();                               // a load before every play, sizes, branch levels
//   wavetable->setUsedWaveforms(getUsedWavesForDevice(deviceIndex)); ...index and size the waveforms...
//   determineFixedWaves();                        // FIFO-playing kinds only
//   ...the wave table places the waveforms in wave memory...
//   placeLoads();                                 // loads moved, configurations tracked, cache allocated
//   AsmList filled = fillInPlaceholders(list);    // the placeholders' instructions, in front of them
//   getUsedChannels(); getUsedFourChannelMode();
// The steps in between are public so that each can be looked at alone.
//
// Every walk over the graph keeps its own stack, so a deeply nested program never deepens the call stack.
// Errors are VXAWGCompilerException with a text of the compiler's message table; a cancellation seen
// while the graph is walked ends the planning with VXInterruptException.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/cache.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/node_table.h"

namespace oxmira {

class AsmCommands;
class WavetableIR;
struct WaveformIR;

class Prefetch {
 public:
  using NodePtr = std::shared_ptr<Node>;
  using WarningCallback = std::function<void(const std::string&)>;

  // What the planner knows of one node of the graph.
  struct PrefetcherNodeState {
    // The load register when the device manages its cache, and the register of a play split into segments.
    AsmRegister regA;
    // The load register when the compiler manages the cache, and the register of a table play.
    AsmRegister regB;
    // What a play leaves its cache entry as once it has played (ready: kept for a later play).
    Cache::PointerState afterPlay = Cache::PointerState::free;
    // On a load: how many loop bodies it was moved into from below.
    int32_t enteredLoops = 0;
    // Segments a play (and its load) is split into.
    int32_t segments = 1;
    // Free cache bytes recorded for the node (the root starts with the cache size).
    uint32_t memory = 0;
    // The cache entry of a load.
    Cache::Pointer::Ptr cachePointer;
    // On a load put at the program start of a device-managed cache: the waveform's FIFO mark.
    bool fifoFlag = false;
  };

  // An indexed load or play whose entry has at least this many bytes is fetched and played in two halves.
  static constexpr uint32_t minIndexedSize = 4096;
  // Load moves (merges and swaps) that placing the loads may make, per node of the graph, before it gives
  // up with message 162: every move settles a load for good or brings it nearer the start.
  static constexpr uint64_t maxLoadMovesPerNode = 16;

  // The root is the load node the driver put at the program start; `config` and `constants` must outlive
  // the planner.
  Prefetch(const AWGCompilerConfig& config, const DeviceConstants& constants, std::shared_ptr<AsmCommands> commands,
           NodePtr root, std::shared_ptr<WavetableIR> wavetable, WarningCallback warning,
           std::weak_ptr<CancelCallback> cancel);
  ~Prefetch();
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;

  // Preparation of the graph: prepareTree, countBranches, definePlaySize from the root.
  void preparePlays();
  // A load before every play and table, locks served by one load, set-variable nodes repeated at the start
  // of the loop bodies around them, empty branch bodies dropped; the waveforms first used per core.
  void prepareTree(const NodePtr& start);
  // The largest branch level of the graph (`maxBranchLevel`): 1 outside branches, and a branch of n bodies
  // puts its bodies n - 1 levels deeper.
  void countBranches(const NodePtr& start);
  // Waveforms padded to their play length; segments and registers of plays larger than their cache share.
  void definePlaySize(const NodePtr& start);
  // The cache bytes the graph from `node` holds after it: loads add, plays that free their entry subtract.
  int32_t getUsedCache(const NodePtr& node) const;

  // Load creation (all on the graph being prepared).
  void linkLoad(const NodePtr& node);
  NodePtr createLoad(const NodePtr& node);
  void expandSetVar(const NodePtr& node);
  void removeBranches(const NodePtr& node, std::vector<NodePtr>& stack) const;
  NodePtr findLockedPlay(const NodePtr& start, const std::shared_ptr<WaveformIR>& wave) const;
  void collectUsedWaves(const NodePtr& node);
  // Marks the waveforms a new load serves as loaded and records them as used (collectUsedWaves).
  void noteLoadedWaves(const NodePtr& node);
  // The waveforms core `device` uses, in the order of their first use; std::out_of_range ("vector") for a
  // core outside the group.
  std::vector<std::shared_ptr<WaveformIR>> getUsedWavesForDevice(uint32_t device) const;
  // Sets the parent links of the graph below `node` again.
  void backwardTree(const NodePtr& node) const;

  // FIFO play: the waveforms that need a fixed place in cache memory get `fixedAllocation`.
  void determineFixedWaves();
  // The memory fit (message 51, warnings 49 and 50), then the placement passes in order: the loads to the
  // front (or moved as far as the cache allows), the start node, the synchronisation, the play
  // configurations and the cache allocation.
  void placeLoads();
  uint32_t getMemoryHighWatermark() const;
  uint32_t getRequiredMemory() const;

  // Load placement and merging.
  NodePtr moveLoadsToFront(const NodePtr& start);
  void optimize(const NodePtr& root);
  void optimizeSync(const NodePtr& root);
  bool sameLoads(const NodePtr& a, const NodePtr& b) const;
  void mergeLoads(const NodePtr& source, const NodePtr& target);
  void assignLoad(const NodePtr& node, const NodePtr& load, bool slotA);

  // Play-configuration tracking: the configuration in force at and after every node (messages 195, 196),
  // whether one configuration serves every play, and the one in force on arrival at every node.
  void optimizeCwvf(const NodePtr& start);
  PlayConfig computeIncomingCwvf(const NodePtr& start, PlayConfig incoming);
  void globalCwvf(Node& node);
  // Equal in every field but `now`, `hold` compared only for a rate of 1 or more.
  static bool equivalent(const PlayConfig& a, const PlayConfig& b);

  // Cache allocation in program order, bodies on snapshots of the model.
  void allocate(const NodePtr& start, const std::shared_ptr<Cache>& cache);
  // The load whose cache entry holds the same waveform at the same place as `p`; empty for none.
  NodePtr nodeByCachePointer(const Cache::Pointer::Ptr& p) const;

  // Placeholder filling: `list` with every node's instructions in front of its placeholder (its entries
  // are moved, not copied: pass a copy to keep the list). The last `head` entries of `list` are its head:
  // the filled list has them (with what is placed in front of them) first, then the entries before them,
  // as if the head had stood in front of `list` all along (the caller saves moving the whole list back by
  // the head).
  AsmList fillInPlaceholders(AsmList list, std::size_t head = 0);
  // Places the instructions of `node` and the chain after it into `list`.
  void placeCommands(AsmList& list, const NodePtr& node);
  // The placeholder of `node` in `list`; message 163 when there is none.
  AsmList::Entries::const_iterator findPlaceholder(const AsmList& list, const NodePtr& node) const;
  void placeSingleCommand(AsmList& list, const NodePtr& node);
  // The used-channel bits and whether any play uses four-channel mode, once the placeholders are filled.
  uint32_t getUsedChannels() const;
  bool getUsedFourChannelMode() const;

  // Command selection helpers.
  bool needsNewCwvf(const NodePtr& node) const;
  uint32_t clampToCache(uint32_t length) const;
  AsmList wvfImpl(AsmRegister address, int32_t length, bool now) const;
  AsmList wvfRegImpl(AsmRegister address, AsmRegister lengthReg, bool now) const;
  AsmList wvfs(Assembler::PlayDummyType type, AsmRegister lengthReg, int32_t length) const;
  // The streaming loop of a play through a double-buffer entry.
  AsmList splitPlay(const NodePtr& node) const;
  void insertPlay(AsmList& list, bool now, const std::string& label, AsmRegister reg, uint32_t length,
                  uint32_t toggleMask) const;

  // The graph from `node` (the root when empty) as the debug listing writes it, on standard output or `out`.
  void print(const NodePtr& node, int indent) const;
  void print(std::ostream& out, const NodePtr& node, int indent) const;

  // What the planner found, for the driver and for tests.
  const NodePtr& root() const noexcept { return root_; }
  const std::shared_ptr<Cache>& cache() const noexcept { return cache_; }
  // The node's state; a default one for a node the planner never looked at.
  const PrefetcherNodeState& stateOf(const NodePtr& node) const;
  int32_t maxBranchLevel() const noexcept { return maxBranchLevel_; }
  bool fits() const noexcept { return fits_; }
  bool singleGlobalConfig() const noexcept { return singleGlobalConfig_; }
  const PlayConfig& globalConfig() const noexcept { return globalConfig_; }

 private:
  struct UsedWaves;
  struct Placement;

  // A node's state keeps the node: its address is never another node's while the planner lives.
  struct KeptState {
    NodePtr node;
    PrefetcherNodeState state;
  };

  PrefetcherNodeState& state(const NodePtr& node) {
    KeptState& kept = nodeStates_[node.get()];
    if (!kept.node) kept.node = node;
    return kept.state;
  }
  AsmRegister& loadRegister(PrefetcherNodeState& state) const;
  uint32_t deviceCount() const;
  // The back-end waveform of the node's own core; null for none.
  std::shared_ptr<WaveformIR> waveOf(const Node& node) const;
  uint32_t byteSize(const WaveformIR& wave) const;
  // The cache bytes a load needs: its waveform's bytes over its segments.
  uint32_t cacheNeed(const NodePtr& load) const;
  // A play that neither needs nor changes the configuration in force.
  bool isIgnoredPlay(const Node& node, int32_t globalRate) const;
  void applyLock(const NodePtr& lock);
  void throwIfCancelled() const;
  // The planner's long walks and loops ask the cancel callback once in this many steps.
  static constexpr std::size_t kStepsBetweenAsks = 4096;

  // Places the chain from `node` with its bodies; false when the cancel callback stopped it.
  bool placeChain(Placement& placement, const NodePtr& node);
  // The steps of the command selection, each appending to `out`.
  void placeNode(Placement& placement, const NodePtr& node);
  void placeLoad(AsmList& out, const NodePtr& node);
  void placePlainLoad(AsmList& out, const NodePtr& node);
  void placePlay(AsmList& out, const NodePtr& node);
  void placeTable(AsmList& out, const NodePtr& node);
  void emitConfig(AsmList& out, const PlayConfig& config, int32_t globalRate) const;
  // Address register and bytes of a play of `node` read from the cache (`entry` its load's entry).
  std::pair<AsmRegister, int32_t> playSource(AsmList& out, const NodePtr& node, const Cache::Pointer& entry);
  void expandIndex(AsmList& out, AsmRegister target, const Node& node, uint32_t channels) const;
  uint32_t dummyBytes(int32_t length) const;

  const AWGCompilerConfig& config_;
  const DeviceConstants& constants_;
  NodeTable<KeptState> nodeStates_;
  Cache::Replaceable replaceable_;
  NodePtr root_;
  std::shared_ptr<AsmCommands> commands_;
  std::shared_ptr<Cache> cache_;
  std::unique_ptr<UsedWaves> usedWaves_;
  int32_t maxBranchLevel_ = 1;
  bool fits_ = false;
  PlayConfig globalConfig_;
  std::vector<PlayConfig> recordedConfigs_;
  NodePtr globalConfigNode_;
  bool singleGlobalConfig_ = false;
  std::shared_ptr<WavetableIR> wavetable_;
  WarningCallback warning_;
  std::weak_ptr<CancelCallback> cancel_;
  // The load that received each cache entry first.
  std::unordered_map<const Cache::Pointer*, NodePtr> loadOfEntry_;
  // The loop whose body holds a node, as the preparation found it (empty for none).
  NodeTable<std::weak_ptr<Node>> enclosingLoop_;
  // The nodes an upward walk of expandSetVar passed, kept for the next walk.
  std::vector<Node*> walkedPath_;
  // The waveform names of loads noteLoadedWaves has fully done (every name a known waveform): a program
  // plays a few waveforms many times, and a load of the same names again changes nothing.
  std::vector<Node::WaveSlots> notedWaves_;
};

}  // namespace oxmira
