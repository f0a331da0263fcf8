#pragma once
// The per-node statistics of the general sweeper: `BasicEventStatistics<T>` reads the polled events of one
// node of element type T, adds the values newer than a point's settled timestamp to the statistics kind of T
// and reports when a point has its samples. Element types that cannot be averaged (scope waves, DIO samples,
// texts, tree changes, replies, vectors) collect nothing and never complete a point.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/common/vx_event.h"
#include "nodes/common/fwd.h"
#include "nodes/common/node_statistics.h"

namespace oxmira::detail {

template <typename T>
class BasicEventStatistics final : public EventStatistics {
 public:
  BasicEventStatistics(bool hasTimestamp, size_t deviceIndex, size_t demodIndex, bool unwrap);

  void reset() override;
  // Adds the values of `event` from the next processing index on whose timestamp is strictly after
  // `startTimestamp`. Once `requiredCount` values are in, stores the position of the next value and returns
  // true (that value is not consumed). An event of another value type adds nothing.
  bool process(const VXEvent& event, uint64_t startTimestamp, size_t requiredCount) override;
};

// The statistics for a node whose events have `valueType`; `apiLevel` decides how texts with timestamps are
// kept. Exception "Unknown event type." for a value type the sweeper does not know.
std::shared_ptr<EventStatistics> makeSweepEventStatistics(VXValueType_enum valueType, size_t deviceIndex,
                                                          size_t demodIndex, bool unwrap, int apiLevel);
// False for the element types that cannot be averaged.
bool isAveragedValueType(VXValueType_enum valueType);

}  // namespace oxmira::detail
