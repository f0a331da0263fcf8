#pragma once
// The Tarv program of an intermediate sequence, for one AWG core, and the waveforms it plays by index.
//
// The program waits on the grid, then plays the sequence's elements in order: a segment repeated twice or
// more, or swept, as a repeat loop around its content; a leaf segment's lines as wave player steps
// (merge_lines.h, step_writer.h); a variable duration as its procedure call (command_writer.h); and the
// time a segment's content does not fill as silence at the end of each repetition. A segment of no
// repetitions takes no time and writes nothing.
//
//   const TarvArtifacts artifacts = generateTarv(sequence, {timing.minNumSamples(),
//                                                           timing.maxNumSamplesPlayZero()});

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "timeline/timeline/timeline2/ir/sequence.h"
#include "timeline/timeline/timeline2/tarv/tarv_writer.h"

namespace oxmira::timelinelib::tarv {

struct TarvArtifacts {
  std::string program;
  // Each waveform the program defines by index, with its 16-bit words, in the order written.
  std::vector<std::pair<uint32_t, std::vector<uint16_t>>> waveforms;
};

// VXIOException for instrument constants that cannot cut a silence, before anything is written, and the
// errors of the steps, commands and variable durations; no partial result.
TarvArtifacts generateTarv(const ir::Sequence& sequence, const InstrumentConstants& constants);

}  // namespace oxmira::timelinelib::tarv
