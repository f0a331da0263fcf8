// The container of vector values. Its last value is the reassembly buffer of the transfer in progress; vector
// values are placed whole on grids (a copy of the earlier neighbour, or the empty accumulator stamped with
// the grid time), never interpolated or averaged.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/instances/core_vector_data.h"
#include "nodes/common/instances/instance_decoding.h"

namespace oxmira {

void appendEventData(VxData<CoreVectorData>& node, const VXEvent& event) {
  appendVectorData(node, event);
}

template class VxData<CoreVectorData>;

}  // namespace oxmira
