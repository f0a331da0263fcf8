/*
 * Pins down how numbers and units become text: choice of prefix, fixed-width formatting, unit
 * replacement in labels, HTML entities and tables of points, together with the tolerant comparison
 * of doubles. The tests are independent and mostly compare exact strings, so a changed blank or
 * digit count breaks them.
 */
#include "utils/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace oxmira {
namespace {

TEST(Numbers, CalculatePrefix) {
  // The factor multiplies the value: 1500 V times 1e-3 reads 1.5 kV. An exact lower bound takes
  // the smaller prefix, so 0.001 becomes 1000 with factor 1e6, while 0.002 becomes 2 with 1e3.
  // Units that carry a power get an exponent such as e3 in place of a letter. Zero, NaN, infinity
  // and magnitudes far below the smallest prefix stay unscaled; 1e25 keeps the largest one and
  // reads 10 Y.
  const struct {
    double value;
    const char* unit;
    const char* prefix;
    double factor;
  } cases[] = {
      {1500, "V", "k", 1e-3},  {1500, "m&#178;", "e3", 1e-3}, {999.9, "V", "", 1},
      {0.5, "V", "m", 1e3},    {0.002, "V", "m", 1e3},        {0.001, "V", "&#956;", 1e6},
      {1e-6, "V", "n", 1e9},   {2e18, "V", "P", 1e-15},       {0, "V", "", 1},
      {1e-30, "V", "", 1},     {-1500, "V", "k", 1e-3},       {1e25, "V", "Y", 1e-24},
      {5e-22, "V", "y", 1e24}, {1e-310, "V", "", 1},          {NAN, "V", "", 1},
      {INFINITY, "V", "", 1},  {3e-4, "s^2", "e-6", 1e6},
  };
  for (const auto& c : cases) {
    const auto [prefix, factor] = calculatePrefix(c.value, c.unit);
    EXPECT_EQ(prefix, c.prefix) << c.value;
    EXPECT_EQ(factor, c.factor) << c.value;
  }
  EXPECT_EQ(prefix2value("u"), (ExponentChoice{"e-6", 1e-6}));
  EXPECT_EQ(prefix2value("&#956;"), (ExponentChoice{"e-6", 1e-6}));
  EXPECT_EQ(prefix2value("T"), (ExponentChoice{"", 1}));
}

TEST(Numbers, RenderPrefixUnit) {
  // With false the text is meant to follow a number and starts with a thin space; with true it
  // stands alone. Without a unit the prefix is written out as a multiplication, because a lone
  // letter would be unreadable.
  EXPECT_EQ(renderPrefixUnit("k", "V", false), "&#8201;kV");
  EXPECT_EQ(renderPrefixUnit("k", "V", true), "kV");
  EXPECT_EQ(renderPrefixUnit("m", "", true), "&#215;&#8201;1e-3");
  EXPECT_EQ(renderPrefixUnit("m", "", false), "&#8201;&#215;&#8201;1e-3");
  EXPECT_EQ(renderPrefixUnit("T", "", true), "");
  EXPECT_EQ(renderPrefixUnit("e3", "m&#178;", true), "1e3&#8201;m&#178;");
  EXPECT_EQ(renderPrefixUnit("e3", "m&#178;", false), "e3&#8201;m&#178;");
  EXPECT_EQ(renderPrefixUnit("", "m&#178;", false), "&#8201;m&#178;");
  EXPECT_EQ(renderPrefixUnit("", "", true), "");
}

TEST(Numbers, FormatDoubleKeepsFourteenColumns) {
  // Decimals give way to the exponent to hold the width: 1.5 has nine, 1e12 has eight and 1e200
  // has seven.
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "   1.500000000"},   {-1.5, "  -1.500000000"}, {1e12, " 1.00000000e12"},
      {5e-10, " 5.0000000e-10"}, {2e-9, " 2.00000000e-9"}, {1e200, " 1.0000000e200"},
      {NAN, "           NaN"},   {0.0, "   0.000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDouble(c.value), c.text) << c.value;
    EXPECT_EQ(formatDouble(c.value).size(), 14u) << c.value;
  }
  EXPECT_EQ(formatDouble(1.5, "Hz"), " 1.500000000000");
  // With prefixing on, the number comes back already scaled, 1500 as 1.500 with three decimals, so
  // the caller has to print the returned prefix beside it.
  const auto [number, prefix] = formatDouble(1500, true, "V", 3);
  EXPECT_EQ(number, "         1.500");
  EXPECT_EQ(prefix, "k");
}

