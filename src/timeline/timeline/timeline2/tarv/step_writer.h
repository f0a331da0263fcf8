#pragma once
// Wave player steps (wave_player_steps_builder.h) and silences as Tarv text, through the writer.
//
// A silence longer than one playZero may last is cut into parts: `before`, then `repeatCount` parts of
// `repeatLength` in a repeat loop, then `after`. A remainder too short to play on its own borrows the shortest
// play from the last full part, which then plays as the longest playZero less the shortest play.
//
// A step plays one of four things: part of a custom pulse (placeholders whose samples, with the marker bits of
// the open trigger outputs, are uploaded as a waveform); part of a shaped pulse (the whole pulse defined with
// its markers, the part cut out of it); markers alone; or silence. Then its first command: the internal
// trigger of its measurement mask, and the intermediate command's statements. A silent step with a command
// plays its first part, issues the command, and plays the rest.
//
// Waves are named "w<n>" with numbers drawn from the writer in the order the waves are defined; waveform
// indices likewise.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "timeline/timeline/timeline2/tarv/tarv_writer.h"
#include "timeline/timeline/timeline2/tarv/wave_player_steps_builder.h"

namespace oxmira::timelinelib::tarv {

struct SplitPlayDuration {
  Samples before;
  std::optional<uint32_t> repeatCount;
  std::optional<Samples> repeatLength;
  std::optional<Samples> after;
};

// VXIOException for instrument constants that cannot cut a silence (checkInstrumentConstants), and for a
// silence of more than 4294967295 repeated parts.
SplitPlayDuration splitPlayDuration(Samples numSamples, const InstrumentConstants& constants);
// "playZero(<before>);", also for 0.
void writeBeforePlayZero(Writer& writer, const SplitPlayDuration& split);
// The repeat loop of the repeated parts, if any.
void writeRepeatPlayZero(Writer& writer, const SplitPlayDuration& split);
// "playZero(<after>);" when there is an after part.
void writeAfterPlayZero(Writer& writer, const SplitPlayDuration& split);
// A whole silence: the three in order.
void writePlayZero(Writer& writer, Samples numSamples, const InstrumentConstants& constants);

// The waveform a step uploads: its index and its 16-bit words.
using StepWaveform = std::pair<uint32_t, std::vector<uint16_t>>;

// Writes one step; returns the waveform of a custom pulse's part. VXIOException for a pulse without
// parameters, a custom pulse whose Q samples differ in number from its I samples ("I and Q waveforms must have
// the same length."), a part beyond the pulse's samples, a trigger output other than 0 to 3, and the errors of
// the sample conversion and of the command statements.
std::optional<StepWaveform> write(Writer& writer, const WavePlayerStep& step, const InstrumentConstants& constants);

}  // namespace oxmira::timelinelib::tarv
