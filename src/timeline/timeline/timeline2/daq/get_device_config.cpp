#include "timeline/timeline/timeline2/daq/get_device_config.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/tarv/sequence_walk.h"

namespace oxmira::timelinelib::daq {

namespace {

using block_tree::checkedAdd;
using block_tree::checkedMul;

const ir::Measurement::Params& measurementParams(const ir::Measurement& measurement) {
  if (!measurement.params) {
    throwWithLocation(VXIOException("A measurement of the sequence has no parameters."));
  }
  return *measurement.params;
}

std::map<uint32_t, DeviceConfig::Entry>& unitsOf(DeviceConfig& config, ir::MeasurementType type) {
  switch (type) {
    case ir::MeasurementType::Scope:
      return config.scopes;
    case ir::MeasurementType::Demod:
      return config.demods;
    case ir::MeasurementType::Pid:
      return config.pids;
  }
  throwWithLocation(VXIOException("Unknown measurement type."));
}

// The samples of a window of `samples` AWG samples at `rate`, halves away from zero.
int64_t windowSamples(ir::Samples samples, double rate, const TimingInterface& timing) {
  const double count = std::round(toSeconds(samples, timing) * rate);
  if (!(count >= 0 && count < 9.2e18)) {
    throwWithLocation(VXIOException(
        fmt::format("A measurement of {} samples at {} samples per second has no window length.", samples, rate)));
  }
  return static_cast<int64_t>(count);
}

void addUnitNodes(std::vector<NodeSetting>& nodes, const std::map<uint32_t, DeviceConfig::Entry>& units,
                  ir::MeasurementType type, uint32_t trigger) {
  for (const auto& [index, entry] : units) {
    const std::string unit = "/" + fmt::format(fmt::runtime(unitFolder(type)), index);
    nodes.emplace_back(unit + "/trigger/triggeracq", int64_t{1});
    nodes.emplace_back(unit + "/trigger/source", int64_t{trigger});
    nodes.emplace_back(unit + "/burstlen", entry.numSamples);
    nodes.emplace_back(unit + "/rate", entry.rate);
    nodes.emplace_back(unit + "/enable", int64_t{1});
  }
}

// The start times of the measurements, in the order played. The first repetition of a segment is walked; each
// further one plays the same measurements, later by the segment's period and by the growth of the variable
// durations played before them, so its starts are those of the first moved on, not walked again. A list takes
// at most kMaxListedMeasurementStarts starts of a line (and kMaxListedMeasurementStartsInAll beyond each line's
// first); a repetition whose starts are no longer taken ends the segment's walk. So a sequence of any
// repetition count is timed in proportion to its elements and the starts listed.
class TimingWalk {
 public:
  explicit TimingWalk(const TimingInterface& timing) : timing_(timing) {}

  MeasurementTiming run(const ir::Sequence& sequence) {
    uint64_t position = 0;
    for (const auto& element : sequence.segments) {
      if (const auto* segment = std::get_if<ir::Segment>(&element)) {
        position = walkSegment(*segment, position, 1);
      } else {
        position = checkedAdd(position, variableDurationSamples(std::get<ir::VariableDuration>(element), 1));
      }
    }
    return listed();
  }

 private:
  struct Line {
    std::string name;
    size_t starts = 0;
    bool cut = false;
  };
  struct Start {
    size_t line;
    uint64_t position;
    // How far the start moves on per further repetition of the segment being walked, beyond its period: the
    // growth of the variable durations played before it in that repetition.
    uint64_t growthBefore = 0;
  };

