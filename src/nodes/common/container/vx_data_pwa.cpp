// The container of pulse-width-analyser waves: one whole wave per event, never interpolated or averaged on a
// grid (a grid point receives a copy of the earlier wave).

#include "nodes/common/container/core_pwa_wave.h"
#include "nodes/common/container/vx_data_impl.h"

namespace oxmira {

void appendEventData(VxData<CorePwaWave>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  if (event.count == 0) {
    return;
  }
  auto& chunk = node.lastDataChunk();
  chunk.data.push_back(pwaWaveFromEvent(event));
  updateLastTimestamp(chunk.time, chunk.data.back().timestamp);
  node.setLastValue(chunk.data.back());
}

template class VxData<CorePwaWave>;

}  // namespace oxmira
