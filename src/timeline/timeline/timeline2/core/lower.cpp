/*
 * Lowers the folded tree to the segments of a sequence and measures how much waveform it plays.
 * transformToIr recurses through lower, which turns blocks into segments and hands the lines of
 * sections to lowerLines. countWaveformSamples instead lays the tree out on a time axis, gathers
 * the begin and end of each pulse and trigger gate as events, and sweeps over them in time order.
 * Both recursions carry a nesting depth and throw beyond the same limit.
 */
#include "timeline/timeline/timeline2/core/lower.h"

#include <algorithm>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// Appends the elements of one line to `target`, except commands, which go to the list that all
// lines of the segment share. Commands thus end up in line order first and in element order within
// a line.
template <class Target, class Elements>
void lowerLine(Target& target, const Elements& elements, std::vector<ir::CommandElement>& commands) {
  for (const auto& element : elements) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ir::Delay>) {
            target.emplace_back(e);
          } else if constexpr (std::is_same_v<E, SectionElement<ir::Command>>) {
            commands.emplace_back(e.toIr());
          } else {
            target.emplace_back(e.toIr());
          }
        },
        element);
  }
}

// If an id occurred on two lines, both would be appended to the same entry, one after the other
// instead of in parallel. checkForIssues reports such ids as errors.
ir::SegmentSignalLines lowerLines(const SignalLines<std::vector>& lines) {
  ir::SegmentSignalLines result;
  for (const auto& line : lines) {
    std::visit(
        [&](const auto& l) {
          using Id = std::decay_t<decltype(l.first)>;
          if constexpr (std::is_same_v<Id, ir::SignalGeneratorId>) {
            lowerLine(result.signalGenerators[l.first], l.second, result.commands);
          } else if constexpr (std::is_same_v<Id, ir::TriggerOutputId>) {
            lowerLine(result.triggerOutputs[l.first], l.second, result.commands);
          } else {
            lowerLine(result.measurements[l.first], l.second, result.commands);
          }
        },
        line);
  }
  return result;
}

ir::Segment lower(const FoldedBlock& block, size_t nesting) {
  if (nesting > kMaxTimelineJsonDepth) {
    throwWithLocation(VXIOException("The folded timeline is nested too deep."));
  }
  ir::Segment segment{block.samples, block.repetitions, false, {}};
  // A lone section becomes the content of the block's own segment, without a child segment around
  // it. A block that plays a 100-sample section 4 times, with no padding, gives one segment of 400
  // samples and 4 repetitions that holds the lines directly.
  if (block.children.size() == 1) {
    if (const auto* section = std::get_if<FoldedSection>(&block.children.front())) {
      segment.content = lowerLines(section->lines);
      return segment;
    }
  }
  std::vector<ir::SegmentChild> children;
  children.reserve(block.children.size());
  for (const auto& child : block.children) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, FoldedBlock>) {
            children.emplace_back(lower(c, nesting + 1));
          } else if constexpr (std::is_same_v<C, SweepDelay>) {
            // The duration comes from the block that directly holds the marker; a sweep on an
            // outer block does not count.
            const auto* sweep = std::get_if<BlockDelaySweep>(&block.sweep);
            if (sweep == nullptr) {
              throwWithLocation(VXIOException("Unexpected delay-sweep in a block without delay-sweep parameters."));
            }
            children.emplace_back(sweep->duration);
            segment.isSwept = true;
          } else if constexpr (std::is_same_v<C, SetSweepParameter>) {
            const auto* sweep = std::get_if<BlockCommandSweep>(&block.sweep);
            if (sweep == nullptr) {
              throwWithLocation(
                  VXIOException("Unexpected set-sweep-parameter in a block without command-sweep parameters."));
            }
            // The command gets a segment of its own, played once and as long as the command, so
            // that it keeps its place among the children.
            ir::SegmentSignalLines lines;
            lines.commands.emplace_back(sweep->command);
            children.emplace_back(ir::Segment{sweep->command.samples, 1, false, std::move(lines)});
            segment.isSwept = true;
          } else {
            children.emplace_back(ir::Segment{c.samples, 1, false, lowerLines(c.lines)});
          }
        },
        child);
  }
  segment.content = std::move(children);
  return segment;
}

