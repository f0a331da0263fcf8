#include "timeline/timeline/timeline2/daq/get_device_config.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "errors/exception.h"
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
                  const char* folder, uint32_t trigger) {
  for (const auto& [index, entry] : units) {
    const std::string unit = fmt::format(fmt::runtime(folder), index);
    nodes.emplace_back(unit + "/trigger/triggeracq", int64_t{1});
    nodes.emplace_back(unit + "/trigger/source", int64_t{trigger});
    nodes.emplace_back(unit + "/burstlen", entry.numSamples);
    nodes.emplace_back(unit + "/rate", entry.rate);
    nodes.emplace_back(unit + "/enable", int64_t{1});
  }
}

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
    return std::move(timesByLine_);
  }

 private:
  // Returns where the segment ends.
  uint64_t walkSegment(const ir::Segment& segment, uint64_t start, size_t depth) {
    checkSegmentNesting(depth);
    const uint32_t repetitions = segment.repetitions;
    if (repetitions == 0) {
      return start;
    }
    const uint64_t length = segment.samples.value();
    if (const auto* lines = std::get_if<ir::SegmentSignalLines>(&segment.content)) {
      for (uint32_t repetition = 0; repetition < repetitions; ++repetition) {
        recordLines(*lines, checkedAdd(start, checkedMul(repetition, length / repetitions)));
      }
    } else {
      const auto& children = std::get<0>(segment.content);
      const uint64_t padding = paddingPerRepetition(children, length, repetitions);
      uint64_t position = start;
      for (uint32_t repetition = 0; repetition < repetitions; ++repetition) {
        for (const auto& child : children) {
          if (const auto* nested = std::get_if<ir::Segment>(&child)) {
            position = walkSegment(*nested, position, depth + 1);
          } else {
            const auto& duration = std::get<ir::VariableDuration>(child);
            (void)variableDurationSamples(duration, 1);
            position = checkedAdd(position, checkedAdd(duration.params->start.value(),
                                                       checkedMul(repetition, duration.params->step.value())));
          }
        }
        position = checkedAdd(position, padding);
      }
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
      auto& times = timesByLine_[ir::toString(ir::SignalLineId(id))];
      uint64_t position = start;
      for (const auto& element : line) {
        std::visit(
            [&](const auto& item) {
              if constexpr (std::is_same_v<std::decay_t<decltype(item)>, ir::Measurement>) {
                times.push_back(toSeconds(ir::Samples(position), timing_));
              }
              position = checkedAdd(position, item.samples.value());
            },
            element);
      }
    }
  }

  const TimingInterface& timing_;
  MeasurementTiming timesByLine_;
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

std::vector<NodeSetting> getDeviceNodes(const DeviceConfig& config, uint32_t awgIndex) {
  const uint32_t trigger = 16 + awgIndex;
  std::vector<NodeSetting> nodes;
  for (const auto& [index, entry] : config.scopes) {
    const std::string scope = fmt::format("/scopes/{}", index);
    nodes.emplace_back(scope + "/trigger/enable", int64_t{1});
    nodes.emplace_back(scope + "/trigger/channel", int64_t{trigger});
    nodes.emplace_back(scope + "/length", entry.numSamples);
    nodes.emplace_back(scope + "/rate", entry.rate);
    nodes.emplace_back(scope + "/single", int64_t{0});
    nodes.emplace_back(scope + "/enable", int64_t{1});
  }
  addUnitNodes(nodes, config.demods, "/demods/{}", trigger);
  addUnitNodes(nodes, config.pids, "/pids/{}/stream", trigger);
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
