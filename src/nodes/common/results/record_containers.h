#pragma once
// The node containers of error records reported by the server and of signal grids: whole records that are
// taken, copied and placed as one element, never averaged or interpolated (a grid point takes the earlier
// neighbour unchanged, with its own timestamp), with a NaN numeric reading and never reported as invalid.

#include "api/common/vx_event.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/results/core_signal_grid.h"

namespace oxmira {

// Errors are taken only by nodes with the DETECT poll flag; with THROW the first error appended is raised at
// once. Called by VxData<CoreError>::appendData.
void appendEventData(VxData<CoreError>& node, const VXEvent& event);
// Grids never arrive as events: nothing is appended.
void appendEventData(VxData<CoreSignalGrid>& node, const VXEvent& event);

}  // namespace oxmira
