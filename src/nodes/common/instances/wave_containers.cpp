// The containers of sweeper, spectrum and advisor waves. Modules build these waves; polled events never fill
// them. On grids a wave is placed whole: a grid point receives a copy of one source wave with its own
// timestamp, or a default wave stamped with the grid time; no signal is ever interpolated, averaged or
// combined.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/instances/instance_decoding.h"

namespace oxmira {

void appendEventData(VxData<CoreSweeperWave>&, const VXEvent&) {}
void appendEventData(VxData<CoreSpectrumWave>&, const VXEvent&) {}
void appendEventData(VxData<CoreAdvisorWave>&, const VXEvent&) {}

template class VxData<CoreSweeperWave>;
template class VxData<CoreSpectrumWave>;
template class VxData<CoreAdvisorWave>;

}  // namespace oxmira
