// Play-configuration tracking: which play configuration is in force at and after every node of the graph,
// across branches and loops, so that a configuration command is emitted only where a play needs another
// one. Bodies are walked with explicit frames, so nesting does not deepen the call stack.

#include <unordered_map>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/prefetch/prefetch.h"

namespace oxmira {
namespace prefetch_config {

// The default play configuration in every field that equivalence compares, `hold` aside.
bool isDefaultApartFromHold(const PlayConfig& config) {
  return config.channelMask == 0xFFFFFFFFu && config.rate == 0 && config.suppress == 0 && !config.is4Channel &&
         config.markerBits == 0 && config.trigger == 0 && config.precompFlags == 0 && !config.dummy;
}

// Whether the chain from `node` sets the precompensation flags before it plays, branches or loops (or ends
// without doing either).
bool setsFlagsFirst(std::shared_ptr<Node> node) {
  for (; node; node = node->next) {
    if (node->type == Node::setprecomp) return true;
    if (node->type == Node::play || node->type == Node::branch || node->type == Node::loopNode) return false;
  }
  return true;
}

}  // namespace prefetch_config

bool Prefetch::equivalent(const PlayConfig& a, const PlayConfig& b) {
  return a.channelMask == b.channelMask && a.rate == b.rate && a.suppress == b.suppress &&
         a.is4Channel == b.is4Channel && a.markerBits == b.markerBits && a.trigger == b.trigger &&
         a.precompFlags == b.precompFlags && a.dummy == b.dummy && (a.rate < 1 || a.hold == b.hold);
}

bool Prefetch::isIgnoredPlay(const Node& node, int32_t globalRate) const {
  const PlayConfig& config = node.config;
  return node.type == Node::play && (config.hold || config.dummy) && constants_.idlePlayKeepsConfig &&
         (config.rate == 0 || (config.rate == -1 && globalRate < 1));
}

void Prefetch::globalCwvf(Node& node) {
  if (node.type != Node::play || isIgnoredPlay(node, node.globalRate)) return;
  if (globalConfig_.channelMask == 0xFFFFFFFFu) {
    globalConfig_ = node.config;
    globalConfigNode_ = node.shared_from_this();
    singleGlobalConfig_ = true;
  } else if (!equivalent(node.config, globalConfig_)) {
    singleGlobalConfig_ = false;
  }
}

void Prefetch::optimizeCwvf(const NodePtr& start) {
  if (!start) return;
  // One chain being walked: the node to go on with (a branch or loop whose join waits for its bodies while
  // `joining`), the last node walked, and the configuration, global rate and default precompensation flags
  // in force. The walk sets fields of the nodes and changes no link: it holds them by address.
  struct Frame {
    Node* node;
    Node* last;
    PlayConfig cur;
    int32_t rate;
    uint32_t flags;
    bool joining = false;
    std::size_t body = 0;
    bool bodySeen = false;
    PlayConfig ref{};
    uint32_t refFlags = 0;
    bool agree = true;
    bool same = true;
  };
  // The first node of a body takes the state in force at its loop or branch.
  const auto prepareBody = [this](Node& first, const PlayConfig& cur, int32_t rate, uint32_t flags) {
    if (first.type == Node::play) {
      first.globalRate = rate;
      first.defaultPrecompFlags = flags;
    } else {
      first.config = cur;
      if (first.type == Node::rate) {
        first.defaultPrecompFlags = flags;
      } else {
        first.globalRate = rate;
        if (first.type != Node::setprecomp) first.defaultPrecompFlags = flags;
      }
    }
    first.currentCwvf = isIgnoredPlay(first, rate) ? cur : first.config;
  };
  std::vector<Frame> frames;
  const auto open = [&frames](Node* first) {
    frames.push_back(Frame{first, nullptr, first->currentCwvf, first->globalRate, first->defaultPrecompFlags});
  };
  open(start.get());
  const Node* returned = nullptr;
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (!frame.node) {
      returned = frame.last;
      frames.pop_back();
      continue;
    }
    Node& v = *frame.node;
    if (frame.joining && v.type == Node::branch) {
      if (returned) {
        const Node& last = *returned;
        returned = nullptr;
        if (!frame.bodySeen) {
          frame.bodySeen = true;
          if (!v.branchMaySkipAllBodies) {
            frame.ref = last.currentCwvf;
            frame.refFlags = last.defaultPrecompFlags;
          }
        }
        if (!equivalent(last.currentCwvf, frame.ref) || prefetch_config::isDefaultApartFromHold(frame.ref)) {
          frame.agree = false;
        }
        frame.same = frame.same && last.defaultPrecompFlags == frame.refFlags;
      }
      while (frame.body < v.branches.size() && !v.branches[frame.body]) ++frame.body;
      if (frame.body < v.branches.size()) {
        Node* const body = v.branches[frame.body++].get();
        prepareBody(*body, frame.cur, frame.rate, frame.flags);
        open(body);
        continue;
      }
      frame.cur = frame.agree ? frame.ref : PlayConfig{};
      v.config = frame.cur;
      frame.flags = frame.refFlags;
      if (!frame.same && !prefetch_config::setsFlagsFirst(v.next)) {
        OXMIRA_THROW(VXAWGCompilerException(errMsg[ErrorMessageT::precompFlagsBranches]));
      }
      v.defaultPrecompFlags = frame.refFlags;
    } else if (frame.joining) {
      const Node& last = *returned;
      returned = nullptr;
      v.config = last.config;
      frame.cur = last.config;
      frame.rate = last.globalRate;
      if (last.defaultPrecompFlags != frame.flags) {
        if (!prefetch_config::setsFlagsFirst(v.loop) || !prefetch_config::setsFlagsFirst(v.next)) {
          OXMIRA_THROW(VXAWGCompilerException(errMsg[ErrorMessageT::precompFlagsLoop]));
        }
        frame.flags = last.defaultPrecompFlags;
      }
    } else {
      switch (v.type) {
        case Node::play:
        case Node::table:
          v.globalRate = frame.rate;
          if (v.config.rate == -1) v.config.rate = frame.rate;
          v.defaultPrecompFlags = frame.flags;
          v.config.precompFlags = frame.flags;
          if (!isIgnoredPlay(v, v.globalRate)) {
            frame.cur = v.config;
            globalCwvf(v);
          }
          break;
        case Node::rate:
          v.config = frame.cur;
          frame.rate = v.globalRate;
          v.defaultPrecompFlags = frame.flags;
          break;
        case Node::setprecomp:
          v.config = frame.cur;
          v.globalRate = frame.rate;
          frame.flags = v.defaultPrecompFlags;
          break;
        case Node::branch:
          v.globalRate = frame.rate;
          frame.joining = true;
          frame.ref = frame.cur;
          frame.refFlags = frame.flags;
          continue;
        case Node::loopNode:
          v.config = frame.cur;
          v.currentCwvf = frame.cur;
          v.globalRate = frame.rate;
          v.defaultPrecompFlags = frame.flags;
          if (v.loop) {
            frame.joining = true;
            Node* const body = v.loop.get();
            prepareBody(*body, frame.cur, frame.rate, frame.flags);
            open(body);
            continue;
          }
          break;
        default:
          v.config = frame.cur;
          v.globalRate = frame.rate;
          v.defaultPrecompFlags = frame.flags;
          break;
      }
    }
    v.currentCwvf = frame.cur;
    frame.joining = false;
    frame.last = frame.node;
    frame.node = v.next.get();
  }
}

