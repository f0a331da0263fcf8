// The container of scope records: one whole record per event, its samples owned
// by the record.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira {

void appendEventData(VxData<CoreScopeWave>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  if (event.count == 0) {
    return;
  }
  auto& chunk = node.lastDataChunk();
  // A fresh chunk gets room for 100 records, so its first 100 appends do not move the waves
  // already stored; once it holds data, growth is left to the vector.
  if (chunk.data.empty() && chunk.data.capacity() < 100) {
    chunk.data.reserve(100);
  }
  const size_t capacity = payloadCapacity(event);
  switch (event.valueType) {
    case VX_VALUE_TYPE_SCOPE_WAVE_EX:
      chunk.data.emplace_back(recordAt<VXScopeWaveEx>(event, 0), node.timeBase(), true, capacity);
      updateLastTimestamp(chunk.time, chunk.data.back().timestamp);
      break;
    case VX_VALUE_TYPE_SCOPE_WAVE:
      chunk.data.emplace_back(recordAt<VXScopeWave>(event, 0), node.timeBase(), true, capacity);
      updateLastTimestamp(chunk.time, chunk.data.back().timestamp);
      break;
    // This layout is built without the node's time base and leaves the chunk's last timestamp
    // unchanged, unlike the two cases above.
    case VX_VALUE_TYPE_SCOPE_WAVE_OLD:
      chunk.data.emplace_back(recordAt<ScopeWave>(event, 0), true, capacity);
      break;
    // The path and name are already taken when this throws, but no record has been added.
    default:
      throwWithLocation(Exception("Attempt to append non-scope event to scope data"));
  }
}

template class VxData<CoreScopeWave>;

}  // namespace oxmira
