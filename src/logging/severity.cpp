/*
 * Converts severities to and from text, with severityToNameMap as the one list of names. Printing
 * and forEachSeverity index that array, while parsing by name uses nameToSeverityMap, which is
 * built from it. Text input passes through toSeverityFromString, which picks the numeral or the
 * name parser; the stream operator and FromStringConverter differ only in how they report its
 * failures.
 */
#include "logging/severity.h"

#include <istream>
#include <ostream>
#include <stdexcept>

#include <boost/throw_exception.hpp>

namespace oxmira::logging {

const std::string_view severityToNameMap[kSeverityCount] = {"trace",   "debug", "info", "status",
                                                            "warning", "error", "fatal"};

// Must stay below severityToNameMap, because its initialiser reads that array.
const std::unordered_map<std::string, Severity> nameToSeverityMap = [] {
  std::unordered_map<std::string, Severity> map;
  for (int value = 0; value < kSeverityCount; ++value) {
    map.emplace(std::string(severityToNameMap[value]), static_cast<Severity>(value));
  }
  return map;
}();

namespace {

std::string_view nameOf(Severity severity) {
  // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295, which is not
  // below 7.
  const auto value = static_cast<std::uint32_t>(severity);
  return value < kSeverityCount ? severityToNameMap[value] : std::string_view{};
}

}  // namespace

std::string toString(Severity severity) {
  return std::string(nameOf(severity));
}

std::ostream& operator<<(std::ostream& out, Severity severity) {
  return out << nameOf(severity);
}

std::istream& operator>>(std::istream& in, Severity& severity) {
  std::string word;
  if (!(in >> word)) {
    return in;
  }
  try {
    severity = toSeverityFromString(word);
  } catch (...) {
    in.setstate(std::ios_base::failbit);
  }
  return in;
}

void forEachSeverity(const std::function<void(Severity, std::string_view)>& function) {
  for (int value = 0; value < kSeverityCount; ++value) {
    function(static_cast<Severity>(value), severityToNameMap[value]);
  }
}

Severity toSeverityFromNumeral(std::string_view text) {
  const int value = std::stoi(std::string(text));
  if (!isValidLogSeverity(value)) {
    BOOST_THROW_EXCEPTION(std::out_of_range("Severity number is out of the valid range."));
  }
  return static_cast<Severity>(value);
}

Severity toSeverityFromName(std::string_view text) {
  const auto found = nameToSeverityMap.find(std::string(text));
  if (found == nameToSeverityMap.end()) {
    BOOST_THROW_EXCEPTION(std::out_of_range("Unknown severity name."));
  }
  return found->second;
}

Severity toSeverityFromString(std::string_view text) {
  // The length alone decides: "3" gives status, while "33" is looked up as a name and throws.
  return text.size() == 1 ? toSeverityFromNumeral(text) : toSeverityFromName(text);
}

}  // namespace oxmira::logging

namespace oxmira {

bool isValidLogSeverity(int value) {
  return value >= 0 && value < logging::kSeverityCount;
}

std::optional<logging::Severity> FromStringConverter<logging::Severity>::fromString(std::string_view text) {
  try {
    return logging::toSeverityFromString(text);
  } catch (const std::out_of_range&) {
    // BOOST_THROW_EXCEPTION may throw a type derived from std::out_of_range, which this handler
    // also matches.
    return std::nullopt;
  }
}

}  // namespace oxmira
