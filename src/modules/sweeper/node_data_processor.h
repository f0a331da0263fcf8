#pragma once
// The node data processor of one signal path of a lock-in sweep: it takes the path's batches as they arrive,
// drops those that begin before the point has settled (settling time plus, at the first point, the start
// delay, counted in device ticks from the first batch after the grid point changed, or from the device time
// read at the change when that batch began before it), accumulates the rest
// into the point's statistics and, once the point has its samples, emits the path with a copy of the
// statistics after every batch that counted. A batch is taken or dropped as a whole. It also raises the hub's
// last grid point setting timestamp to the first counted timestamp of the point and keeps its last measured
// timestamp.

#include <memory>
#include <utility>

#include "modules/sweeper/data_stream.h"
#include "nodes/common/node_data.h"
#include "nodes/common/node_statistics.h"
#include "utils/path/node_path.h"

namespace oxmira::detail {

struct ConstSweeperParameters;
class SweeperParameters;

using PathStatistics = std::pair<NodePath, NodeStatistics>;

// A processor for `path` connected to `input`; it lives as long as the returned source. VXAPIException "The
// sweeper only supports demodulator, pid, or boxcar data." for another path.
data_stream::Source<PathStatistics> transform(data_stream::Source<std::unique_ptr<NodeData>> input,
                                              const NodePath& path,
                                              const ConstSweeperParameters& constParameters,
                                              SweeperParameters& parameters);

}  // namespace oxmira::detail
