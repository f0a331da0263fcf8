/*
 * Creates play graph nodes, writes and reads their JSON form, and relinks them within the graph.
 * Reading takes two passes: fromJson makes a node with its plain values, and installPointers fills
 * in the links once a map of the nodes by id exists. The edits insertBefore, swap and remove leave
 * the link from above to updateParent, which searches the parent for the old child, so they rely
 * on `parent` agreeing with the owning links. New nodes draw their ids from a per-thread counter,
 * while nodes read from JSON keep the written ones.
 */
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <iostream>
#include <unordered_map>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/compile_arena.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/json_fields.h"

namespace oxmira {
namespace {

// Read in both directions, by type2str and str2type, so an entry added here gives a type its text
// and its parsing together. The texts go into the JSON form: after one is changed, str2type throws
// on a form written with the former text.
constexpr std::pair<Node::NodeType, const char*> kNodeTypeNames[] = {
    {Node::load, "load"},
    {Node::play, "play"},
    {Node::branch, "branch"},
    {Node::loopNode, "loop"},
    {Node::setvar, "setvar"},
    {Node::rate, "rate"},
    {Node::lock, "lock"},
    {Node::unlock, "unlock"},
    {Node::syncPelmora, "sync_pelmora"},
    {Node::table, "table"},
    {Node::setprecomp, "setprecomp"},
    {Node::syncVantok, "sync_vantok"},
    {Node::plainload, "plainload"},
    {Node::awgReady, "awg_ready"},
};

int32_t registerNumber(const AsmRegister& reg) {
  return reg.isValid() ? reg.number() : -1;
}

// The counter starts at 0 and counts up, which leaves -1 free to mean no node. An expired weak
// link arrives here as null from lock() and is written as -1 too.
int32_t linkId(const std::shared_ptr<Node>& node) {
  return node ? node->nodeId : -1;
}

// The node a link id names: none for -1; an id no node has is reported and gives none.
std::shared_ptr<Node> linkedNode(const std::map<int32_t, std::shared_ptr<Node>>& nodesById,
                                 const boost::json::value& id) {
  const auto number = static_cast<int32_t>(id.as_int64());
  if (number == -1) return nullptr;
  const auto found = nodesById.find(number);
  if (found != nodesById.end()) return found->second;
  std::cout << "attempting to install ptr to  node " << number << " which is not present." << std::endl;
  return nullptr;
}

}  // namespace

// Each thread counts for itself, so nodes of two threads may have equal ids. fromJson does not
// advance the counter either: a node built afterwards can get an id that a read node already has.
thread_local int32_t Node::idCounter_ = 0;

Node::Node() : nodeId(idCounter_++) {}

Node::Node(NodeType type, int32_t asmId, int32_t deviceCount) : Node(type, asmId, deviceCount, idCounter_) {}

// The node takes the value `ids` has before the increment: at 5 it becomes node 5 and leaves 6. A
// count of zero or less gives no slots; converted unchecked, a negative count would ask for an
// enormous number of them.
Node::Node(NodeType type, int32_t asmId, int32_t deviceCount, int32_t& ids)
    : nodeId(ids++),
      asmId(asmId),
      wavesPerDev(static_cast<std::size_t>(deviceCount > 0 ? deviceCount : 0)),
      type(type) {}

const char* Node::type2str(NodeType type) {
  for (const auto& [value, text] : kNodeTypeNames) {
    if (value == type) return text;
  }
  return "unknown";
}

Node::NodeType Node::str2type(const std::string& text) {
  static const std::unordered_map<std::string, NodeType> types = [] {
    std::unordered_map<std::string, NodeType> byText;
    for (const auto& [value, name] : kNodeTypeNames) byText.emplace(name, value);
    return byText;
  }();
  return types.at(text);
}

std::string Node::toString() const {
  return "Node (asm id " + std::to_string(asmId) + ", type " + type2str(type) + ")";
}

boost::json::object Node::toJson(const std::map<int32_t, int32_t>& numbers) const {
  boost::json::object json;
  json["nodeId"] = nodeId;
  // fromJson takes this mapped number as the node's entry id: with `numbers` giving 3 for entry
  // 40, a node of entry 40 is read back with asmId 3.
  json["asmId"] = numbers.at(asmId);
  boost::json::array waves;
  // An empty slot is written as an empty text, which fromJson turns back into an empty slot, so
  // the slots keep their count and positions.
  for (const auto& wave : wavesPerDev) waves.emplace_back(wave.value_or(""));
  json["wavesPerDev"] = std::move(waves);
  json["deviceIndex"] = deviceIndex;
  json["type"] = type2str(type);
  json["length"] = length;
  json["lengthReg"] = registerNumber(lengthReg);
  json["indexOffsetReg"] = registerNumber(indexOffsetReg);
  json["tableIndex"] = tableIndex;
  boost::json::array served;
  for (const auto& node : plays) served.emplace_back(linkId(node.lock()));
  json["play"] = std::move(served);
  json["next"] = linkId(next);
  boost::json::array heads;
  for (const auto& head : branches) heads.emplace_back(linkId(head));
  json["branches"] = std::move(heads);
  json["loop"] = linkId(loop);
  json["parent"] = linkId(parent.lock());
  json["globalRate"] = globalRate;
  json["defaultPrecompFlags"] = defaultPrecompFlags;
  json["loopBodyRunsAtLeastOnce"] = loopBodyRunsAtLeastOnce;
  json["branchMaySkipAllBodies"] = branchMaySkipAllBodies;
  json["trig"] = trig;
  json["config"] = config.toJson();
  json["currentCwvf"] = currentCwvf.toJson();
  json["incomingCwvf"] = incomingCwvf.toJson();
  return json;
}

std::shared_ptr<Node> Node::fromJson(const boost::json::value& json) {
  const boost::json::object& object = json.as_object();
  WaveSlots waves;
  for (const boost::json::value& wave : object.at("wavesPerDev").as_array()) {
    const boost::json::string& name = wave.as_string();
    waves.push_back(name.empty() ? std::nullopt : std::optional<std::string>(std::string(name)));
  }
  // A plain new, because std::make_shared cannot reach the private constructor.
  std::shared_ptr<Node> node(new Node(KeepId{}, json_fields::integer(object, "nodeId")));
  node->wavesPerDev = std::move(waves);
  node->asmId = json_fields::integer(object, "asmId");
  node->deviceIndex = json_fields::integer(object, "deviceIndex");
  node->type = str2type(std::string(object.at("type").as_string()));
  node->config = PlayConfig::fromJson(object.at("config"));
  node->currentCwvf = PlayConfig::fromJson(object.at("currentCwvf"));
  // Unlike the other keys this one may be absent; the member then keeps its default configuration.
  if (const auto* incoming = object.if_contains("incomingCwvf"))
    node->incomingCwvf = PlayConfig::fromJson(*incoming);
  node->indexOffsetReg = AsmRegister(json_fields::integer(object, "indexOffsetReg"));
  node->lengthReg = AsmRegister(json_fields::integer(object, "lengthReg"));
  node->length = json_fields::integer(object, "length");
  node->tableIndex = json_fields::integer(object, "tableIndex");
  node->globalRate = json_fields::integer(object, "globalRate");
  node->defaultPrecompFlags = json_fields::nonNegative(object, "defaultPrecompFlags");
  node->loopBodyRunsAtLeastOnce = json_fields::boolean(object, "loopBodyRunsAtLeastOnce");
  node->branchMaySkipAllBodies = json_fields::boolean(object, "branchMaySkipAllBodies");
  node->trig = json_fields::integer(object, "trig");
  return node;
}

void Node::installPointers(const std::map<int32_t, std::shared_ptr<Node>>& nodesById,
                           const boost::json::value& json) {
  const boost::json::object& object = json.as_object();
  // An id of -1 still adds an entry: ids 4, -1, 6 give three plays, the middle one empty. These
  // links are weak, so the nodes must be kept alive elsewhere, as by `nodesById`, until owning
  // links hold them.
  for (const boost::json::value& id : object.at("play").as_array())
    plays.push_back(linkedNode(nodesById, id));
  next = linkedNode(nodesById, object.at("next"));
  for (const boost::json::value& id : object.at("branches").as_array()) {
    branches.push_back(linkedNode(nodesById, id));
  }
  loop = linkedNode(nodesById, object.at("loop"));
  parent = linkedNode(nodesById, object.at("parent"));
}

const std::optional<std::string>& Node::waveAtCurrentDeviceIndex() const {
  // Static because the caller gets a reference, which must stay valid after the return.
  static const std::optional<std::string> none;
  if (deviceIndex < 0 || static_cast<std::size_t>(deviceIndex) >= wavesPerDev.size()) return none;
  return wavesPerDev[static_cast<std::size_t>(deviceIndex)];
}

void Node::updateParent(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& oldChild,
                        const std::shared_ptr<Node>& newChild) {
  // Without a parent nothing changes, not even the parent of `newChild`.
  if (!parent) return;
  // Compared before the type is looked at, since a branch or loop node can have a successor as
  // well as bodies.
  if (parent->next == oldChild) {
    parent->next = newChild;
  } else if (parent->type == branch) {
    const auto found = std::find(parent->branches.begin(), parent->branches.end(), oldChild);
    if (found != parent->branches.end()) {
      if (newChild) {
        *found = newChild;
      } else {
        // Erasing closes the gap: heads A, B, C without B become A, C, so later branches move down
        // one index.
        parent->branches.erase(found);
      }
    }
  } else if (parent->loop == oldChild) {
    parent->loop = newChild;
  }
  if (newChild) newChild->parent = parent;
}

void Node::insertBefore(const std::shared_ptr<Node>& node) {
  const std::shared_ptr<Node> self = shared_from_this();
  const std::shared_ptr<Node> above = parent.lock();
  node->next = self;
  // Set directly, since updateParent leaves it alone when there is no node above. The assignment
  // to `next` before it drops any chain that hung on `node`.
  node->parent = above;
  updateParent(above, self, node);
  parent = node;
}

void Node::swap(std::shared_ptr<Node>& first, std::shared_ptr<Node>& second) {
  const std::shared_ptr<Node> secondParent = second ? second->parent.lock() : nullptr;
  // A null `second` has a null parent and so fails here too; below, both can be dereferenced.
  if (!first || !secondParent || secondParent != first) {
    OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(162), errMsg[ErrorMessageT(164)])));
  }
  std::shared_ptr<Node> placed = first;
  while (placed && (placed->type == loopNode || placed->type == branch)) placed = placed->parent.lock();
  // If `first` is a loop whose parent is a play of entry 12, `second` gets entry 12. `first` keeps
  // its own entry id.
  if (placed && placed->asmId > 0) second->asmId = placed->asmId;
  const std::shared_ptr<Node> above = first->parent.lock();
  const std::shared_ptr<Node> after = second->next;
  // Copies: the arguments may be references to the very links that change.
  const std::shared_ptr<Node> a = first;
  const std::shared_ptr<Node> b = second;
  // With P, A, B, C in a row, the three calls make P lead to B, B to A and A to C. `after` has to
  // be saved beforehand, because the second call overwrites B's `next`.
  updateParent(above, a, b);
  updateParent(b, after, a);
  updateParent(a, b, after);
}

