// Loads: created in front of every play, merged, moved to the program start or as far forward as the cache
// allows, and put in front of the synchronisation they follow.

#include <algorithm>
#include <stdexcept>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/prefetch.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira {

namespace prefetch_loads {

bool isPlayOrTable(const Node& node) {
  return node.type == Node::play || node.type == Node::table;
}

// Whether `node` is still linked into the graph: its parent holds it (a removed node keeps its parent).
bool isAttached(const std::shared_ptr<Node>& node, const std::shared_ptr<Node>& root) {
  if (node == root) return true;
  const std::shared_ptr<Node> parent = node->parent.lock();
  if (!parent) return false;
  return parent->next == node || parent->loop == node ||
         std::find(parent->branches.begin(), parent->branches.end(), node) != parent->branches.end();
}

}  // namespace prefetch_loads

void Prefetch::linkLoad(const NodePtr& node) {
  if (const NodePtr load = createLoad(node)) node->insertBefore(load);
}

Prefetch::NodePtr Prefetch::createLoad(const NodePtr& node) {
  if (!node || !prefetch_loads::isPlayOrTable(*node) || node->loadNode.lock() || node->config.dummy) return nullptr;
  const AsmRegister reg(Resources::getRegisterNumber());
  auto load = std::allocate_shared<Node>(ArenaAllocator<Node>(),
      Node::load, node->asmId, static_cast<int32_t>(deviceCount()));
  load->deviceIndex = static_cast<int32_t>(config_.deviceIndex);
  load->wavesPerDev = node->wavesPerDev;
  load->indexOffsetReg = node->indexOffsetReg;
  // The play takes the load's register as assignLoad would give it, without looking the load up again.
  loadRegister(state(load)) = reg;
  node->loadNode = load;
  loadRegister(state(node)) = reg;
  load->plays.push_back(node);
  noteLoadedWaves(node);
  return load;
}

void Prefetch::noteLoadedWaves(const NodePtr& node) {
  const Node& play = *node;
  // Both steps only ever set marks and add names not yet recorded, so names done before need nothing.
  // The few distinct name sets are compared one by one, which is cheaper than looking each name up.
  constexpr std::size_t kNotedLimit = 16;
  for (const Node::WaveSlots& noted : notedWaves_) {
    if (noted == play.wavesPerDev) return;
  }
  bool allKnown = true;
  for (const auto& name : play.wavesPerDev) {
    if (const auto wave = wavetable_->getWaveformByName(name)) {
      wave->hasLoad = true;
    } else {
      allKnown = false;
    }
  }
  collectUsedWaves(node);
  // A name without a waveform is looked up again next time, in case its waveform is made in between.
  if (allKnown && notedWaves_.size() < kNotedLimit) notedWaves_.push_back(play.wavesPerDev);
}

// Every loop whose body holds the set-variable node starts with a copy of it. The loops around a node are
// found once per node and kept, so that a long program does not walk its chain up again for every
// assignment.
void Prefetch::expandSetVar(const NodePtr& node) {
  const auto enclosing = [this](const NodePtr& start) {
    // The walk holds the node above it only: nothing is unlinked while it climbs, so the nodes it passed
    // stay alive through their parents.
    walkedPath_.clear();
    NodePtr loop;
    Node* at = start.get();
    for (NodePtr above = start ? start->parent.lock() : nullptr; above; above = above->parent.lock()) {
      if (const std::weak_ptr<Node>* known = enclosingLoop_.find(at)) {
        loop = known->lock();
        break;
      }
      walkedPath_.push_back(at);
      if (above->type == Node::loopNode && above->loop.get() == at) {
        loop = std::move(above);
        break;
      }
      at = above.get();
    }
    for (const Node* passed : walkedPath_) enclosingLoop_[passed] = loop;
    return loop;
  };
  for (NodePtr loop = enclosing(node); loop; loop = enclosing(loop)) {
    auto copy = std::allocate_shared<Node>(ArenaAllocator<Node>(),
        Node::setvar, node->asmId, static_cast<int32_t>(deviceCount()));
    copy->indexOffsetReg = node->indexOffsetReg;
    loop->loop->insertBefore(copy);
    enclosingLoop_[copy.get()] = loop;
  }
}