  // Returns where the segment ends.
  uint64_t walkSegment(const ir::Segment& segment, uint64_t start, size_t depth) {
    checkSegmentNesting(depth);
    const uint32_t repetitions = segment.repetitions;
    if (repetitions == 0) {
      return start;
    }
    const uint64_t length = segment.samples.value();
    const size_t first = starts_.size();
    // One repetition after the other starts `period` later, plus `growth` more for each repetition before.
    uint64_t period = 0;
    uint64_t growth = 0;
    if (const auto* lines = std::get_if<ir::SegmentSignalLines>(&segment.content)) {
      recordLines(*lines, start);
      period = length / repetitions;
    } else {
      const auto& children = std::get<0>(segment.content);
      uint64_t position = start;
      for (const auto& child : children) {
        const size_t before = starts_.size();
        if (const auto* nested = std::get_if<ir::Segment>(&child)) {
          const uint64_t end = walkSegment(*nested, position, depth + 1);
          period = checkedAdd(period, end - position);
          position = end;
        } else {
          const auto& duration = std::get<ir::VariableDuration>(child);
          (void)variableDurationSamples(duration, 1);
          position = checkedAdd(position, duration.params->start.value());
          period = checkedAdd(period, duration.params->start.value());
          growth = checkedAdd(growth, duration.params->step.value());
        }
        for (size_t k = before; k < starts_.size(); ++k) starts_[k].growthBefore = growth;
      }
      period = checkedAdd(period, paddingPerRepetition(children, length, repetitions));
    }
    std::vector<Start> repeated(starts_.begin() + static_cast<std::ptrdiff_t>(first), starts_.end());
    for (uint64_t repetition = 1; repetition < repetitions && !repeated.empty(); ++repetition) {
      // repetition × (repetition - 1) / 2 pairs of earlier repetitions, halved first.
      const uint64_t pairs =
          repetition % 2 == 0 ? repetition / 2 * (repetition - 1) : (repetition - 1) / 2 * repetition;
      const uint64_t shift = checkedAdd(checkedMul(repetition, period), checkedMul(pairs, growth));
      std::erase_if(repeated, [&](const Start& item) {
        return !record(item.line, checkedAdd(checkedAdd(item.position, shift), checkedMul(repetition, item.growthBefore)));
      });
    }
    return checkedAdd(start, length);
  }

  // The silence the program plays after each repetition of nested content that does not fill the segment.
  static uint64_t paddingPerRepetition(const std::vector<std::variant<ir::Segment, ir::VariableDuration>>& children,
                                       uint64_t length, uint32_t repetitions) {
    uint64_t content = 0;
    for (const auto& child : children) {
      if (const auto* nested = std::get_if<ir::Segment>(&child)) {
        content = checkedAdd(content, nested->repetitions == 0 ? 0 : checkedMul(repetitions, nested->samples.value()));
      } else {
        content = checkedAdd(content, variableDurationSamples(std::get<ir::VariableDuration>(child), repetitions));
      }
    }
    return length > content ? (length - content) / repetitions : 0;
  }

  void recordLines(const ir::SegmentSignalLines& lines, uint64_t start) {
    for (const auto& [id, line] : lines.measurements) {
      const size_t slot = lineOf(id);
      uint64_t position = start;
      for (const auto& element : line) {
        std::visit(
            [&](const auto& item) {
              if constexpr (std::is_same_v<std::decay_t<decltype(item)>, ir::Measurement>) {
                (void)record(slot, position);
              }
              position = checkedAdd(position, item.samples.value());
            },
            element);
      }
    }
  }

  size_t lineOf(const ir::MeasurementId& id) {
    const auto [found, added] = slots_.try_emplace(id, lines_.size());
    if (added) lines_.push_back({ir::toString(ir::SignalLineId(id))});
    return found->second;
  }

  // Lists a start of the line; false once the list takes no more of the line's.
  bool record(size_t slot, uint64_t position) {
    Line& line = lines_[slot];
    if (line.starts > 0) {
      if (line.starts >= kMaxListedMeasurementStarts) {
        line.cut = true;
        return false;
      }
      if (beyondFirst_ >= kMaxListedMeasurementStartsInAll) {
        allCut_ = true;
        return false;
      }
      ++beyondFirst_;
    }
    ++line.starts;
    starts_.push_back({slot, position});
    return true;
  }

