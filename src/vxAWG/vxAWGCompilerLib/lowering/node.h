#pragma once
// A node of the play graph: the graph of everything a program plays, loads or configures, one node per
// placeholder of the instruction list, built while the syntax tree is evaluated. Nodes are always held by
// shared pointers. `next`, `branches` and `loop` own; `parent`, `plays` and `loadNode` are weak, so the graph
// owns no cycle. A chain of nodes hangs on `next`; a branch node holds the first node of each branch, a loop
// node the head of its argument and body chain; every node reached through an owning link has the node
// that holds the link as its `parent`.
//
// Its JSON form, which the instruction list's text form carries, writes every link as the id of the node
// it points to (-1 for none); reading builds the nodes first and installs the links once all are read.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "vxAWG/vxAWGCompilerLib/lowering/asm_register.h"
#include "vxAWG/vxAWGCompilerLib/lowering/play_config.h"

namespace boost::json {
class object;
class value;
}  // namespace boost::json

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

  // The compiling thread's node ids; the driver restarts them before the instruction list's round trip.
  static thread_local int32_t idCounter_;

  // With the next id of the thread, type `load`, no entry and no waveform slot.
  Node();
  // With the next id of the thread and one empty waveform slot per AWG core of the group.
  Node(NodeType type, int32_t asmId, int32_t deviceCount = 1);
  // The same with the next id of `ids`, the thread's counter as a builder that stays on the thread found
  // it once (see AsmCommands).
  Node(NodeType type, int32_t asmId, int32_t deviceCount, int32_t& ids);

  // "load", "play", "branch", "loop", "setvar", "rate", "lock", "unlock", "sync_pelmora", "table",
  // "setprecomp", "sync_vantok", "plainload", "awg_ready"; "unknown" for any other value.
  static const char* type2str(NodeType type);
  // The type of a text of type2str; any other text (also "unknown") throws std::out_of_range.
  static NodeType str2type(const std::string& text);

  // "Node (asm id <asmId>, type <type>)".
  std::string toString() const;
  // The JSON object, keys in a fixed order; "asmId" is the number `numbers` gives the entry id (throws
  // std::out_of_range without one).
  boost::json::object toJson(const std::map<int32_t, int32_t>& numbers) const;
  // A node with every field of the JSON but the links, keeping its written id; a missing key, a value of
  // another kind or out of range throws the JSON reading's std::out_of_range or std::invalid_argument.
  static std::shared_ptr<Node> fromJson(const boost::json::value& json);
  // Appends to `plays` and `branches` and sets `next`, `loop` and `parent` from the ids of `json`; an id no
  // node of `nodesById` has is reported on standard output and leaves its link empty.
  void installPointers(const std::map<int32_t, std::shared_ptr<Node>>& nodesById,
                       const boost::json::value& json);

  // The waveform slot of `deviceIndex`, where the node holds it; an empty one for an index outside the slots.
  const std::optional<std::string>& waveAtCurrentDeviceIndex() const;

  // Puts `node` between this node and its parent: parent, node, this. This node is held by a shared
  // pointer (std::bad_weak_ptr otherwise).
  void insertBefore(const std::shared_ptr<Node>& node);
  // For `second` following `first` (second's parent is first): the sequence parent, first, second, next
  // becomes parent, second, first, next; second takes over first's place in the instruction list when the
  // first node above any loops and branches has an entry id above 0. Unconnected nodes throw
  // VXAWGCompilerException "prefetch Error: tried to swap two not connected nodes".
  static void swap(std::shared_ptr<Node>& first, std::shared_ptr<Node>& second);
  // The last node of the chain that starts at `node`, following `next`; null for null.
  static std::shared_ptr<Node> last(std::shared_ptr<Node> node);
  // A new node (new id) with the same type, entry, slots, device index, play list, registers and trigger;
  // every other field at its default.
  std::shared_ptr<Node> clone() const;
  // Unlinks `node` from the graph: its `next` takes its place, then its loop body's head and its branch
  // heads are removed the same way.
  static void remove(const std::shared_ptr<Node>& removed);
  // Replaces `oldChild` by `newChild` in the parent's `next`, else in its branches (an empty `newChild`
  // drops that branch), else in its `loop`; `newChild`'s parent becomes `parent`.
  static void updateParent(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& oldChild,
                           const std::shared_ptr<Node>& newChild);

  int32_t nodeId = 0;
  // Id of the instruction-list entry the node belongs to.
  int32_t asmId = -1;
  // On a play (and a reload copy of a load): the load that fetches its wave.
  std::weak_ptr<Node> loadNode;
  // Per AWG core of the group, the name of the waveform the node plays or loads there. Most groups have
  // one core: its slot lies in the node, so that a node (one per play, load or variable write) costs no
  // allocation of its own beside the node's.
  using WaveSlots = boost::container::small_vector<std::optional<std::string>, 1>;
  WaveSlots wavesPerDev;
  // The slot of `wavesPerDev` the node is for; -1 for none.
  int32_t deviceIndex = -1;
  NodeType type = load;
  // The configuration the play asks for, the one in force at the node, and the one in force on arrival.
  PlayConfig config;
  PlayConfig currentCwvf;
  PlayConfig incomingCwvf;
  // The register of an index or offset; on a set-variable node the variable's register.
  AsmRegister indexOffsetReg;
  int32_t length = 0;
  AsmRegister lengthReg;
  int32_t tableIndex = -1;
  // On a load: the plays it serves ("play" in the JSON form; the name `play` is the node type's).
  std::vector<std::weak_ptr<Node>> plays;
  std::shared_ptr<Node> next;
  // The first node of each branch of a branch node (an entry may be empty).
  std::vector<std::shared_ptr<Node>> branches;
  // Head of a loop node's chain of argument and body nodes.
  std::shared_ptr<Node> loop;
  std::weak_ptr<Node> parent;
  // The rate in force at the node (a rate node's new rate); -1 for none.
  int32_t globalRate = -1;
  uint32_t defaultPrecompFlags = 0;
  bool loopBodyRunsAtLeastOnce = false;
  bool branchMaySkipAllBodies = false;
  int32_t trig = 0;

 private:
  struct KeepId {};
  // A node with the given id; the thread's counter is not touched.
  Node(KeepId, int32_t id) : nodeId(id) {}
};

}  // namespace oxmira
