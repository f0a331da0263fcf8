#pragma once
// The checks of a folded tree before lowering: conditions the instrument cannot meet or the format forbids,
// each reported as an issue record with a fixed JSON form. Every kind is an error except
// `TooManySamplesPerSec`, a warning.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/core/fold.h"

namespace oxmira::timelinelib::block_tree {

// A line used twice in parallel.
struct DuplicatedLine {
  ir::SignalLineId lineId;
};
struct OutOfWaveformMemory {
  uint64_t numSamples = 0;
  uint64_t maxNumSamples = 0;
};
struct TooManySigoutsUsed {
  uint64_t numSigouts = 0;
  uint64_t maxNumSigouts = 0;
};
// A measurement line asked for two measurements in one section.
struct OverusedLine {
  ir::SignalLineId lineId;
};
struct TooManySamplesPerSec {
  uint64_t totalSamples = 0;
  double effectiveDataRate = 0.0;
  uint64_t maxSamplesPerSec = 0;
};
// A block whose sweep does not match its markers.
struct IllFormedSweep {
  BlockSweep sweep;
  uint64_t numSweepDelays = 0;
  uint64_t numSetSweepParamCommands = 0;
};

using Issue =
    std::variant<DuplicatedLine, OutOfWaveformMemory, TooManySigoutsUsed, OverusedLine, TooManySamplesPerSec, IllFormedSweep>;

// At most one signal output; at most this many measured samples per second, demodulator and PID samples
// counted in chunks.
inline constexpr uint64_t kMaxNumSigouts = 1;
inline constexpr uint64_t kMaxSamplesPerSec = 2083536;
inline constexpr uint64_t kSampleChunk = 636;

// Every issue of the tree, in the order of the checks.
std::vector<Issue> checkForIssues(const FoldedBlock& block, const TimingInterface& timing);

bool isError(const Issue& issue);
bool hasAnyError(const std::vector<Issue>& issues);

// {"code": {"category": "timeline", "value": <code>, "severity": ...}, "context": {...}}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const DuplicatedLine& issue);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const OutOfWaveformMemory& issue);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const TooManySigoutsUsed& issue);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const OverusedLine& issue);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const TooManySamplesPerSec& issue);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const IllFormedSweep& issue);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& json, const Issue& issue);

}  // namespace oxmira::timelinelib::block_tree
