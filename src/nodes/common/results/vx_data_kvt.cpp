// The containers of the KVT family's result vectors.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/results/kvt_containers.h"

namespace oxmira {

namespace {

// Converts the transfers that the last append moved into the last chunk.
void convertNewWaveforms(VxData<KvtWaveformVectorData>& node, bool hadChunk, size_t countBefore) {
  if (node.empty()) {
    return;
  }
  auto& data = node.lastDataChunk().data;
  for (size_t i = hadChunk ? countBefore : 0; i < data.size(); ++i) {
    if (data[i].receivedValidData()) {
      data[i].convertForApi();
    }
  }
}

// An event that holds a whole record (as a Cap'n Proto kernel's values arrive) is one complete value; any
// other carries a vector-transfer block of the device's form.
template <typename T>
void appendKvtEvent(VxData<T>& node, const VXEvent& event) {
  T record;
  if (!record.takeRecord(event)) {
    appendVectorData(node, event);
    return;
  }
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  appendCompleteVector(node, std::move(record));
}

}  // namespace

void appendEventData(VxData<KvtWaveformVectorData>& node, const VXEvent& event) {
  const bool hadChunk = !node.empty();
  const size_t countBefore = hadChunk ? node.lastDataChunk().data.size() : 0;
  appendKvtEvent(node, event);
  convertNewWaveforms(node, hadChunk, countBefore);
}

void appendEventData(VxData<KvtResultLoggerVectorData>& node, const VXEvent& event) {
  appendKvtEvent(node, event);
}
void appendEventData(VxData<KvtScopeVectorData>& node, const VXEvent& event) {
  appendKvtEvent(node, event);
}
void appendEventData(VxData<KvtDemodulatorVectorData>& node, const VXEvent& event) {
  appendKvtEvent(node, event);
}
void appendEventData(VxData<KvtPidVectorData>& node, const VXEvent& event) {
  appendKvtEvent(node, event);
}
void appendEventData(VxData<KvtBoxcarVectorData>& node, const VXEvent& event) {
  appendKvtEvent(node, event);
}

template class VxData<KvtWaveformVectorData>;
template class VxData<KvtResultLoggerVectorData>;
template class VxData<KvtScopeVectorData>;
template class VxData<KvtDemodulatorVectorData>;
template class VxData<KvtPidVectorData>;
template class VxData<KvtBoxcarVectorData>;

}  // namespace oxmira
