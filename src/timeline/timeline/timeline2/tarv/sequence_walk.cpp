/*
 * Holds the depth limit for recursive segment walks and the closed formula for the total time of a
 * variable duration.
 */
#include "timeline/timeline/timeline2/tarv/sequence_walk.h"

#include <fmt/format.h>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"

namespace oxmira::timelinelib {

void checkSegmentNesting(size_t depth) {
  // Walks start at depth 1, so 64 levels pass and the 65th throws.
  if (depth > kMaxSegmentNesting) {
    throwWithLocation(VXIOException(
        fmt::format("The sequence nests segments deeper than {} levels.", kMaxSegmentNesting)));
  }
}

uint64_t variableDurationSamples(const ir::VariableDuration& duration, uint64_t repetitions) {
  if (!duration.params) {
    throwWithLocation(VXIOException("A variable duration of the sequence has no parameters."));
  }
  if (repetitions == 0) {
    return 0;
  }
  // repetitions × (repetitions - 1) is even: halve it first, so that no product overflows needlessly.
  const uint64_t pairs = repetitions % 2 == 0 ? repetitions / 2 * (repetitions - 1) : (repetitions - 1) / 2 * repetitions;
  // With start 100, step 10 and 4 repetitions, `pairs` is 4 / 2 * 3 = 6 and the result 400 + 60 =
  // 460, which is 100 + 110 + 120 + 130.
  return block_tree::checkedAdd(block_tree::checkedMul(repetitions, duration.params->start.value()),
                          block_tree::checkedMul(pairs, duration.params->step.value()));
}

}  // namespace oxmira::timelinelib
