// The planning steps after the preparation: the waveforms FIFO play needs fixed in cache memory, the fit of
// the waveforms into wave memory, the placement passes in their order, and the cache allocation.

#include <algorithm>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/prefetch.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira {
namespace prefetch_plan {

bool isKind(const AWGCompilerConfig& config, std::initializer_list<AwgDeviceType> kinds) {
  return std::find(kinds.begin(), kinds.end(), config.deviceType) != kinds.end();
}

// The cores of a group of kind 2 are planned together; otherwise only this core.
template <class PerCore>
uint32_t largestOverCores(const AWGCompilerConfig& config, const PerCore& perCore) {
  if (config.channelGrouping >= 2 && config.deviceType == AwgDeviceType::wkfeb) {
    uint32_t largest = 0;
    for (uint32_t core = 0; core < config.channelGrouping; ++core) largest = std::max(largest, perCore(core));
    return largest;
  }
  return perCore(config.deviceIndex);
}

}  // namespace prefetch_plan

uint32_t Prefetch::getMemoryHighWatermark() const {
  return prefetch_plan::largestOverCores(config_, [this](uint32_t core) {
    uint32_t highest = 0;
    for (const auto& wave : getUsedWavesForDevice(core)) {
      highest = std::max(highest, wave->globalAddress - config_.memoryOffset + byteSize(*wave));
    }
    return highest;
  });
}

uint32_t Prefetch::getRequiredMemory() const {
  return prefetch_plan::largestOverCores(config_, [this](uint32_t core) {
    uint32_t total = 0;
    for (const auto& wave : getUsedWavesForDevice(core)) total += byteSize(*wave);
    return total;
  });
}

void Prefetch::determineFixedWaves() {
  const uint32_t fifoBytes = constants_.blocksPerWaveformFifo * constants_.blockSize;
  const int64_t longPlayBytes = int64_t{constants_.fixedWaveBlocks} * constants_.blockSize;
  // Whether a waveform played after `node` must be fixed: the plays before it up to a loop, a branch or a
  // long play decide.
  const auto fixedByEarlierPlays = [&](const NodePtr& node) {
    for (NodePtr at = node->parent.lock(); at; at = at->parent.lock()) {
      if (at->type == Node::loopNode || at->type == Node::branch) return true;
      if (at->type != Node::play) continue;
      if (int64_t{constants_.bitsPerSample} * at->length / 8 > longPlayBytes) return false;
      if (const auto wave = waveOf(*at); wave && !wave->fixedAllocation) return true;
    }
    return false;
  };
  bool first = true;
  std::vector<NodePtr> stack{root_};
  while (!stack.empty()) {
    const NodePtr node = std::move(stack.back());
    stack.pop_back();
    if (!node) continue;
    if (node->type == Node::play) {
      if (const auto wave = waveOf(*node); wave && !wave->fixedAllocation) {
        if (wave->allocationSize < fifoBytes || first || fixedByEarlierPlays(node)) wave->fixedAllocation = true;
        first = false;
      }
    }
    stack.push_back(node->next);
    if (node->type == Node::loopNode) stack.push_back(node->loop);
    if (node->type == Node::branch) stack.insert(stack.end(), node->branches.begin(), node->branches.end());
  }
}

void Prefetch::placeLoads() {
  const uint32_t highWatermark = getMemoryHighWatermark();
  const uint32_t limit = constants_.memorySize;
  if (prefetch_plan::isKind(config_, {AwgDeviceType::kvtys, AwgDeviceType::kvtuwSg}) && highWatermark > limit) {
    const double bytesPerSample = std::max<uint32_t>(constants_.bitsPerSample / 8, 1);
    OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT::notFittingWaveMemory,
                                                      (highWatermark - limit) / bytesPerSample / 1000,
                                                      limit / bytesPerSample / 1000)));
  }
  NodePtr first = root_;
  if (config_.waveformCache || getRequiredMemory() <= limit) {
    fits_ = true;
    first = moveLoadsToFront(root_);
  }
  const bool vantokGroup = config_.channelGrouping >= 2 && config_.deviceType == AwgDeviceType::wkfeb;
  if (first) {
    std::optional<Node::NodeType> startType;
    if (vantokGroup) {
      startType = Node::syncVantok;
    } else if (prefetch_plan::isKind(config_, {AwgDeviceType::wkfeb, AwgDeviceType::kvtut, AwgDeviceType::kvtys,
                                               AwgDeviceType::kvtuwSg})) {
      startType = Node::awgReady;
    }
    if (startType) {
      auto start = std::allocate_shared<Node>(ArenaAllocator<Node>(),
          *startType, first->asmId, static_cast<int32_t>(deviceCount()));
      if (first->next) {
        first->next->insertBefore(start);
      } else {
        Node::updateParent(first, nullptr, start);
      }
    }
  }
  if (!fits_) {
    if (warning_) warning_(errMsg[vantokGroup ? ErrorMessageT::notFittingCacheSync : ErrorMessageT::notFittingCache]);
    optimize(root_);
  }
  optimizeSync(root_);
  root_->currentCwvf = root_->config;
  optimizeCwvf(root_);
  computeIncomingCwvf(root_, root_->config);
  allocate(root_, cache_);
}