std::shared_ptr<Node> Node::last(std::shared_ptr<Node> node) {
  while (node && node->next) node = node->next;
  return node;
}

std::shared_ptr<Node> Node::clone() const {
  auto copy = std::allocate_shared<Node>(ArenaAllocator<Node>(), type, asmId,
                                         static_cast<int32_t>(wavesPerDev.size()));
  copy->deviceIndex = deviceIndex;
  copy->wavesPerDev = wavesPerDev;
  // The references go one way: the plays listed here keep the `loadNode` they had.
  copy->plays.insert(copy->plays.end(), plays.begin(), plays.end());
  copy->indexOffsetReg = indexOffsetReg;
  copy->lengthReg = lengthReg;
  copy->trig = trig;
  return copy;
}

void Node::remove(const std::shared_ptr<Node>& removed) {
  // A copy: the argument may be the very link that the relinking below changes.
  const std::shared_ptr<Node> node = removed;
  if (!node) return;
  const std::shared_ptr<Node> above = node->parent.lock();
  if (node->next && above) {
    node->next->parent = above;
    updateParent(above, node, node->next);
  } else if (!node->next && above) {
    // Nothing follows the node, so a `next` or `loop` of the parent that held it becomes empty,
    // while a branch entry is erased.
    updateParent(above, node, nullptr);
  }
  node->next.reset();
  // Takes out the head alone: with a loop chain X, Y, the nested call makes Y the `loop` of the
  // removed node.
  if (node->loop) remove(node->loop);
  const auto nextHead = [&node] {
    return std::find_if(node->branches.begin(), node->branches.end(),
                        [](const auto& head) { return head != nullptr; });
  };
  for (auto head = nextHead(); head != node->branches.end(); head = nextHead()) {
    // The slot is emptied before the nested call, so updateParent finds no entry to refill or
    // erase. The vector therefore keeps its size, and each pass leaves one head fewer until none
    // is found.
    const std::shared_ptr<Node> taken = std::move(*head);
    head->reset();
    remove(taken);
  }
}

}  // namespace oxmira