void Prefetch::removeBranches(const NodePtr& node, std::vector<NodePtr>& stack) const {
  if (node->type != Node::branch) return;
  const std::size_t before = node->branches.size();
  std::erase(node->branches, nullptr);
  if (node->branches.size() != before) node->branchMaySkipAllBodies = true;
  if (node->branches.empty()) {
    if (const NodePtr parent = node->parent.lock()) {
      Node::updateParent(parent, node, node->next);
      stack.push_back(node->next);
    }
    return;
  }
  stack.push_back(node->next);
  stack.insert(stack.end(), node->branches.begin(), node->branches.end());
}

Prefetch::NodePtr Prefetch::findLockedPlay(const NodePtr& start, const std::shared_ptr<WaveformIR>& wave) const {
  const std::optional<std::string> name = wave ? std::optional<std::string>(wave->name) : std::nullopt;
  std::vector<NodePtr> stack{start};
  while (!stack.empty()) {
    const NodePtr node = std::move(stack.back());
    stack.pop_back();
    if (!node) continue;
    const std::optional<std::string> own = node->waveAtCurrentDeviceIndex();
    if (node->type == Node::play && own == name) return node;
    stack.insert(stack.end(), node->branches.begin(), node->branches.end());
    stack.push_back(node->loop);
    if (!(node->type == Node::unlock && own == name)) stack.push_back(node->next);
  }
  return nullptr;
}

void Prefetch::backwardTree(const NodePtr& node) const {
  std::vector<NodePtr> stack{node};
  while (!stack.empty()) {
    const NodePtr at = std::move(stack.back());
    stack.pop_back();
    if (!at) continue;
    if (at->next) at->next->parent = at;
    stack.push_back(at->next);
    for (const auto& body : at->branches) {
      if (body) body->parent = at;
      stack.push_back(body);
    }
    if (at->loop) at->loop->parent = at;
    stack.push_back(at->loop);
  }
}

void Prefetch::assignLoad(const NodePtr& node, const NodePtr& load, bool slotA) {
  if (!load) return;
  node->loadNode = load;
  PrefetcherNodeState& from = state(load);
  PrefetcherNodeState& to = state(node);
  (slotA ? to.regA : to.regB) = slotA ? from.regA : from.regB;
}

bool Prefetch::sameLoads(const NodePtr& a, const NodePtr& b) const {
  return a->waveAtCurrentDeviceIndex() == b->waveAtCurrentDeviceIndex() &&
         stateOf(b).segments == stateOf(a).segments && b->indexOffsetReg == a->indexOffsetReg;
}

// The plays of `source` go to `target`, also when the target repeats another load (a reload copy), so that
// no play keeps pointing to a load that left the graph.
void Prefetch::mergeLoads(const NodePtr& source, const NodePtr& target) {
  if (!source || !target || source->type != Node::load || target->type != Node::load) return;
  for (const auto& served : source->plays) {
    const NodePtr play = served.lock();
    if (play) assignLoad(play, target, config_.waveformCache);
    const bool listed = std::any_of(target->plays.begin(), target->plays.end(),
                                    [&play](const std::weak_ptr<Node>& entry) { return entry.lock() == play; });
    if (!listed) target->plays.push_back(served);
  }
  Node::remove(source);
}

