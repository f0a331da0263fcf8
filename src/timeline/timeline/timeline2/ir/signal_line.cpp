/*
 * Converts signal-line identifiers to and from text through one constant table that pairs each
 * kind with its name. Parsing splits the text with a pattern, converts the digits and passes both
 * parts to the overload that looks up the name; writing looks up the kind in the same rows.
 * Leading zeros are not kept, so "demod03" comes back as "demod3".
 */
#include "timeline/timeline/timeline2/ir/signal_line.h"

#include <array>
#include <charconv>
#include <fmt/format.h>

#include "errors/exception.h"
#include "utils/regex.h"

namespace oxmira::timelinelib::ir {

namespace {

using LineKind = std::variant<SignalGeneratorType, TriggerOutputType, MeasurementType>;

struct LineKindRow {
  LineKind kind;
  std::string_view name;
};

// A new enumeration value needs a row here, or both directions throw for it.
constexpr std::array<LineKindRow, 5> signalLineTypeTable{{
    {SignalGeneratorType::SigOut, "sigout"},
    {TriggerOutputType::TrigOut, "trigout"},
    {MeasurementType::Scope, "scope"},
    {MeasurementType::Demod, "demod"},
    {MeasurementType::Pid, "pid"},
}};

const boost::regex& lineTextPattern() {
  static const boost::regex pattern("^([a-z]+)(\\d+)$");
  return pattern;
}

}  // namespace

SignalLineId toSignalLineId(std::string_view text) {
  boost::cmatch match;
  if (!boost::regex_match(text.data(), text.data() + text.size(), match, lineTextPattern())) {
    throwWithLocation(VXIOException(fmt::format("Ill-formed signal line: {}.", text)));
  }
  uint32_t index = 0;
  const char* first = match[2].first;
  const char* last = match[2].second;
  // The pattern sets no limit on the digits: "demod4294967295" still fits, "demod4294967296" ends
  // in the error below.
  const auto [end, error] = std::from_chars(first, last, index);
  if (error != std::errc() || end != last) {
    // The text of the conversion library that the index is read with elsewhere.
    throwWithLocation(VXIOException("bad lexical cast: source type value could not be interpreted as target"));
  }
  return toSignalLineId(std::string_view(match[1].first, static_cast<size_t>(match[1].length())), index);
}

SignalLineId toSignalLineId(std::string_view kind, uint32_t index) {
  for (const auto& row : signalLineTypeTable) {
    if (row.name == kind) {
      // Visiting recovers the enumeration's own type, which selects the matching alternative of
      // SignalLineId.
      return std::visit([&](auto type) -> SignalLineId { return std::tuple{type, LineIndex(index)}; }, row.kind);
    }
  }
  throwWithLocation(VXIOException(fmt::format("Unknown signal line: {}.", kind)));
}

std::tuple<std::string_view, uint32_t> toTypeIndex(const SignalLineId& id) {
  return std::visit(
      [](const auto& pair) -> std::tuple<std::string_view, uint32_t> {
        const auto type = std::get<0>(pair);
        for (const auto& row : signalLineTypeTable) {
          // The type must match before the value: SigOut, TrigOut and Scope are all 0.
          if (const auto* rowType = std::get_if<std::decay_t<decltype(type)>>(&row.kind); rowType != nullptr && *rowType == type) {
            return {row.name, std::get<1>(pair).value()};
          }
        }
        throwWithLocation(VXIOException(fmt::format("Unknown signal line: {}.", static_cast<int32_t>(type))));
      },
      id);
}

std::string toString(const SignalLineId& id) {
  const auto [name, index] = toTypeIndex(id);
  return fmt::format("{}{}", name, index);
}

}  // namespace oxmira::timelinelib::ir
