#pragma once
// Log severities: the seven levels of a log record, their names and their parsing from text.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <unordered_map>

#include "utils/from_string.h"

namespace oxmira::logging {

// Severity of a log record; a larger value is more severe. Sinks admit records whose severity is at
// least their level.
enum class Severity : std::int32_t {
  trace = 0,
  debug = 1,
  info = 2,
  status = 3,
  warning = 4,
  error = 5,
  fatal = 6,
};

inline constexpr int kSeverityCount = 7;

// Names of the severities indexed by value ("trace" to "fatal").
extern const std::string_view severityToNameMap[kSeverityCount];
// Exact, case-sensitive map from each name to its severity.
extern const std::unordered_map<std::string, Severity> nameToSeverityMap;

// The severity's name; empty for a value outside 0 to 6.
std::string toString(Severity severity);
// Writes the name (nothing for a value outside 0 to 6).
std::ostream& operator<<(std::ostream& out, Severity severity);
// Reads one blank-delimited word with toSeverityFromString; any failure sets the fail state and
// leaves `severity` unchanged.
std::istream& operator>>(std::istream& in, Severity& severity);

// Calls `function` once per severity, trace to fatal, with the severity and its name.
void forEachSeverity(const std::function<void(Severity, std::string_view)>& function);

// A single character is a numeral 0 to 6; longer texts are names. Throws std::out_of_range with
// "Severity number is out of the valid range." or "Unknown severity name."; a single non-digit
// character throws the integer conversion's std::invalid_argument.
Severity toSeverityFromString(std::string_view text);
Severity toSeverityFromNumeral(std::string_view text);
Severity toSeverityFromName(std::string_view text);

}  // namespace oxmira::logging

namespace oxmira {

// True for the values of the seven severities (0 to 6).
bool isValidLogSeverity(int value);

// The severity of a numeral or name; empty for an unknown name or a number out of range. A single
// non-digit character passes the integer conversion's std::invalid_argument to the caller.
template <>
struct FromStringConverter<logging::Severity> {
  static std::optional<logging::Severity> fromString(std::string_view text);
};

}  // namespace oxmira
