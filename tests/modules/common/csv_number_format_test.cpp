/*
 * Checks that numbers appended to a CsvText come out the same whichever way CsvNumberFormat writes
 * them. Each comparison formats one value twice, once by the default path and once after
 * useStreamOnly(), and compares the two texts. Doubles go through textOf, which keeps its formats
 * between calls, while the integer and locale tests build their own. Literal expected strings and
 * std::to_string serve as a second reference, so an error shared by both paths can still be seen.
 */
#include "modules/common/csv_number_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "modules/common/text_save_support.h"

namespace oxmira::detail {
namespace {

// The text of a number written by a format of the given precision, through the direct path or the stream.
std::string textOf(double value, int precision, bool streamOnly) {
  // One format is built per precision and path on each thread and then reused, so the hundreds of
  // thousands of calls below do not construct a format each time.
  static thread_local std::map<std::pair<int, bool>, CsvNumberFormat> formats;
  auto [entry, made] = formats.try_emplace({precision, streamOnly}, precision);
  // made is true only when the pair was new, so the switch to the stream is applied once, before
  // the format's first use.
  if (made && streamOnly) {
    entry->second.useStreamOnly();
  }
  CsvText out;
  entry->second.append(out, value);
  // The characters are copied into a string because out, which the view belongs to, ends with this
  // call.
  return std::string(out.view());
}

std::string directText(double value, int precision) {
  return textOf(value, precision, false);
}

std::string streamText(double value, int precision) {
  return textOf(value, precision, true);
}

// Copying the bytes reaches values that are awkward to write as literals: 0x000FFFFFFFFFFFFF has a
// zero exponent field and a full fraction, which is the largest subnormal.
double fromBits(uint64_t bits) {
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

using text_save_testing::kNaN;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The direct path writes the stream's bytes: special values, signed zeros, subnormals, widened floats, the
// edges of fixed and scientific notation, values around half-way points and powers of ten.
TEST(CsvNumberFormat, DirectPathGivesTheStreamsBytes) {
  const std::vector<double> table = {
      kNaN, -kNaN, kInf, -kInf, 0.0, -0.0,
      std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
      fromBits(0x000FFFFFFFFFFFFFULL), std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
      -std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(),
      0.1, 0.2, 0.3, 1.0 / 3.0, 2.0 / 3.0, 0.5, 1.5, 2.5, 0.00001, 0.0001, 0.001, 1e-5, 9.9999999999999995e-5,
      123456.5, 1e15, 1e16, 1e17, 9999999999999998.0, 9999999999999999.0, 99999999999999990.0,
      12345678901234567890.0, 1e21, 1e22, 1e23, 1e100, 1e-100, 1e-300, 1e300, 4.35, 2.675, 1.0000000000000002,
      0.99999999999999989, 1234567.8901234567, -42.0, 6.02214076e23, 1.602176634e-19,
      static_cast<double>(0.1F), static_cast<double>(3.4028235e38F), static_cast<double>(1.17549435e-38F),
      static_cast<double>(1.4e-45F), static_cast<double>(-7.25F)};
  // Precision moves the limit between fixed and scientific notation, so the same value can take
  // another form: 123456.5 rounds to six digits at 6 but becomes 1e+05 at 1.
  for (const int precision : {16, 6, 1, 17}) {
    for (const double value : table) {
      EXPECT_EQ(directText(value, precision), streamText(value, precision))
          << "precision " << precision << " value bits " << std::hex << std::bit_cast<uint64_t>(value);
    }
  }
}

TEST(CsvNumberFormat, DirectPathMatchesOverManyValues) {
  // The fixed seed makes the generator yield the same sequence in each run, so a mismatch can be
  // reproduced.
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<uint64_t> anyBits;
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-45, 75);
  for (int i = 0; i < 100000; ++i) {
    // Raw bits spread over all exponents and include NaNs and infinities. The second value has a
    // chosen decimal magnitude, and the third has at most three decimals within about 10000 either
    // way, which gives short texts.
    const double values[] = {fromBits(anyBits(random)), mantissa(random) * std::pow(10.0, exponent(random)),
                             std::round(mantissa(random) * 1e6) / 1e3};
    for (const double value : values) {
      // ASSERT ends the test at the first mismatch; otherwise one error could print up to 600000
      // messages.
      ASSERT_EQ(directText(value, 16), streamText(value, 16)) << std::hex << std::bit_cast<uint64_t>(value);
      ASSERT_EQ(directText(value, 6), streamText(value, 6)) << std::hex << std::bit_cast<uint64_t>(value);
    }
  }
}

TEST(CsvNumberFormat, GeneralNotationWithTheGivenDigits) {
  EXPECT_EQ(directText(0.1, 16), "0.1");
  // General notation turns scientific when the decimal exponent is below -4 or not below the
  // precision: here it is -5, for 1e16 it is 16 at precision 16, and for 123456789 it is 8 at
  // precision 6.
  EXPECT_EQ(directText(0.00001, 16), "1e-05");
  EXPECT_EQ(directText(1.0 / 3.0, 16), "0.3333333333333333");
  EXPECT_EQ(directText(1.0 / 3.0, 6), "0.333333");
  EXPECT_EQ(directText(static_cast<double>(0.1F), 16), "0.1000000014901161");
  EXPECT_EQ(directText(kNaN, 16), "nan");
  EXPECT_EQ(directText(-0.0, 16), "-0");
  EXPECT_EQ(directText(1e16, 16), "1e+16");
  EXPECT_EQ(directText(123456789.0, 6), "1.23457e+08");
  EXPECT_EQ(directText(5e-324, 16), "4.940656458412465e-324");

  CsvNumberFormat numbers(16);
  CsvText out;
  out.append(std::string_view());  // an empty field holds no pointer and adds nothing
  // A uint8_t must be written as a number, not as the character with that code, and a bool as 1.
  numbers.append(out, uint8_t{255});
  out.push(' ');
  numbers.append(out, true);
  out.push(' ');
  numbers.append(out, std::numeric_limits<int64_t>::min());
  out.push(' ');
  numbers.append(out, std::numeric_limits<uint64_t>::max());
  out.push(' ');
  numbers.append(out, std::complex<float>(0.5F, -2.0F));
  out.push(' ');
  numbers.append(out, 0.1F);
  EXPECT_EQ(out.view(), "255 1 -9223372036854775808 18446744073709551615 (0.5,-2) 0.1000000014901161");
}

// Integers of every length, both signs, through both paths.
TEST(CsvNumberFormat, IntegersOfEveryLength) {
  CsvNumberFormat direct(16);
  CsvNumberFormat stream(16);
  stream.useStreamOnly();
  std::vector<uint64_t> unsignedValues = {0, std::numeric_limits<uint64_t>::max()};
  // The last power used is 10^18. The step after it gives 10^19, which still fits in 64 bits and
  // ends the loop, and 9 * 10^18 fits as well.
  for (uint64_t power = 1; power <= 1000000000000000000ULL; power *= 10) {
    unsignedValues.insert(unsignedValues.end(), {power - 1, power, power + 1, 2 * power, 9 * power});
  }
  auto expectBothPaths = [&](auto value) {
    CsvText a;
    CsvText b;
    direct.append(a, value);
    stream.append(b, value);
    EXPECT_EQ(a.view(), b.view());
    EXPECT_EQ(a.view(), std::to_string(value));
  };
  for (const uint64_t value : unsignedValues) {
    expectBothPaths(value);
    // Unsigned subtraction wraps, so the cast yields the negated value: 10 becomes -10, and the
    // largest uint64_t becomes 1.
    expectBothPaths(static_cast<int64_t>(0 - value));
  }
}

TEST(CsvNumberFormat, OtherLocalesGoThroughTheStream) {
  std::locale german;
  try {
    german = std::locale("de_DE.UTF-8");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/test makes it with localedef)";
  }
  CsvNumberFormat numbers(16);
  EXPECT_TRUE(numbers.direct());
  numbers.imbue(german);
  EXPECT_FALSE(numbers.direct());
  CsvText out;
  // The German locale groups integers and the whole part of doubles with dots and uses a decimal
  // comma. Inside a complex number that comma looks the same as the separator between the parts,
  // hence (1,5,2,5).
  numbers.append(out, 1234567.5);
  out.push(' ');
  numbers.append(out, uint64_t{1234567});
  out.push(' ');
  numbers.append(out, std::complex<double>(1.5, 2.5));
  EXPECT_EQ(out.view(), "1.234.567,5 1.234.567 (1,5,2,5)");

  // Leaving the direct path is not final: imbuing the classic locale brings it back on the same
  // object.
  numbers.imbue(std::locale::classic());
  EXPECT_TRUE(numbers.direct());
}

}  // namespace
}  // namespace oxmira::detail
