#pragma once
// The parameters of a data acquisition module that records one signal of a timeline: the grid of rows,
// columns and repetitions that the timeline's loops and sweeps make of its measurements, the trigger node of
// the measuring unit, and the fixed settings.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/ir/sequence.h"

namespace oxmira {

struct DaqConfigParams {
  // May be null: then only the fixed settings.
  const timelinelib::ir::Sequence* sequence = nullptr;
  // The serial of the acquiring instrument.
  std::string device;
  // "demod" selects the demodulator's trigger node, any other kind the PID controller's.
  std::string source;
  int64_t index = 0;
  // Samples per trigger: the grid's columns.
  int64_t burstLength = 0;
  // The unit's data rate; not part of the settings.
  double rate = 0;
  // "avg" or "std" lay the grid out for averaging.
  std::string operation;
};

// Parameter name of the acquisition module to value.
using DaqConfig = std::map<std::string, std::variant<std::string, int64_t, double>>;

// "device", "type" 9, "grid/mode" "exact", "grid/cols", "holdoff/time" 0 and "triggernode"
// ("/<device>/demods/<index>/sample.TrigIndex" or "/<device>/pids/<index>/stream/sample.TrigIndex"), and with a
// sequence "grid/rows", "grid/repetitions" and "grid/rowrepetition", laid out from the loops nested around the
// measurements of the acquired line (of any line when the sequence does not measure it). Each measurement takes
// a row: with "avg" or "std" a sweep gives the rows and a loop around or inside it the repetitions; otherwise
// every loop multiplies the rows. VXAPIException "Nested sweeps are not supported." for two swept segments,
// "Nested loops with three or more levels are not supported." for three loops nested around the measurements,
// and "Averaging a loop that measures a line <n> times per pass is not supported." when averaged rows would
// have to take measurements that do not follow each other.
DaqConfig buildDaqConfig(const DaqConfigParams& params);

// The names of the measurement lines of every leaf segment, in order ("demod0"; once per segment).
std::vector<std::string> getTriggerSinks(const timelinelib::ir::Sequence& sequence);

}  // namespace oxmira
