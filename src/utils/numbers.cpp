#include "utils/numbers.h"

#include <fmt/format.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/format.hpp>
#include <cmath>
#include <limits>
#include <ostream>

#include "utils/regex.h"

namespace oxmira {
namespace {

struct PrefixRow {
  int lowest;  // smallest exponent of the row
  const char* prefix;
  const char* powerPrefix;
  double factor;
};

// Rows from the largest exponent down; exponents 15 to 20 all use P.
constexpr PrefixRow kPrefixRows[] = {
    {24, "Y", "e24", 1e-24},  {21, "Z", "e21", 1e-21},    {15, "P", "e15", 1e-15},  {12, "T", "e12", 1e-12},
    {9, "G", "e9", 1e-9},     {6, "M", "e6", 1e-6},       {3, "k", "e3", 1e-3},     {0, "", "", 1.0},
    {-2, "m", "e-3", 1e3},    {-5, "&#956;", "e-6", 1e6}, {-8, "n", "e-9", 1e9},    {-11, "p", "e-12", 1e12},
    {-14, "f", "e-15", 1e15}, {-17, "a", "e-18", 1e18},   {-20, "z", "e-21", 1e21}, {-23, "y", "e-24", 1e24},
};

struct PrefixValue {
  std::string_view prefix;
  const char* exponent;
  double factor;
};

constexpr PrefixValue kPrefixValues[] = {
    {"G", "e9", 1e9},     {"M", "e6", 1e6},        {"k", "e3", 1e3},     {"m", "e-3", 1e-3},
    {"u", "e-6", 1e-6},   {"&#956;", "e-6", 1e-6}, {"n", "e-9", 1e-9},   {"p", "e-12", 1e-12},
    {"f", "e-15", 1e-15}, {"a", "e-18", 1e-18},    {"z", "e-21", 1e-21},
};

constexpr const char* kThinSpace = "&#8201;";
constexpr int kNumberWidth = 14;

int exponentDigits(double magnitude) {
  if (magnitude >= 1) {
    if (magnitude < 1e10) return 9;
    if (magnitude < 1e100) return 8;
    return 7;
  }
  if (magnitude < 1e-99) return 6;
  if (magnitude < 1e-9) return 7;
  return 8;
}

// "e+0N" -> "eN", "e+NN" -> "eNN", "e-0N" -> "e-N".
void shortenExponent(std::string& text) {
  const auto e = text.rfind('e');
  if (e == std::string::npos) return;
  if (text.compare(e + 1, 2, "+0") == 0) {
    text.erase(e + 1, 2);
  } else if (text.compare(e + 1, 1, "+") == 0) {
    text.erase(e + 1, 1);
  } else if (text.compare(e + 1, 2, "-0") == 0) {
    text.erase(e + 2, 1);
  }
}

std::string regexLiteral(const std::string& text) {
  static const boost::regex special(R"([.^$|()\[\]{}*+?\\])");
  return boost::regex_replace(text, special, R"(\\$&)", boost::format_perl);
}

std::string removeIndexSuffixes(const std::string& text) {
  static const boost::regex suffixes(R"((.*?)(?: *\[[0-9]+\])+$)", boost::regex::perl);
  return boost::regex_replace(text, suffixes, "$1", boost::match_single_line | boost::format_first_only);
}

// Each character replaced by its mapping; characters without one are dropped.
template <class Mapping>
std::string mapCharacters(const std::string& text, Mapping mapping) {
  std::string result;
  for (char c : text) result += mapping(c);
  return result;
}

}  // namespace

bool floatEqual(float a, float b) noexcept {
  return a == b;
}
bool floatEqual(double a, double b) noexcept {
  return a == b;
}

bool almostEqual(double a, double b) noexcept {
  if (std::isnan(a) || std::isnan(b)) return false;
  if (std::isinf(a) || std::isinf(b)) return a == b;
  if (a != 0 && b != 0 && std::signbit(a) != std::signbit(b)) return false;
  constexpr double kMinNormal = std::numeric_limits<double>::min();
  const double x = std::max(std::abs(a), kMinNormal);
  const double y = std::max(std::abs(b), kMinNormal);
  const double r = std::max(std::abs(x - y) / x, std::abs(x - y) / y);
  if (r > 3.991680619069439e292) return false;
  return r * std::ldexp(1.0, 52) <= 1.0;
}

bool unitHasPower(const std::string& unit) {
  static const boost::regex power(R"((&#178;|&#179;|\^))", boost::regex::perl);
  return boost::regex_search(unit, power);
}

PrefixChoice calculatePrefix(double value, const std::string& unit) {
  if (std::fpclassify(value) != FP_NORMAL) return {"", 1.0};
  const double magnitude = std::abs(value);
  const int e = static_cast<int>(std::trunc(std::log10(magnitude)));
  if (e <= -24) return {"", 1.0};
  const bool power = unitHasPower(unit);
  for (const auto& row : kPrefixRows) {
    // The row of exponent 0 serves values of at least 1 only; below 1 it is the milli row.
    if (row.lowest == 0 && magnitude < 1) continue;
    if (e >= row.lowest) return {power ? row.powerPrefix : row.prefix, row.factor};
  }
  return {"", 1.0};
}

ExponentChoice prefix2value(std::string_view prefix) {
  for (const auto& entry : kPrefixValues)
    if (entry.prefix == prefix) return {entry.exponent, entry.factor};
  return {"", 1.0};
}

std::string renderPrefixUnit(std::string_view prefix, const std::string& unit, bool standalone) {
  const std::string p(prefix);
  if (unit.empty() && !prefix.empty()) {
    const auto exponent = prefix2value(prefix).first;
    if (exponent.empty()) return {};
    return (standalone ? std::string("&#215;&#8201;1") : std::string("&#8201;&#215;&#8201;1")) + exponent;
  }
  if (unitHasPower(unit)) {
    if (!prefix.empty()) return standalone ? "1" + p + kThinSpace + unit : p + kThinSpace + unit;
    return standalone ? unit : kThinSpace + unit;
  }
  if (!standalone && !unit.empty()) return kThinSpace + p + unit;
  return p + unit;
}

FormattedNumber formatDouble(double value, bool prefixed, const std::string& unit, int32_t precision) {
  if (unit == "Hz") precision = 12;
  precision = std::max(precision, 0);
  if (std::isnan(value)) return {fmt::format("{:>{}s}", "NaN", kNumberWidth), ""};
  if (prefixed) {
    const auto [prefix, factor] = calculatePrefix(value, unit);
    return {fmt::format("{: {}.{}f}", value * factor, kNumberWidth, precision), prefix};
  }
  const double magnitude = std::abs(value);
  if (magnitude == 0 || (magnitude >= 1e-8 && magnitude < 1e11)) {
    return {fmt::format("{: {}.{}f}", value, kNumberWidth, precision), ""};
  }
  std::string text = fmt::format("{: {}.{}e}", value, kNumberWidth, exponentDigits(magnitude));
  shortenExponent(text);
  return {text, ""};
}

std::string formatDouble(double value) {
  return formatDouble(value, false, "", 9).first;
}

std::string formatDouble(double value, const std::string& unit) {
  return formatDouble(value, false, unit, 9).first;
}

void double2String(const std::vector<Point>& points, std::ostream& out, const std::string& format,
                   const std::locale& locale) {
  for (const auto& [x, y] : points) out << (boost::format(format, locale) % x % y);
}

void double2String(const std::vector<std::vector<Point>>& series, std::ostream& out,
                   const std::string& xFormat, const std::string& yFormat, const std::string& separator,
                   const std::string& lineEnd, const std::locale& locale) {
  if (series.empty()) return;
  if (series.size() == 1) {
    double2String(series.front(), out, xFormat + separator + yFormat + lineEnd, locale);
    return;
  }
  const auto longest = std::max_element(series.begin(), series.end(),
                                        [](const auto& a, const auto& b) { return a.size() < b.size(); });
  for (size_t i = 0; i < longest->size(); ++i) {
    out << (boost::format(xFormat, locale) % (*longest)[i].first);
    for (const auto& s : series) {
      if (i < s.size()) {
        out << (boost::format(separator + yFormat, locale) % s[i].second);
      } else {
        out << separator;
      }
    }
    out << lineEnd;
  }
}

std::string replaceUnit(const std::string& label, const std::string& oldUnit, const std::string& newUnit) {
  const boost::regex withUnit("(.*?) *\\(" + regexLiteral(oldUnit) + "\\)(.*)", boost::regex::perl);
  boost::smatch match;
  if (boost::regex_match(label, match, withUnit)) {
    return removeIndexSuffixes(match[1].str() + " (" + newUnit + ")" + match[2].str());
  }
  return removeIndexSuffixes(label) + " (" + newUnit + ")";
}

std::string toSuperscript(const std::string& text) {
  return mapCharacters(text, [](char c) -> std::string_view {
    static constexpr std::string_view digits[] = {"&#8304;", "&#185;",  "&#178;",  "&#179;",  "&#8308;",
                                                  "&#8309;", "&#8310;", "&#8311;", "&#8312;", "&#8313;"};
    if (c >= '0' && c <= '9') return digits[c - '0'];
    if (c == '+') return "&#8314;";
    if (c == '-') return "&#8315;";
    if (c == '.') return "&#183;";
    return {};
  });
}

std::string toSubscript(const std::string& text) {
  return mapCharacters(text, [](char c) -> std::string_view {
    static constexpr std::string_view digits[] = {"&#8320;", "&#8321;", "&#8322;", "&#8323;", "&#8324;",
                                                  "&#8325;", "&#8326;", "&#8327;", "&#8328;", "&#8329;"};
    if (c >= '0' && c <= '9') return digits[c - '0'];
    return {};
  });
}

std::string toSubscript(int64_t number) {
  return toSubscript(std::to_string(number));
}

std::string entityNameToNumber(std::string text) {
  static const std::pair<const char*, const char*> steps[] = {
      {"&amp;", "&"},         {"&Omega;", "&#937;"}, {"&deg;", "&#176;"}, {"&Theta;", "&#952;"},
      {"&plusmn;", "&#177;"}, {"&lt;", "&#60;"},     {"&gt;", "&#62;"},
  };
  for (const auto& [from, to] : steps) boost::algorithm::replace_all(text, from, to);
  return text;
}

std::string entityNumberToTxt(std::string text) {
  static const std::pair<const char*, const char*> steps[] = {
      {"&#8201;", " "}, {"&#178;", "^2"}, {"&#179;", "^3"}, {"&#956;", "u"},
      {"&#60;", "<"},   {"&#62;", ">"},   {"&#38;", "&"},   {"&#8486;", "Ohm"},
      {"&#43;", "+"},   {"&#8722;", "-"}, {"&#215;", "x"},
  };
  for (const auto& [from, to] : steps) boost::algorithm::replace_all(text, from, to);
  return text;
}

}  // namespace oxmira
