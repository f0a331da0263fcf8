#pragma once
// Two small vocabularies of the block-tree format: the element types that the "type" key of every JSON
// element names, and the command targets that frequency, gain and phase sweeps name ("osc0", "sigout1",
// "sineGen2").

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "utils/typed_value.h"

namespace oxmira::timelinelib::block_tree {

enum class ElementType : int32_t {
  Block = 0,
  Section = 1,
  SectionRow = 2,
  SignalGeneratorLine = 3,
  TriggerOutputLine = 4,
  MeasurementLine = 5,
  SweepDelay = 6,
  SetSweepParameter = 7,
  Delay = 8,
  Command = 9,
  Pulse = 10,
  TriggerGate = 11,
  Measurement = 12,
};

// Exact, case-sensitive; VXIOException "Unknown element type: {}." for any other text.
ElementType toElementType(std::string_view text);
// VXIOException "Unknown element type: {}." for a value outside the table.
std::string_view toString(ElementType type);

enum class CommandTargetType : int32_t {
  // An oscillator: frequency sweeps.
  Osc = 0,
  // A signal output: gain sweeps.
  SigOut = 1,
  // A sine generator: phase sweeps.
  SineGen = 2,
};
struct CommandTargetIndexTag {};
using CommandTargetIndex = TypedValue<uint32_t, CommandTargetIndexTag>;
using CommandTargetId = std::tuple<CommandTargetType, CommandTargetIndex>;

// The type's text followed by decimal digits; VXIOException "Ill-formed command target: {}." for any
// other text, "Unknown command target: {}." for an unknown type word.
CommandTargetId toCommandTargetId(std::string_view text);
CommandTargetId toCommandTargetId(std::string_view type, uint32_t index);
std::pair<std::string_view, uint32_t> toTypeIndex(const CommandTargetId& id);
std::string toString(const CommandTargetId& id);

}  // namespace oxmira::timelinelib::block_tree