TEST(Numbers, AlmostEqual) {
  // Near 1.0 neighbouring doubles lie 2^-52 apart: one step still counts as equal, two steps do
  // not.
  EXPECT_TRUE(almostEqual(1.0, 1.0 + std::ldexp(1.0, -52)));
  EXPECT_FALSE(almostEqual(1.0, 1.0 + std::ldexp(1.0, -51)));
  EXPECT_TRUE(almostEqual(0.0, -0.0));
  // 1e-310 is subnormal, below the smallest normal double, and compares equal to zero.
  EXPECT_TRUE(almostEqual(0.0, 1e-310));
  EXPECT_FALSE(almostEqual(1.0, -1.0));
  EXPECT_TRUE(almostEqual(INFINITY, INFINITY));
  EXPECT_FALSE(almostEqual(INFINITY, -INFINITY));
  EXPECT_FALSE(almostEqual(NAN, NAN));
  EXPECT_FALSE(floatEqual(NAN, NAN));
  EXPECT_TRUE(floatEqual(0.0f, -0.0f));
}

TEST(Numbers, ReplaceUnit) {
  // A bracketed index at the end is dropped. When the old unit is not found in parentheses, the
  // new one is appended, so "Phase (deg)" keeps its own unit and gains a second.
  EXPECT_EQ(replaceUnit("Amplitude (V) [2]", "V", "mV"), "Amplitude (mV)");
  EXPECT_EQ(replaceUnit("Amplitude  (V)", "V", "mV"), "Amplitude (mV)");
  EXPECT_EQ(replaceUnit("Amplitude [1] [2]", "V", "mV"), "Amplitude (mV)");
  EXPECT_EQ(replaceUnit("Phase (deg)", "V", "mV"), "Phase (deg) (mV)");
  // Both units are literal text. "^" and "." must not act as regex operators, "$1" must not expand
  // to a group, and "\E" must not end a quoted section early.
  EXPECT_EQ(replaceUnit("R (V^2) x", "V^2", "$1"), "R ($1) x");
  EXPECT_EQ(replaceUnit("R (a\\E.b)", "a\\E.b", "c"), "R (c)");
}

TEST(Numbers, ScriptsAndEntities) {
  EXPECT_EQ(toSubscript(int64_t{-12}), "&#8321;&#8322;");
  EXPECT_EQ(toSuperscript("1.5e-3"), "&#185;&#183;&#8309;&#8315;&#179;");
  EXPECT_EQ(entityNameToNumber("&amp;lt; &Theta; &Omega;"), "&#60; &#952; &#937;");
  EXPECT_EQ(entityNumberToTxt("1&#8201;&#956;V&#178; &#8486; &#215; &#8722;"), "1 uV^2 Ohm x -");
}

TEST(Numbers, Double2String) {
  std::ostringstream out;
  // The second curve has only one point, so the later rows keep their separator and end in an
  // empty cell, which preserves the column count.
  double2String({{{1, 2}, {3, 4}, {5, 6}}, {{1, 7}}}, out, "%g", "%g", ";", "\n", std::locale::classic());
  EXPECT_EQ(out.str(), "1;2;7\n3;4;\n5;6;\n");
  std::ostringstream single;
  // The classic locale keeps the decimal point, so 1.5 cannot be confused with the comma
  // separator.
  double2String({{{1.5, 2}}}, single, "%g", "%g", ",", "|", std::locale::classic());
  EXPECT_EQ(single.str(), "1.5,2|");
  std::ostringstream none;
  double2String(std::vector<std::vector<Point>>{}, none, "%g", "%g", ",", "|", std::locale::classic());
  EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace oxmira
