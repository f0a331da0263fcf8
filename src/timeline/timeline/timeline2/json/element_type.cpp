/*
 * Two lookup tables carry the conversions here: a name's position in its table is the numeric
 * value of its enumerator, so text becomes an enum by linear search and an enum becomes text by
 * indexing. Command targets add a number to the name. Their text form is split by a regular
 * expression and handed to the overload taking a word and an index, while the way back goes
 * through toTypeIndex. Text or values outside the tables end in a VXIOException.
 */
#include "timeline/timeline/timeline2/json/element_type.h"

#include <array>
#include <charconv>
#include <fmt/format.h>

#include "errors/exception.h"
#include "utils/regex.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// The order must follow the enumerators of ElementType, since both directions cast between
// position and value: "delay" stands at position 8 and Delay is 8. An entry inserted in only one
// of the two places shifts every later name.
constexpr std::array<std::string_view, 13> elementTypeNames{
    "block", "section", "sectionRow", "signalGeneratorLine", "triggerOutputLine", "measurementLine", "sweepDelay",
    "setSweepParameter", "delay", "command", "pulse", "triggerGate", "measurement"};

constexpr std::array<std::string_view, 3> commandTargetNames{"osc", "sigout", "sineGen"};

// A word of lower-case letters, in camel case for the words of more than one part ("sineGen"), then digits.
const boost::regex& commandTargetPattern() {
  // The word group admits no digits, so the split is unambiguous: "sineGen2" gives "sineGen" and
  // "2". Being a function-local static, the pattern is compiled once, on the first call.
  static const boost::regex pattern("^([a-z]+(?:[A-Z][a-z]*)*)(\\d+)$");
  return pattern;
}

}  // namespace

ElementType toElementType(std::string_view text) {
  for (size_t i = 0; i < elementTypeNames.size(); ++i) {
    if (elementTypeNames[i] == text) return static_cast<ElementType>(i);
  }
  throwWithLocation(VXIOException(fmt::format("Unknown element type: {}.", text)));
}

std::string_view toString(ElementType type) {
  const auto value = static_cast<int32_t>(type);
  // The enum can hold any int32_t, so the negative case is tested before the cast to size_t.
  if (value < 0 || static_cast<size_t>(value) >= elementTypeNames.size()) {
    throwWithLocation(VXIOException(fmt::format("Unknown element type: {}.", value)));
  }
  return elementTypeNames[static_cast<size_t>(value)];
}

CommandTargetId toCommandTargetId(std::string_view text) {
  boost::cmatch match;
  // The range form is used because a string_view need not end in a null character. The matches
  // point into the caller's text and are used only within this call.
  if (!boost::regex_match(text.data(), text.data() + text.size(), match, commandTargetPattern())) {
    throwWithLocation(VXIOException(fmt::format("Ill-formed command target: {}.", text)));
  }
  uint32_t index = 0;
  const auto [end, error] = std::from_chars(match[2].first, match[2].second, index);
  // The pattern has already ensured that there are only digits, so what remains to fail is the
  // range: 4294967295 passes and 4294967296 throws. Leading zeros are accepted, so "osc007" reads
  // as index 7 and is written back as "osc7".
  if (error != std::errc() || end != match[2].second) {
    throwWithLocation(VXIOException("bad numeric conversion: positive overflow"));
  }
  return toCommandTargetId(std::string_view(match[1].first, static_cast<size_t>(match[1].length())), index);
}

CommandTargetId toCommandTargetId(std::string_view type, uint32_t index) {
  for (size_t i = 0; i < commandTargetNames.size(); ++i) {
    if (commandTargetNames[i] == type) return {static_cast<CommandTargetType>(i), CommandTargetIndex(index)};
  }
  throwWithLocation(VXIOException(fmt::format("Unknown command target: {}.", type)));
}

std::pair<std::string_view, uint32_t> toTypeIndex(const CommandTargetId& id) {
  const auto value = static_cast<int32_t>(std::get<0>(id));
  if (value < 0 || static_cast<size_t>(value) >= commandTargetNames.size()) {
    throwWithLocation(VXIOException(fmt::format("Unknown  command target: {}.", value)));
  }
  return {commandTargetNames[static_cast<size_t>(value)], std::get<1>(id).value()};
}

std::string toString(const CommandTargetId& id) {
  const auto [name, index] = toTypeIndex(id);
  return fmt::format("{}{}", name, index);
}

}  // namespace oxmira::timelinelib::block_tree