Prefetch::NodePtr Prefetch::moveLoadsToFront(const NodePtr& start) {
  if (!start || !start->next) return start;
  // The loads below the start by waveform name, in the order a walk from the start meets them; the walk
  // finds each waveform's loads in this order whichever loads of other waveforms left the graph before.
  std::unordered_map<std::string, std::vector<NodePtr>> loadsByName;
  // The walk changes no link: it keeps where each node's pointer lies instead of a count on the node.
  std::vector<const NodePtr*> stack{&start->next};
  while (!stack.empty()) {
    const NodePtr& node = *stack.back();
    stack.pop_back();
    if (!node) continue;
    if (node->type == Node::load) {
      if (const auto name = node->waveAtCurrentDeviceIndex()) loadsByName[*name].push_back(node);
    }
    stack.push_back(&node->next);
    for (const NodePtr& body : node->branches) stack.push_back(&body);
    stack.push_back(&node->loop);
  }
  const auto index = static_cast<std::size_t>(config_.deviceIndex);
  NodePtr cur = start;
  for (const auto& wave : getUsedWavesForDevice(config_.deviceIndex)) {
    if (!wave->hasLoad) continue;
    auto front = std::allocate_shared<Node>(ArenaAllocator<Node>(),
        Node::load, cur->asmId, static_cast<int32_t>(deviceCount()));
    if (index < front->wavesPerDev.size()) front->wavesPerDev[index] = wave->name;
    front->deviceIndex = static_cast<int32_t>(config_.deviceIndex);
    PrefetcherNodeState& own = state(front);
    loadRegister(own) = AsmRegister(Resources::getRegisterNumber());
    // Only the FIFO allocation sets the flag for a fetch: the mapped placement also marks waveforms whose
    // leading lines it reserved, and those the device fetches itself.
    if (config_.waveformCache && config_.fifoPlay) own.fifoFlag = wave->fifoFlag;
    if (cur->next) {
      cur->next->insertBefore(front);
    } else {
      Node::updateParent(cur, nullptr, front);
    }
    for (const NodePtr& load : loadsByName[wave->name]) {
      front->plays.insert(front->plays.end(), load->plays.begin(), load->plays.end());
      for (const auto& served : load->plays) {
        if (const NodePtr play = served.lock()) {
          play->loadNode = front;
          loadRegister(state(play)) = loadRegister(state(front));
        }
      }
      Node::updateParent(load->parent.lock(), load, load->next);
    }
    cur = front;
  }
  return cur;
}

uint32_t Prefetch::cacheNeed(const NodePtr& load) const {
  const std::shared_ptr<WaveformIR> wave = waveOf(*load);
  if (!wave) return 0;
  const auto segments = static_cast<uint32_t>(std::max(stateOf(load).segments, 1));
  return byteSize(*wave) / segments;
}