enum class EventKind { Begin = 0, End = 1 };
struct TimedEvent {
  EventKind kind;
  ir::Samples time;
};

// Adds a begin and an end for each element of type `Played`. Other elements, such as delays, only
// move the time forward.
template <class Played, class Elements>
void addLineBoundaries(std::vector<TimedEvent>& events, uint64_t offset, const Elements& elements) {
  uint64_t time = offset;
  for (const auto& element : elements) {
    const uint64_t samples = std::visit([](const auto& e) { return e.samples.value(); }, element);
    if (std::holds_alternative<Played>(element)) {
      events.push_back({EventKind::Begin, ir::Samples(time)});
      events.push_back({EventKind::End, ir::Samples(checkedAdd(time, samples))});
    }
    time = checkedAdd(time, samples);
  }
}

void addBoundaries(std::vector<TimedEvent>& events, uint64_t offset, const FoldedBlock& block, size_t nesting) {
  if (nesting > kMaxTimelineJsonDepth) {
    throwWithLocation(VXIOException("The folded timeline is nested too deep."));
  }
  uint64_t time = offset;
  for (const auto& child : block.children) {
    if (const auto* nested = std::get_if<FoldedBlock>(&child)) {
      // The content is visited once, whatever the repetitions, while the time moves on by the full
      // length. A 100-sample pulse in a block of 3 repetitions and 300 samples counts 100, and the
      // next child starts 300 later.
      addBoundaries(events, time, *nested, nesting + 1);
      time = checkedAdd(time, nested->samples.value());
    } else if (const auto* section = std::get_if<FoldedSection>(&child)) {
      // Measurement lines match neither case and add no waveform.
      for (const auto& line : section->lines) {
        if (const auto* generator = std::get_if<SignalGeneratorLine<std::vector>>(&line)) {
          addLineBoundaries<SectionElement<ir::Pulse>>(events, time, generator->second);
        } else if (const auto* trigger = std::get_if<TriggerOutputLine<std::vector>>(&line)) {
          addLineBoundaries<SectionElement<ir::TriggerGate>>(events, time, trigger->second);
        }
      }
      time = checkedAdd(time, section->samples.value());
    }
  }
}

}  // namespace

// The whole tree becomes a single top-level segment, with nesting counted from 0 at the root.
ir::Sequence transformToIr(const FoldedBlock& block) {
  ir::Sequence sequence;
  sequence.segments.emplace_back(lower(block, 0));
  return sequence;
}

ir::Samples countWaveformSamples(const FoldedBlock& block) {
  std::vector<TimedEvent> events;
  addBoundaries(events, 0, block, 0);
  // The sort must be stable: a zero-length pulse has its begin and end at the same time, and if
  // the end came first, the unsigned `depth` would wrap below zero.
  std::stable_sort(events.begin(), events.end(),
                   [](const TimedEvent& a, const TimedEvent& b) { return a.time < b.time; });
  uint64_t depth = 0;
  uint64_t start = 0;
  uint64_t total = 0;
  for (const auto& event : events) {
    if (event.kind == EventKind::Begin) {
      // Time is counted only from the first open element to the last one closed, so overlaps
      // across lines count once: pulses over 0 to 100 and 50 to 150 give 150, not 200. Elements
      // that merely touch give the same total whether or not `depth` drops to zero between them.
      if (depth++ == 0) start = event.time.value();
    } else if (--depth == 0) {
      total += event.time.value() - start;
    }
  }
  return ir::Samples(total);
}

}  // namespace oxmira::timelinelib::block_tree
