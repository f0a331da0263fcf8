// The container of asynchronous command replies. A reply's first timestamp is its element timestamp; the
// sample timestamp is carried along unchanged. Replies are placed whole on grids.

#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/core_records.h"
#include "nodes/common/instances/instance_decoding.h"

namespace oxmira {

// Without a record layout for the family's equisampled append, appendDataEquisampled decodes through
// appendData: replies are never checked for loss.
void appendEventData(VxData<CoreAsyncReply>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  detail::checkEventType(event, VX_VALUE_TYPE_ASYNC_REPLY);
  const size_t count = boundedRecordCount(event, sizeof(VXAsyncReply));
  if (count == 0) {
    return;
  }
  auto& chunk = node.lastDataChunk();
  chunk.data.reserve(chunk.data.size() + count);
  for (size_t i = 0; i < count; ++i) {
    chunk.data.emplace_back(event, i);
  }
  // Replies may come out of order: a timestamp going backwards is logged, and stored anyway.
  updateLastTimestamp(chunk.time, chunk.data.back().timestamp);
  node.setLastTestOnly(chunk.data.back());
}

template class VxData<CoreAsyncReply>;

}  // namespace oxmira
