/*
 * Raises the errors for sample counts beyond 64 bits and for trees nested too deeply.
 */
#include "timeline/timeline/timeline2/core/checked.h"

#include <fmt/format.h>

#include "errors/exception.h"
#include "timeline/timeline/json_reading.h"

namespace oxmira::timelinelib::block_tree {

void throwSampleCountOverflow() {
  throwWithLocation(VXIOException("The timeline is too long: its sample counts exceed 64 bits."));
}

NestingGuard::NestingGuard(size_t& nesting) : nesting_(nesting) {
  if (++nesting_ > kMaxTimelineJsonDepth) {
    // A constructor that throws gets no destructor call, so the count is taken back here.
    --nesting_;
    throwWithLocation(
        VXIOException(fmt::format("The timeline is nested more than {} levels deep.", kMaxTimelineJsonDepth)));
  }
}

}  // namespace oxmira::timelinelib::block_tree
