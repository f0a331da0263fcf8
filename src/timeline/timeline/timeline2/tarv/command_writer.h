#pragma once
// The statements of intermediate commands and of variable durations, written inside the repeat loop of their
// segment without unrolling it.
//
// A command with a fixed value is one statement. A stepped value (a start, and a step added on each further
// repetition) relies on the innermost open loop: a counter defined among the definitions, reset ahead of the
// loop's header and incremented at the end of its body, selects the start value on the first repetition and
// the step on each later one (`addIncrementalSweep`); an oscillator frequency uses the sequencer's own sweep
// (configFreqSweep ahead of the loop, setSweepStep in it).
//
// A variable duration, which lasts start + k × step samples in repetition k, becomes a procedure that plays
// the current duration and then lengthens it. A playZero lasts at most the longest playZero, so the duration
// is kept as a remainder D and a count K of chunks of the longest playZero less the shortest play: each call
// moves chunks from D into K while D exceeds the longest playZero, plays D and K chunks, and adds the step to
// D. The loop's initialisers restore both when the loop starts again; written outside any loop the duration
// plays once and needs none.

#include "timeline/timeline/timeline2/ir/sequence.h"
#include "timeline/timeline/timeline2/tarv/expressions/expression.h"
#include "timeline/timeline/timeline2/tarv/tarv_writer.h"

namespace oxmira::timelinelib::tarv {

// The statements of one intermediate command at the writer's current position. A stepped value outside a loop
// is refused with the writer's wrong-frame-kind error, an oscillator index above 31 with VXIOException.
void write(Writer& writer, const ir::Command::Params& command);

// Runs `first` on the first repetition of the innermost open loop and `increment` on every later one.
void addIncrementalSweep(Writer& writer, const Expression& first, const Expression& increment);

// Writes a variable duration at the writer's current position: the procedure among the definitions and its
// call. VXIOException for a start or step above 2147483647 samples (the largest Tarv integer), for instrument
// constants that cannot cut a silence, and for a duration without parameters; the writer's wrong-frame-kind
// error when the innermost open frame is no loop.
void write(Writer& writer, const ir::VariableDuration& duration, const InstrumentConstants& constants);

}  // namespace oxmira::timelinelib::tarv
