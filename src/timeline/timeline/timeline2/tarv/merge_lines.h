#pragma once
// The parallel lines of one leaf segment flattened into one list of wave player steps
// (wave_player_steps_builder.h): the pulses of its signal-generator line, the gates of its trigger outputs,
// an internal trigger at each measurement start, and its commands, each at its sample position from the
// start of the segment's single repetition.

#include <vector>

#include "timeline/timeline/timeline2/ir/sequence.h"
#include "timeline/timeline/timeline2/tarv/wave_player_steps_builder.h"

namespace oxmira::timelinelib::tarv {

// The trigger-sink bit of a measurement line: bit 0 the scope 0, bit 1 + k demodulator k (0 to 7), bit 9 + k
// PID controller k (0 to 3). VXIOException "Unexpected <kind> index: <k>, only <n> are supported." for a
// unit beyond those, "Unknown measurement type." for another kind.
TriggerSink triggerSinkOf(const ir::MeasurementId& line);

// The steps of a segment's lines. Only the first signal-generator line is played (the caller refuses more).
// VXIOException for a trigger output other than 0 to 3 (the marker bits of a play drive four) and the
// refusals of `triggerSinkOf` and of the builder.
std::vector<WavePlayerStep> merge(const ir::SegmentSignalLines& lines, const InstrumentConstants& constants);

// Opens each gate of each trigger-output line on the channel of the line's index.
void addTriggerOutputs(WavePlayerStepsBuilder& builder,
                       const decltype(ir::SegmentSignalLines::triggerOutputs)& triggerOutputs);
// One command of the shortest play at each distinct measurement start, starting every unit measuring there.
void addMeasurements(WavePlayerStepsBuilder& builder,
                     const decltype(ir::SegmentSignalLines::measurements)& measurements,
                     const InstrumentConstants& constants);

}  // namespace oxmira::timelinelib::tarv