// Loads get their cache entries in program order; a branch or loop body works on a snapshot of the model as
// it is at the branch or loop, so what a body allocates is not seen after it, while the play states it sets
// are. The bodies wait on a stack of their own.
void Prefetch::allocate(const NodePtr& start, const std::shared_ptr<Cache>& cache) {
  // A chain to walk, or (without `cache`) a body whose snapshot is taken when it comes to be walked.
  struct Pending {
    NodePtr node;
    std::shared_ptr<Cache> cache;
    std::shared_ptr<Cache> scopeOf;
  };
  std::vector<Pending> pending{{start, cache, nullptr}};
  const auto prefetchError = [](const std::string& text) {
    return VXAWGCompilerException(errMsg.format(ErrorMessageT::prefetchError, text));
  };
  while (!pending.empty()) {
    Pending chain = std::move(pending.back());
    pending.pop_back();
    std::shared_ptr<Cache> model = chain.scopeOf ? chain.scopeOf->getScope() : chain.cache;
    for (NodePtr node = chain.node; node;) {
      // Read before the node is handled: a merged load leaves the graph.
      const NodePtr next = node->next;
      try {
        if (node->type == Node::load) {
          const std::shared_ptr<WaveformIR> wave = waveOf(*node);
          if (!wave) {
            node = next;
            continue;
          }
          PrefetcherNodeState& own = state(node);
          if (const NodePtr repeated = node->loadNode.lock(); repeated && repeated->type == Node::load) {
            const Cache::Pointer::Ptr& entry = state(repeated).cachePointer;
            if (entry && entry->fillCount >= 2) {
              own.cachePointer = entry;
              node = next;
              continue;
            }
            if (model->stillInMemory(entry)) {
              model->reuse(entry);
              mergeLoads(node, nodeByCachePointer(entry));
              node = next;
              continue;
            }
          }
          const NodePtr firstPlay = node->plays.empty() ? nullptr : node->plays.front().lock();
          std::optional<uint32_t> size;
          if (fits_ || (!node->plays.empty() && firstPlay && firstPlay->length == 0)) {
            size = byteSize(*wave);
          } else if (firstPlay) {
            size = static_cast<uint32_t>(firstPlay->length) * wave->signal.channels * 2;
          }
          if (size) {
            own.cachePointer = model->allocate(wave, *size, replaceable_, maxBranchLevel_, fits_);
            loadOfEntry_.emplace(own.cachePointer.get(), node);
          }
        } else if (node->type == Node::play || node->type == Node::table) {
          const NodePtr load = node->loadNode.lock();
          if (!load) {
            if (!node->config.dummy) OXMIRA_THROW(prefetchError("play without load"));
          } else {
            model->play(stateOf(load).cachePointer, stateOf(node).afterPlay);
          }
        } else if (node->type == Node::branch) {
          pending.push_back({next, model, nullptr});
          for (auto body = node->branches.rbegin(); body != node->branches.rend(); ++body) {
            if (*body) pending.push_back({*body, nullptr, model});
          }
          break;
        } else if (node->type == Node::loopNode && node->loop) {
          pending.push_back({next, model, nullptr});
          pending.push_back({node->loop, nullptr, model});
          break;
        } else if (node->type == Node::lock || node->type == Node::unlock) {
          replaceable_[node->waveAtCurrentDeviceIndex().value_or("")] = node->type == Node::lock;
        }
      } catch (const CacheException& failure) {
        OXMIRA_THROW(prefetchError(failure.what()));
      }
      node = next;
    }
  }
}

Prefetch::NodePtr Prefetch::nodeByCachePointer(const Cache::Pointer::Ptr& p) const {
  if (!p) return nullptr;
  if (const auto found = loadOfEntry_.find(p.get()); found != loadOfEntry_.end()) return found->second;
  // Otherwise the first load from the root whose entry holds the same waveform at the same place.
  std::vector<NodePtr> stack{root_};
  while (!stack.empty()) {
    const NodePtr node = std::move(stack.back());
    stack.pop_back();
    if (!node) continue;
    if (node->type == Node::load) {
      const Cache::Pointer::Ptr& entry = stateOf(node).cachePointer;
      if (entry && entry->address == p->address && entry->size == p->size && entry->wave == p->wave) return node;
    }
    stack.insert(stack.end(), node->branches.begin(), node->branches.end());
    stack.push_back(node->loop);
    stack.push_back(node->next);
  }
  return nullptr;
}

}  // namespace oxmira
