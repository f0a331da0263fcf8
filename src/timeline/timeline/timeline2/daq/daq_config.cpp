#include "timeline/timeline/timeline2/daq/daq_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/tarv/sequence_walk.h"

namespace oxmira {

namespace {

using timelinelib::ir::MeasurementId;
using timelinelib::ir::Segment;
using timelinelib::ir::SegmentChild;
using timelinelib::ir::SegmentSignalLines;
using timelinelib::block_tree::saturatingAdd;
using timelinelib::block_tree::saturatingMul;

// The grid's rows as the acquisition module takes them.
int64_t gridRows(uint64_t rows) {
  if (rows > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    throwWithLocation(VXAPIException(fmt::format("An acquisition grid of {} rows is not supported.", rows)));
  }
  return static_cast<int64_t>(rows);
}

// Calls `visit(path, lines)` for every innermost segment (one without segment children) in order, `path` being
// the segments from the top level down to it and `lines` its lines (null when it holds none).
template <class Visit>
void forEachInnermost(const std::vector<SegmentChild>& elements, std::vector<const Segment*>& path, Visit& visit) {
  timelinelib::checkSegmentNesting(path.size() + 1);
  for (const auto& element : elements) {
    const auto* segment = std::get_if<Segment>(&element);
    if (segment == nullptr) continue;
    path.push_back(segment);
    const auto* children = std::get_if<0>(&segment->content);
    const bool nested = children != nullptr && std::any_of(children->begin(), children->end(), [](const auto& c) {
      return std::holds_alternative<Segment>(c);
    });
    if (nested) {
      forEachInnermost(*children, path, visit);
    } else {
      visit(path, std::get_if<SegmentSignalLines>(&segment->content));
    }
    path.pop_back();
  }
}

// The loops around the measurements a grid holds: the segments that enclose all of them, from the top level
// down, and how many of them one pass of the innermost of those segments makes (one pass of the sequence when
// none encloses them all).
struct MeasuredLoops {
  std::vector<const Segment*> levels;
  uint64_t perPass = 0;
};

// `count(lines)` tells how many measurements of the grid one pass of an innermost segment makes; none when
// no segment makes one.
template <class Count>
std::optional<MeasuredLoops> measuredLoops(const timelinelib::ir::Sequence& sequence, const Count& count) {
  std::optional<std::vector<const Segment*>> common;
  std::vector<const Segment*> path;
  auto narrow = [&](const std::vector<const Segment*>& at, const SegmentSignalLines* lines) {
    if (count(lines) == 0) return;
    if (!common) {
      common = at;
      return;
    }
    const auto differ = std::mismatch(common->begin(), common->end(), at.begin(), at.end());
    common->erase(differ.first, common->end());
  };
  forEachInnermost(sequence.segments, path, narrow);
  if (!common) return std::nullopt;
  MeasuredLoops loops{*common, 0};
  // What lies below the common segments repeats within each of their passes.
  auto add = [&](const std::vector<const Segment*>& at, const SegmentSignalLines* lines) {
    uint64_t measurements = count(lines);
    for (size_t k = loops.levels.size(); k < at.size() && measurements > 0; ++k) {
      measurements = saturatingMul(measurements, at[k]->repetitions);
    }
    loops.perPass = saturatingAdd(loops.perPass, measurements);
  };
  forEachInnermost(sequence.segments, path, add);
  return loops;
}

// The loops around the acquired line's measurements. A line the sequence does not measure is laid out as the
// measurements of any line would be, and a sequence without measurements as its innermost segments are passed.
MeasuredLoops loopsOf(const timelinelib::ir::Sequence& sequence, const std::optional<MeasurementId>& line) {
  const auto ofLine = [&](const SegmentSignalLines* lines) -> uint64_t {
    if (lines == nullptr || !line) return 0;
    const auto found = lines->measurements.find(*line);
    if (found == lines->measurements.end()) return 0;
    return static_cast<uint64_t>(std::count_if(found->second.begin(), found->second.end(), [](const auto& element) {
      return std::holds_alternative<timelinelib::ir::Measurement>(element);
    }));
  };
  const auto ofAnyLine = [](const SegmentSignalLines* lines) -> uint64_t {
    if (lines == nullptr) return 0;
    const bool measures = std::any_of(lines->measurements.begin(), lines->measurements.end(), [](const auto& entry) {
      return std::any_of(entry.second.begin(), entry.second.end(), [](const auto& element) {
        return std::holds_alternative<timelinelib::ir::Measurement>(element);
      });
    });
    return measures ? 1 : 0;
  };
  const auto ofPass = [](const SegmentSignalLines*) -> uint64_t { return 1; };
  if (auto loops = measuredLoops(sequence, ofLine)) return *loops;
  if (auto loops = measuredLoops(sequence, ofAnyLine)) return *loops;
  if (auto loops = measuredLoops(sequence, ofPass)) return *loops;
  return {{}, 1};
}

// The grid of the loops around the acquired line's measurements. Only loops that enclose them count, nested
// one in the other: a command or a silence beside them, a sibling block, measurements of other lines add no
// level. One pass of a leaf beside others in its block's body (a sweep's body, say) is that body's pass, no
// level of its own. Every measurement of a pass takes a row of its own.
DaqConfig buildDaqGridConfig(const timelinelib::ir::Sequence& sequence, const std::string& operation,
                             const std::optional<MeasurementId>& line) {
  size_t sweeps = 0;
  timelinelib::forEachSegment(sequence, [&](const Segment& segment) { sweeps += segment.isSwept ? 1 : 0; });
  if (sweeps >= 2) {
    throwWithLocation(VXAPIException("Nested sweeps are not supported."));
  }
  MeasuredLoops loops = loopsOf(sequence, line);
  std::vector<const Segment*>& levels = loops.levels;
  if (levels.size() >= 2) {
    const Segment& innermost = *levels.back();
    const Segment& parent = *levels[levels.size() - 2];
    const bool sharesBody = parent.isSwept || std::get<0>(parent.content).size() > 1;
    if (innermost.repetitions == 1 && !innermost.isSwept && sharesBody) {
      levels.pop_back();
    }
  }
  if (levels.size() >= 3) {
    throwWithLocation(VXAPIException("Nested loops with three or more levels are not supported."));
  }
  const uint64_t perPass = loops.perPass;
  DaqConfig config;
  config["grid/rowrepetition"] = int64_t{0};
  uint64_t rows = perPass;
  int64_t repetitions = 1;
  if (operation == "avg" || operation == "std") {
    if (levels.size() == 2) {
      const Segment& outer = *levels[0];
      const Segment& inner = *levels[1];
      if (inner.isSwept) {
        rows = saturatingMul(inner.repetitions, perPass);
        repetitions = outer.repetitions;
      } else {
        // Each row averages consecutive passes of the inner loop: one measurement per pass at most.
        if (perPass > 1 && inner.repetitions > 1) {
          throwWithLocation(VXAPIException(
              fmt::format("Averaging a loop that measures a line {} times per pass is not supported.", perPass)));
        }
        rows = saturatingMul(outer.repetitions, perPass);
        repetitions = inner.repetitions;
        config["grid/rowrepetition"] = int64_t{1};
      }
    } else if (levels.size() == 1) {
      if (levels[0]->isSwept) {
        rows = saturatingMul(levels[0]->repetitions, perPass);
      } else {
        repetitions = levels[0]->repetitions;
      }
    }
  } else {
    for (const Segment* level : levels) {
      rows = saturatingMul(rows, level->repetitions);
    }
  }
  config["grid/rows"] = gridRows(rows);
  config["grid/repetitions"] = repetitions;
  return config;
}

// The measurement line a group of the acquisition names: a demodulator, or else a PID controller.
std::optional<MeasurementId> acquiredLine(const DaqConfigParams& params) {
  if (params.index < 0 || params.index > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const auto type =
      params.source == "demod" ? timelinelib::ir::MeasurementType::Demod : timelinelib::ir::MeasurementType::Pid;
  return MeasurementId{type, timelinelib::ir::LineIndex(static_cast<uint32_t>(params.index))};
}

}  // namespace

DaqConfig buildDaqConfig(const DaqConfigParams& params) {
  DaqConfig config =
      params.sequence ? buildDaqGridConfig(*params.sequence, params.operation, acquiredLine(params)) : DaqConfig{};
  config["device"] = params.device;
  config["type"] = int64_t{9};
  config["grid/mode"] = std::string("exact");
  config["grid/cols"] = params.burstLength;
  config["holdoff/time"] = 0.0;
  config["triggernode"] = params.source == "demod"
                              ? fmt::format("/{}/demods/{}/sample.TrigIndex", params.device, params.index)
                              : fmt::format("/{}/pids/{}/stream/sample.TrigIndex", params.device, params.index);
  return config;
}

std::vector<std::string> getTriggerSinks(const timelinelib::ir::Sequence& sequence) {
  std::vector<std::string> sinks;
  timelinelib::forEachLeaf(sequence, [&](const timelinelib::ir::SegmentSignalLines& lines) {
    for (const auto& [id, line] : lines.measurements) {
      sinks.push_back(timelinelib::ir::toString(timelinelib::ir::SignalLineId(id)));
    }
  });
  return sinks;
}

}  // namespace oxmira
