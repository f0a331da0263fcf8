#pragma once
// How the wave, vector and sample nodes take polled events (VxData<T>::appendData calls these).
//
// - impedance and counter samples: the path check, then the equisampled append with sample-loss detection,
//   hole filling and the sample-loss exception, whatever the node's equisampled flag says;
// - trigger samples: the path check, then every sample in arrival order without any timestamp check;
// - asynchronous replies: the path check, then every reply, the chunk's last timestamp advanced with a
// warning
//   when it would go backwards;
// - vector values: the path check, then reassembly of the transfer blocks in the node's last value;
// - sweeper, spectrum and advisor waves: nothing (they are built by modules, never polled).

#include "api/common/vx_event.h"
#include "nodes/common/fwd.h"

namespace oxmira {

void appendEventData(VxData<CoreImpedanceSample>& node, const VXEvent& event);
void appendEventData(VxData<CoreCounterSample>& node, const VXEvent& event);
void appendEventData(VxData<CoreTriggerSample>& node, const VXEvent& event);
void appendEventData(VxData<CoreAsyncReply>& node, const VXEvent& event);
void appendEventData(VxData<CoreVectorData>& node, const VXEvent& event);
void appendEventData(VxData<CoreSweeperWave>& node, const VXEvent& event);
void appendEventData(VxData<CoreSpectrumWave>& node, const VXEvent& event);
void appendEventData(VxData<CoreAdvisorWave>& node, const VXEvent& event);

}  // namespace oxmira