// The configuration in force on arrival at every node. A loop body that leaves another configuration than
// it found is walked from the default configuration (its second pass starts with nothing known); what a
// body leaves for a given arrival is worked out once and kept, so nested loops cost a walk each, not one
// per pass of every loop around them.
PlayConfig Prefetch::computeIncomingCwvf(const NodePtr& start, PlayConfig incoming) {
  std::unordered_map<const Node*, std::vector<std::pair<PlayConfig, PlayConfig>>> leaves;
  const auto afterLoop = [](const Node& loop, const PlayConfig& before, const PlayConfig& result) {
    if (loop.loopBodyRunsAtLeastOnce) return result;
    return equivalent(result, before) ? before : PlayConfig{};
  };
  // What the chain from `first` leaves when `arrival` is in force at its start; the graph stays as it is, so
  // the walks hold its nodes by address.
  const auto outgoing = [&](const Node* first, const PlayConfig& arrival) {
    struct Frame {
      const Node* node;
      PlayConfig cur;
      const Node* head;
      PlayConfig arrival;
      bool waiting = false;
    };
    std::vector<Frame> frames{{first, arrival, first, arrival}};
    PlayConfig result = arrival;
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.waiting) {
        frame.waiting = false;
        frame.cur = afterLoop(*frame.node, frame.cur, result);
        frame.node = frame.node->next.get();
        continue;
      }
      if (!frame.node) {
        result = frame.cur;
        leaves[frame.head].emplace_back(frame.arrival, result);
        frames.pop_back();
        continue;
      }
      const Node& v = *frame.node;
      if (v.type == Node::play) {
        if (!isIgnoredPlay(v, v.globalRate)) frame.cur = v.config;
      } else if (v.type == Node::table) {
        frame.cur = v.config;
      } else if (v.type == Node::branch) {
        frame.cur = v.currentCwvf;
      } else if (v.type == Node::loopNode && v.loop) {
        const auto& known = leaves[v.loop.get()];
        const auto found = std::find_if(known.begin(), known.end(),
                                        [&frame](const auto& entry) { return entry.first == frame.cur; });
        if (found == known.end()) {
          frame.waiting = true;
          const Node* const body = v.loop.get();
          const PlayConfig cur = frame.cur;
          frames.push_back({body, cur, body, cur});
          continue;
        }
        frame.cur = afterLoop(v, frame.cur, found->second);
      }
      frame.node = v.next.get();
    }
    return result;
  };

  enum class Phase { walking, branch, loop };
  struct Frame {
    Node* node;
    PlayConfig cur;
    Phase phase = Phase::walking;
    std::size_t body = 0;
    PlayConfig result{};
  };
  std::vector<Frame> frames{{start.get(), incoming}};
  PlayConfig result = incoming;
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (!frame.node) {
      result = frame.cur;
      frames.pop_back();
      continue;
    }
    Node& v = *frame.node;
    if (frame.phase == Phase::branch) {
      while (frame.body < v.branches.size() && !v.branches[frame.body]) ++frame.body;
      if (frame.body < v.branches.size()) {
        Node* const body = v.branches[frame.body++].get();
        const PlayConfig cur = frame.cur;
        frames.push_back({body, cur});
        continue;
      }
      frame.cur = v.currentCwvf;
    } else if (frame.phase == Phase::loop) {
      frame.cur = afterLoop(v, frame.cur, frame.result);
    } else {
      v.incomingCwvf = frame.cur;
      if (v.type == Node::play) {
        if (!isIgnoredPlay(v, v.globalRate)) frame.cur = v.config;
      } else if (v.type == Node::table) {
        frame.cur = v.config;
      } else if (v.type == Node::branch) {
        frame.phase = Phase::branch;
        continue;
      } else if (v.type == Node::loopNode && v.loop) {
        frame.result = outgoing(v.loop.get(), frame.cur);
        frame.phase = Phase::loop;
        Node* const body = v.loop.get();
        const PlayConfig arrival = equivalent(frame.result, frame.cur) ? frame.cur : PlayConfig{};
        frames.push_back({body, arrival});
        continue;
      }
    }
    frame.phase = Phase::walking;
    frame.body = 0;
    frame.node = v.next.get();
  }
  return result;
}

}  // namespace oxmira
