#include "modules/common/module_life.h"

#include <array>
#include <cstddef>

namespace oxmira {

namespace {

using enum CallAnswer;

constexpr size_t kCalls = static_cast<size_t>(ModuleCall::progress) + 1;
constexpr size_t kLives = static_cast<size_t>(ModuleLife::disconnected) + 1;

// By call, in the order of ModuleCall; by life, in the order of ModuleLife: live, lost, cleared, disconnected.
// A lost module's thread has ended (or ends after its step) and serves nothing: what needs the thread or the
// server, or tells the measurement's end, would wait for nothing or tell an end that was none, so it raises the
// loss; what the thread wrote stays the module's state (a failed upload's status text, a sweep's progress).
constexpr std::array<std::array<CallAnswer, kLives>, kCalls> kTable{{
    /* execute */ {runs, raisesLoss, refused, refused},
    /* finish */ {runs, raisesLoss, refused, refused},
    /* finished */ {runs, raisesLoss, refused, refused},
    /* read */ {runs, raisesLoss, refused, refused},
    /* subscription */ {runs, raisesLoss, refused, refused},
    /* set */ {runs, raisesLoss, refused, refused},
    /* save */ {runs, raisesLoss, refused, refused},
    /* parameterRead */ {answersFromState, answersFromState, refused, refused},
    /* progress */ {answersFromState, answersFromState, refused, refused},
}};

}  // namespace

CallAnswer callAnswer(ModuleCall call, ModuleLife life) {
  return kTable[static_cast<size_t>(call)][static_cast<size_t>(life)];
}

const char* endedBy(ModuleLife life) {
  switch (life) {
    case ModuleLife::cleared:
      return "clear()";
    case ModuleLife::disconnected:
      return "the session's disconnect()";
    default:
      return "";
  }
}

}  // namespace oxmira
