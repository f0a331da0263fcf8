// The container of signal grids.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/results/record_containers.h"

namespace oxmira {

void appendEventData(VxData<CoreSignalGrid>& /*node*/, const VXEvent& /*event*/) {}

template class VxData<CoreSignalGrid>;

}  // namespace oxmira
