#pragma once
// Numbers as the modules show them: floating comparisons, SI prefixes and unit rendering
// (non-ASCII characters as HTML numeric character references such as "&#956;"), fixed-width
// number texts, column writers for (x, y) series, unit relabelling and entity conversions.

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <locale>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oxmira {

// The quiet NaN that stands for "no value" in node data and statistics.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (prefix text, factor): value * factor is the number shown before the prefixed unit.
using PrefixChoice = std::pair<std::string, double>;
// (exponent text such as "e-3", factor of the prefix).
using ExponentChoice = std::pair<std::string, double>;
// (number text, prefix text).
using FormattedNumber = std::pair<std::string, std::string>;

bool floatEqual(float a, float b) noexcept;
bool floatEqual(double a, double b) noexcept;
// Relative difference of at most one machine epsilon (NaN equals nothing, infinities only
// themselves, values below the smallest normal count as that normal).
bool almostEqual(double a, double b) noexcept;

// A unit "has a power" when it holds "&#178;", "&#179;" or '^'; its prefixes are then powers of ten.
bool unitHasPower(const std::string& unit);
PrefixChoice calculatePrefix(double value, const std::string& unit);
ExponentChoice prefix2value(std::string_view prefix);
std::string renderPrefixUnit(std::string_view prefix, const std::string& unit, bool standalone);

// 14-column number text; precision is 12 for the unit "Hz".
FormattedNumber formatDouble(double value, bool prefixed, const std::string& unit, int32_t precision);
std::string formatDouble(double value);
std::string formatDouble(double value, const std::string& unit);

using Point = std::pair<double, double>;
// Writes Boost.Format of `format` fed with x then y, for each point.
void double2String(const std::vector<Point>& points, std::ostream& out, const std::string& format,
                   const std::locale& locale);
// Writes several series side by side; the longest gives the rows and the x values.
void double2String(const std::vector<std::vector<Point>>& series, std::ostream& out,
                   const std::string& xFormat, const std::string& yFormat, const std::string& separator,
                   const std::string& lineEnd, const std::locale& locale);

// Replaces "(oldUnit)" in a label by "(newUnit)" (or appends it), dropping trailing "[n]" suffixes.
std::string replaceUnit(const std::string& label, const std::string& oldUnit, const std::string& newUnit);
std::string toSuperscript(const std::string& text);
std::string toSubscript(const std::string& text);
std::string toSubscript(int64_t number);
// Named entities to numeric references ("&Omega;" -> "&#937;", ...).
std::string entityNameToNumber(std::string text);
// Numeric references to plain ASCII ("&#956;" -> "u", "&#8486;" -> "Ohm", ...).
std::string entityNumberToTxt(std::string text);

}  // namespace oxmira