  MeasurementTiming listed() const {
    MeasurementTiming timing;
    std::vector<std::vector<double>*> lists;
    lists.reserve(lines_.size());
    for (const Line& line : lines_) {
      auto& times = timing[line.name];
      times.reserve(line.starts);
      lists.push_back(&times);
      if (line.cut) {
        logging::detail::LogRecord(logging::Severity::warning)
            << "The measurement timing of " << line.name << " lists its first " << kMaxListedMeasurementStarts
            << " starts, the rows of one acquisition grid; later measurements of the line are left out.";
      }
    }
    if (allCut_) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "The measurement timing lists at most " << kMaxListedMeasurementStartsInAll
          << " starts beyond the first of each line; later measurements are left out.";
    }
    for (const Start& start : starts_) lists[start.line]->push_back(toSeconds(ir::Samples(start.position), timing_));
    return timing;
  }

  const TimingInterface& timing_;
  std::vector<Line> lines_;
  std::map<ir::MeasurementId, size_t> slots_;
  // Every start listed, in the order played.
  std::vector<Start> starts_;
  size_t beyondFirst_ = 0;
  bool allCut_ = false;
};

}  // namespace

DeviceConfig getDeviceConfig(const ir::Sequence& sequence, const TimingInterface& timing) {
  DeviceConfig config;
  forEachLeaf(sequence, [&](const ir::SegmentSignalLines& lines) {
    for (const auto& [id, line] : lines.measurements) {
      const auto& [type, index] = id;
      auto& units = unitsOf(config, type);
      for (const auto& element : line) {
        if (const auto* measurement = std::get_if<ir::Measurement>(&element)) {
          const double rate = measurementParams(*measurement).rate;
          if (!units.contains(index.value())) {
            units.emplace(index.value(), DeviceConfig::Entry{rate, windowSamples(measurement->samples, rate, timing)});
          }
        }
      }
    }
  });
  return config;
}

const char* unitFolder(ir::MeasurementType type) {
  switch (type) {
    case ir::MeasurementType::Scope:
      return "scopes/{}";
    case ir::MeasurementType::Demod:
      return "demods/{}";
    case ir::MeasurementType::Pid:
      return "pids/{}/stream";
  }
  throwWithLocation(VXIOException("Unknown measurement type."));
}

std::vector<NodeSetting> getDeviceNodes(const DeviceConfig& config, uint32_t awgIndex) {
  const uint32_t trigger = 16 + awgIndex;
  std::vector<NodeSetting> nodes;
  for (const auto& [index, entry] : config.scopes) {
    const std::string scope = "/" + fmt::format(fmt::runtime(unitFolder(ir::MeasurementType::Scope)), index);
    nodes.emplace_back(scope + "/trigger/enable", int64_t{1});
    nodes.emplace_back(scope + "/trigger/channel", int64_t{trigger});
    nodes.emplace_back(scope + "/length", entry.numSamples);
    nodes.emplace_back(scope + "/rate", entry.rate);
    nodes.emplace_back(scope + "/single", int64_t{0});
    nodes.emplace_back(scope + "/enable", int64_t{1});
  }
  addUnitNodes(nodes, config.demods, ir::MeasurementType::Demod, trigger);
  addUnitNodes(nodes, config.pids, ir::MeasurementType::Pid, trigger);
  const bool gridUnits = !config.demods.empty() || !config.pids.empty();
  nodes.emplace_back(fmt::format("/raw/awgs/{}/gridsource", awgIndex), int64_t{gridUnits ? 1 : 0});
  if (gridUnits) {
    double lowest = std::numeric_limits<double>::infinity();
    for (const auto* units : {&config.demods, &config.pids}) {
      for (const auto& [index, entry] : *units) {
        lowest = entry.rate < lowest ? entry.rate : lowest;
      }
    }
    nodes.emplace_back(fmt::format("/raw/awgs/{}/demodgridrate", awgIndex), lowest);
  }
  return nodes;
}

MeasurementTiming extractMeasurementTiming(const ir::Sequence& sequence, const TimingInterface& timing) {
  return TimingWalk(timing).run(sequence);
}

}  // namespace oxmira::timelinelib::daq
