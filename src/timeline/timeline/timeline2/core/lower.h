#pragma once
// Lowering: the folded tree becomes the intermediate sequence the program generator reads. Folded blocks
// become segments with their repetitions, folded sections leaf segments whose lines are keyed maps, the
// sweep markers variable durations and swept-command segments.

#include "timeline/timeline/timeline2/core/fold.h"
#include "timeline/timeline/timeline2/ir/sequence.h"

namespace oxmira::timelinelib::block_tree {

// A sequence of exactly one root segment. VXIOException for a sweep marker in a block whose sweep does not
// match it (the issue checks report such blocks before).
ir::Sequence transformToIr(const FoldedBlock& block);

// The sample positions at which at least one pulse or trigger gate plays, over every folded section of the
// tree with every block's body counted once: the waveform memory the sequence needs.
ir::Samples countWaveformSamples(const FoldedBlock& block);

}  // namespace oxmira::timelinelib::block_tree
