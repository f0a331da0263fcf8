// The container of error records reported by the server.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/results/record_containers.h"

namespace oxmira {

namespace detail {
// Error records lie 296 bytes apart in the event payload, each beginning with its timestamp.
template <>
struct EventRecord<CoreError> {
  static constexpr VXValueType_enum valueType = VX_VALUE_TYPE_ERROR;
  static constexpr size_t stride = 296;
  static CoreError read(const VXEvent& event, size_t i) { return CoreError(event, i); }
};
}  // namespace detail

// Errors are taken only by nodes that watch for them (DETECT); with THROW the first error appended is raised
// at once, leaving the records after it unread and the last value unchanged.
void appendEventData(VxData<CoreError>& node, const VXEvent& event) {
  if (!hasFlag(node.pollFlags(), PollFlags::DETECT)) {
    return;
  }
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  const size_t count = boundedRecordCount(event, detail::EventRecord<CoreError>::stride);
  if (event.valueType != VX_VALUE_TYPE_ERROR || count == 0) {
    return;
  }
  const bool raise = hasFlag(node.pollFlags(), PollFlags::THROW);
  auto& chunk = node.lastDataChunk();
  for (size_t i = 0; i < count; ++i) {
    chunk.data.emplace_back(event, i);
    if (raise) {
      chunk.data.back().raiseError();
    }
  }
  node.setLastValue(chunk.data.back());
}

template class VxData<CoreError>;

}  // namespace oxmira
