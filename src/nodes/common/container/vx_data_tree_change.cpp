// The container of node-tree changes. The older record layout carries no timestamp: each of its events
// advances the chunk's last timestamp by one instead, so that readers still see the chunk change.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/core_records.h"

namespace oxmira {

void appendEventData(VxData<CoreTreeChange>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  if (event.valueType == VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD) {
    const size_t count = boundedRecordCount(event, sizeof(TreeChange));
    auto& chunk = node.lastDataChunk();
    chunk.data.reserve(chunk.data.size() + count);
    for (size_t i = 0; i < count; ++i) {
      chunk.data.emplace_back(recordAt<TreeChange>(event, i));
    }
    ++chunk.time.lastTimestamp;
    if (count != 0) {
      node.setLastValue(chunk.data.back());
    }
    return;
  }
  detail::checkEventType(event, VX_VALUE_TYPE_TREE_CHANGE_DATA);
  const size_t count = boundedRecordCount(event, sizeof(VXTreeChangeData));
  if (count == 0) {
    return;
  }
  auto& chunk = node.lastDataChunk();
  chunk.data.reserve(chunk.data.size() + count);
  for (size_t i = 0; i < count; ++i) {
    chunk.data.emplace_back(recordAt<VXTreeChangeData>(event, i));
  }
  updateLastTimestamp(chunk.time, chunk.data.back().timestamp);
  node.setLastValue(chunk.data.back());
}

template class VxData<CoreTreeChange>;

}  // namespace oxmira
