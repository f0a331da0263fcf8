#pragma once
// Walks of an intermediate sequence shared by program generation and the acquisition settings. A sequence
// built by lowering nests segments no deeper than its document (depth 32); one built by code is held to a
// bound all the same, so that no walk exhausts the caller's stack.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "timeline/timeline/timeline2/ir/sequence.h"

namespace oxmira::timelinelib {

// Deepest nesting of segments walked.
inline constexpr size_t kMaxSegmentNesting = 64;

// VXIOException when `depth` nested segments exceed kMaxSegmentNesting.
void checkSegmentNesting(size_t depth);

// The samples a variable duration takes over `repetitions` repetitions of its segment: start + k × step for
// k = 0 .. repetitions - 1. VXIOException for a duration without parameters and on overflow.
uint64_t variableDurationSamples(const ir::VariableDuration& duration, uint64_t repetitions);

namespace detail {

template <class Elements, class Visit>
void forEachSegmentIn(const Elements& elements, Visit& visit, size_t depth) {
  checkSegmentNesting(depth);
  for (const auto& element : elements) {
    if (const auto* segment = std::get_if<ir::Segment>(&element)) {
      visit(*segment);
      if (const auto* children = std::get_if<0>(&segment->content)) {
        forEachSegmentIn(*children, visit, depth + 1);
      }
    }
  }
}

}  // namespace detail

// Calls `visit(segment)` for every segment in order, a segment before those nested in it (depth first);
// variable durations are skipped.
template <class Visit>
void forEachSegment(const ir::Sequence& sequence, Visit&& visit) {
  detail::forEachSegmentIn(sequence.segments, visit, 1);
}

// Calls `visit(lines)` for the signal lines of every leaf segment, in the order of `forEachSegment`.
template <class Visit>
void forEachLeaf(const ir::Sequence& sequence, Visit&& visit) {
  forEachSegment(sequence, [&](const ir::Segment& segment) {
    if (const auto* lines = std::get_if<ir::SegmentSignalLines>(&segment.content)) {
      visit(*lines);
    }
  });
}

}  // namespace oxmira::timelinelib
