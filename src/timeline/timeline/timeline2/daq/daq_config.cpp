#include "timeline/timeline/timeline2/daq/daq_config.h"

#include <fmt/format.h>

#include <limits>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/tarv/sequence_walk.h"

namespace oxmira {

namespace {

using timelinelib::ir::Segment;

// The grid of the sequence's loops: the segments depth first, a sweep's body of one pass dropped.
DaqConfig buildDaqGridConfig(const timelinelib::ir::Sequence& sequence, const std::string& operation) {
  std::vector<const Segment*> levels;
  timelinelib::forEachSegment(sequence, [&](const Segment& segment) { levels.push_back(&segment); });
  size_t sweeps = 0;
  size_t firstSweep = levels.size();
  for (size_t k = 0; k < levels.size(); ++k) {
    if (levels[k]->isSwept) {
      firstSweep = std::min(firstSweep, k);
      ++sweeps;
    }
  }
  if (sweeps >= 2) {
    throwWithLocation(VXAPIException("Nested sweeps are not supported."));
  }
  if (firstSweep + 2 == levels.size() && levels.back()->repetitions == 1) {
    levels.pop_back();
  }
  if (levels.size() >= 3) {
    throwWithLocation(VXAPIException("Nested loops with three or more levels are not supported."));
  }
  DaqConfig config;
  config["grid/rowrepetition"] = int64_t{0};
  int64_t rows = 1;
  int64_t repetitions = 1;
  if (operation == "avg" || operation == "std") {
    if (levels.size() == 2) {
      const Segment& outer = *levels[0];
      const Segment& inner = *levels[1];
      if (inner.isSwept) {
        rows = inner.repetitions;
        repetitions = outer.repetitions;
      } else {
        rows = outer.repetitions;
        repetitions = inner.repetitions;
        config["grid/rowrepetition"] = int64_t{1};
      }
    } else if (levels.size() == 1) {
      // A sequence of no segment at all records one row once.
      rows = levels[0]->isSwept ? levels[0]->repetitions : 1;
      repetitions = levels[0]->isSwept ? 1 : levels[0]->repetitions;
    }
  } else {
    uint64_t product = 1;
    for (const Segment* level : levels) {
      product *= level->repetitions;
    }
    if (product > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throwWithLocation(VXAPIException(fmt::format("An acquisition grid of {} rows is not supported.", product)));
    }
    rows = static_cast<int64_t>(product);
  }
  config["grid/rows"] = rows;
  config["grid/repetitions"] = repetitions;
  return config;
}

}  // namespace

DaqConfig buildDaqConfig(const DaqConfigParams& params) {
  DaqConfig config = params.sequence ? buildDaqGridConfig(*params.sequence, params.operation) : DaqConfig{};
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
