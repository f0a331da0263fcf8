#pragma once
// The node containers of the KVT family's result vectors: one whole vector transfer per element, its payload
// shared between copies. Made by the node factory for value types 69 to 72, 74 and 76.

#include "api/common/vx_event.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/results/kvt_vector_data.h"

namespace oxmira {

// Decoding of vector events (called by VxData<T>::appendData): the blocks are reassembled into whole
// transfers; a generator waveform is converted to complex samples as it is taken over.
void appendEventData(VxData<KvtWaveformVectorData>& node, const VXEvent& event);
void appendEventData(VxData<KvtResultLoggerVectorData>& node, const VXEvent& event);
void appendEventData(VxData<KvtScopeVectorData>& node, const VXEvent& event);
void appendEventData(VxData<KvtDemodulatorVectorData>& node, const VXEvent& event);
void appendEventData(VxData<KvtPidVectorData>& node, const VXEvent& event);
void appendEventData(VxData<KvtBoxcarVectorData>& node, const VXEvent& event);

}  // namespace oxmira