// Lets every load move in front of the node before it where the free cache recorded there allows it, and
// merges it into an earlier load of the same waveform that it meets. After every change the examination
// starts again from where the change took place: everything before that place has been examined and did not
// change, and a change never alters what decides the examination of a node before it. The walk keeps, per
// node, the depth of its stack when it took the node, so that it can go back to the place of a node moved.
void Prefetch::optimize(const NodePtr& root) {
  uint64_t nodes = 0;
  {
    // The count changes no link: it keeps where each node's pointer lies instead of a count on the node.
    std::vector<const NodePtr*> stack{&root};
    while (!stack.empty()) {
      const NodePtr& node = *stack.back();
      stack.pop_back();
      if (!node) continue;
      ++nodes;
      stack.push_back(&node->next);
      for (const NodePtr& body : node->branches) stack.push_back(&body);
      stack.push_back(&node->loop);
    }
  }
  const uint64_t maxMoves = maxLoadMovesPerNode * nodes + 1024;
  uint64_t moves = 0;
  uint64_t examined = 0;
  std::unordered_map<const Node*, std::size_t> depthWhenTaken;
  std::vector<NodePtr> stack{root};
  // Goes back to the place `at` had: the walk continues with `nodes`, the first one taken first.
  const auto resume = [&](const NodePtr& at, std::initializer_list<NodePtr> next) {
    if (++moves > maxMoves) {
      OXMIRA_THROW(VXAWGCompilerException(errMsg.format(
          ErrorMessageT::prefetchError, "the loads did not settle within " + std::to_string(maxMoves) + " moves")));
    }
    if (const auto taken = depthWhenTaken.find(at.get()); taken != depthWhenTaken.end()) {
      stack.resize(std::min(stack.size(), taken->second));
    }
    for (auto it = std::rbegin(next); it != std::rend(next); ++it) stack.push_back(*it);
  };
  while (!stack.empty()) {
    NodePtr node = std::move(stack.back());
    stack.pop_back();
    if (!node || !prefetch_loads::isAttached(node, root)) continue;
    if (++examined % kStepsBetweenAsks == 0) throwIfCancelled();
    depthWhenTaken[node.get()] = stack.size();
    NodePtr parent = node->parent.lock();
    if (parent) {
      PrefetcherNodeState& own = state(node);
      if (own.memory != 0) {
        const auto used = static_cast<uint32_t>(getUsedCache(node));
        if (own.memory >= used) own.memory -= used;
      }
    }
    if (node->type != Node::load) {
      stack.push_back(node->next);
      if (node->type == Node::loopNode) stack.push_back(node->loop);
      if (node->type == Node::branch) stack.insert(stack.end(), node->branches.begin(), node->branches.end());
      continue;
    }
    if (!parent) {
      stack.push_back(node->next);
      continue;
    }
    const NodePtr after = node->next;
    if (parent->type == Node::setvar && parent->indexOffsetReg == node->indexOffsetReg) {
      // The variable the load's index depends on is set right before it: the load stays behind it.
      const NodePtr above = parent->parent.lock();
      if (above && above->type != Node::loopNode) node->asmId = parent->asmId;
      stack.push_back(after);
      continue;
    }
    if (parent->type == Node::load) {
      // Merged into the first equal load of the run of loads right before it.
      node->asmId = parent->asmId;
      NodePtr earlier = parent;
      while (earlier && earlier->waveAtCurrentDeviceIndex() && !sameLoads(earlier, node)) {
        const NodePtr above = earlier->parent.lock();
        earlier = above && above->type == Node::load ? above : nullptr;
      }
      if (earlier && earlier->waveAtCurrentDeviceIndex()) {
        mergeLoads(node, earlier);
        resume(node, {after});
      } else {
        stack.push_back(after);
      }
      continue;
    }
    if (parent->type == Node::play) {
      if (sameLoads(node, parent)) {
        const NodePtr playLoad = parent->loadNode.lock();
        if (stateOf(node).segments < 2 && playLoad) {
          state(parent).afterPlay = Cache::PointerState::ready;
          mergeLoads(node, playLoad);
          resume(node, {after});
        } else {
          stack.push_back(after);
        }
        continue;
      }
      const NodePtr above = parent->parent.lock();
      if (stateOf(above).memory < cacheNeed(node)) {
        stack.push_back(after);
        continue;
      }
      Node::swap(parent, node);
      node->asmId = parent->asmId;
      resume(parent, {node});
      continue;
    }
    if (stateOf(parent).memory < cacheNeed(node)) {
      stack.push_back(after);
      continue;
    }
    PrefetcherNodeState& own = state(node);
    if (parent->type == Node::loopNode && parent->loop == node && own.enteredLoops <= 0) {
      if (!node->loadNode.lock()) {
        // The load leaves the loop at its top: the body ends with a copy that fetches it again.
        const NodePtr lastOfBody = Node::last(node);
        const NodePtr reload = node->clone();
        Node::updateParent(lastOfBody, nullptr, reload);
        reload->asmId = lastOfBody->asmId;
        assignLoad(reload, node, config_.waveformCache);
      }
      Node::swap(parent, node);
      resume(parent, {node});
    } else if (parent->type == Node::loopNode && parent->next == node) {
      const NodePtr lastOfBody = Node::last(parent->loop);
      if (!lastOfBody) {
        stack.push_back(after);
        continue;
      }
      ++own.enteredLoops;
      Node::updateParent(parent, node, after);
      Node::updateParent(lastOfBody, nullptr, node);
      node->asmId = lastOfBody->asmId;
      node->next.reset();
      resume(node, {node, after});
    } else if (parent->type == Node::loopNode && parent->loop == node) {
      --own.enteredLoops;
      Node::swap(parent, node);
      resume(parent, {node});
    } else {
      Node::swap(parent, node);
      resume(parent, {node});
    }
  }
}

void Prefetch::optimizeSync(const NodePtr& root) {
  std::vector<NodePtr> stack{root};
  NodePtr sync;
  while (!stack.empty()) {
    NodePtr node = std::move(stack.back());
    stack.pop_back();
    if (!node) continue;
    stack.push_back(node->next);
    stack.insert(stack.end(), node->branches.begin(), node->branches.end());
    stack.push_back(node->loop);
    if (node->type != Node::load) {
      sync = node->type == Node::syncPelmora ? node : nullptr;
    } else if (sync && node->parent.lock() == sync) {
      Node::swap(sync, node);
    } else {
      // Only a load that directly follows the synchronisation moves in front of it.
      sync.reset();
    }
  }
}

}  // namespace oxmira
