#pragma once
// The device synchronisation of a lock-in sweep's stream: at every change of the grid point index it reads
// the current device time of every instrument of the sweep (its raw/stats/sync node) and makes the latest of
// them the threshold of all, which it also hands to the hub as the point's device time. From then on batches
// that end before the threshold are dropped. The one that holds the threshold passes: the stream travels
// apart from the requests that set the point and read the times, so the server may still have been gathering
// it, and the processors take the first batch of a point only to mark where its settling, counted from the
// device time at the earliest, ends; no instrument contributes data measured before the change. At a pass's
// first point, and at every point where the batches before it spanned longer than the read of the device
// times took, it then asks every instrument for its device time once more through the stream, whose server
// answers after everything it streamed up to then: the batch that holds the threshold comes at once rather
// than at the server's next step. That answer is dropped. Until the first change every batch with a timestamp
// is dropped; batches without one (empty, or of a type the sweep does not measure) pass. Batches of
// instruments outside the sweep are dropped.

#include <memory>

#include "modules/sweeper/data_stream.h"
#include "nodes/common/node_data.h"

namespace oxmira {

class ClientSession;

namespace detail {

struct ConstSweeperParameters;
class SweeperParameters;

// The filtered stream; the filter lives as long as the returned source. A failed read of a device time
// propagates to whoever changed the grid point index, naming the device; the thresholds stay as they were.
data_stream::Source<std::unique_ptr<NodeData>> syncFilter(
    data_stream::Source<std::unique_ptr<NodeData>> input, const ConstSweeperParameters& constParameters,
    SweeperParameters& parameters, ClientSession& session);

}  // namespace detail
}  // namespace oxmira
