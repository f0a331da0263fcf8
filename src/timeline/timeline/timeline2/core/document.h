#pragma once
// The block-tree document as a tree of values, before folding: blocks that hold sequences, sections that
// hold rows of nested sections or signal lines, and on every line its elements. Containers own their
// elements by value; only the elements' parameter records are shared (a copy of an element shares its
// record), also with the folded tree and the sequence lowered from it.

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "timeline/timeline/timeline2/ir/sequence.h"

namespace oxmira::timelinelib::block_tree {

[[noreturn]] void throwMissingRecord();
// The parameter record of an element; VXIOException when it has none.
template <class Record>
Record& recordOf(const std::shared_ptr<Record>& record) {
  if (!record) [[unlikely]] {
    throwMissingRecord();
  }
  return *record;
}

// One element of kind T (pulse, trigger gate, measurement, command) as it is placed on a line.
template <class T>
struct SectionElement {
  ir::Samples samples;
  std::shared_ptr<typename T::Params> params;

  // The element of the intermediate sequence, sharing the record.
  T toIr() const { return T{samples, params}; }
};

template <template <class...> class Container>
using SignalGeneratorLine =
    std::pair<ir::SignalGeneratorId,
              Container<std::variant<ir::Delay, SectionElement<ir::Command>, SectionElement<ir::Pulse>>>>;
template <template <class...> class Container>
using TriggerOutputLine =
    std::pair<ir::TriggerOutputId,
              Container<std::variant<ir::Delay, SectionElement<ir::Command>, SectionElement<ir::TriggerGate>>>>;
template <template <class...> class Container>
using MeasurementLine =
    std::pair<ir::MeasurementId,
              Container<std::variant<ir::Delay, SectionElement<ir::Command>, SectionElement<ir::Measurement>>>>;
template <template <class...> class Container>
using SignalLine =
    std::variant<SignalGeneratorLine<Container>, TriggerOutputLine<Container>, MeasurementLine<Container>>;
// The lines of a section: a list in a read document, a vector in a folded section.
template <template <class...> class Container>
using SignalLines = Container<SignalLine<Container>>;

// The acquisition of one line over a whole section.
struct SectionMeasurementParams {
  // Samples per second, fitted to the rates the device offers.
  double rate = 0.0;
  friend bool operator==(const SectionMeasurementParams&, const SectionMeasurementParams&) = default;
};
using Measurements = std::map<ir::MeasurementId, SectionMeasurementParams>;
using OutputTriggers = std::vector<ir::TriggerOutputId>;

struct Section {
  struct Params {
    std::string label;
    ir::Samples minDuration;
    Measurements measurements;
    OutputTriggers outputTriggers;
  };
  // Rows play in parallel; the sections of a row one after the other.
  using Rows = std::list<std::list<Section>>;
  using Lines = SignalLines<std::list>;

  Params params;
  std::variant<Rows, Lines> content;
};

// A marker in a block's sequence: where the block's delay sweep waits.
struct SweepDelay {
  struct Params {};
  std::shared_ptr<Params> params;
};
// A marker in a block's sequence: where the block's swept parameter is set.
struct SetSweepParameter {
  struct Params {};
  std::shared_ptr<Params> params;
};

struct BlockNullSweep {};
// The delay at the block's `SweepDelay` grows by `step` per iteration from `start`.
struct BlockDelaySweep {
  ir::VariableDuration duration;
};
// A frequency, gain or phase set at the block's `SetSweepParameter`, with an incremental value; `samples`
// is the device's command duration.
struct BlockCommandSweep {
  ir::Command command;
};
using BlockSweep = std::variant<BlockNullSweep, BlockDelaySweep, BlockCommandSweep>;

struct Block {
  struct Params {
    std::string label;
    uint32_t iterations = 1;
    BlockSweep sweep;
  };
  using Element = std::variant<Block, SweepDelay, SetSweepParameter, Section>;

  Params params;
  std::list<Element> sequence;
};

}  // namespace oxmira::timelinelib::block_tree
