#pragma once
// Flatter forms of a data acquisition node tree, in which every subscribed signal is a chunked node of
// timestamped doubles below /dev<n>/:
// - one signal-grid node per device (/<device>/streamingdata) holding all signals side by side, for saving;
// - one unchunked double node per signal plus one timestamp node per device (/<device>/timestamp), for the
//   data streaming module.
// The index and timestamps of a device are those of its first signal in path order. Both copy the samples and
// leave the source alone; a signal node of another type raises Exception "Unexpected type in CoreNodeTree from
// DAQ module.".

#include "nodes/common/core_node_tree.h"

namespace oxmira::detail {

CoreNodeTree convertDaqModuleCoreNodeTreeToCoreSignalGrid(const CoreNodeTree& tree);
CoreNodeTree flattenDaqModuleCoreNodeTree(const CoreNodeTree& tree);

}  // namespace oxmira::detail
