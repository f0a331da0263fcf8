#include "modules/common/csv_number_format.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace oxmira::detail {
namespace csv_number_detail {
namespace {

constexpr int kLargestPrecision = 17;

// base^0 to base^(N - 1).
template <size_t N>
constexpr std::array<uint64_t, N> powersOf(uint64_t base) {
  std::array<uint64_t, N> powers{};
  uint64_t power = 1;
  for (auto& p : powers) {
    p = power;
    power *= base;
  }
  return powers;
}

// 5^k for k = 0 to 27, the powers that fit into 64 bits.
constexpr auto kPowersOfFive = powersOf<28>(5);
constexpr int kLargestPowerOfFive = 27;
// 10^k for k = 0 to 19.
constexpr auto kPowersOfTen = powersOf<20>(10);

// "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Number of decimal digits of `value`.
int digitCount(uint64_t value) {
  if (value < 10) {
    return 1;
  }
  const int estimate = ((64 - std::countl_zero(value)) * 1233) >> 12;
  return estimate + (value >= kPowersOfTen[static_cast<size_t>(estimate)] ? 1 : 0);
}

void writePair(char* out, uint32_t twoDigits) {
  std::memcpy(out, kDigitPairs.data() + 2 * twoDigits, 2);
}

// Eight digits of a number below 10^8, in 32-bit steps.
void writeEightDigits(char* out, uint32_t value) {
  const uint32_t high = value / 10000;
  const uint32_t low = value % 10000;
  writePair(out, high / 100);
  writePair(out + 2, high % 100);
  writePair(out + 4, low / 100);
  writePair(out + 6, low % 100);
}

// Exactly `count` decimal digits of `value` (leading zeros included), ending just before `end`.
void writeDigits(char* end, uint64_t value, int count) {
  for (; count >= 8; count -= 8) {
    const uint64_t rest = value / 100000000;
    end -= 8;
    writeEightDigits(end, static_cast<uint32_t>(value - rest * 100000000));
    value = rest;
  }
  auto small = static_cast<uint32_t>(value);
  for (; count >= 2; count -= 2) {
    end -= 2;
    writePair(end, small % 100);
    small /= 100;
  }
  if (count == 1) {
    *--end = static_cast<char>('0' + small % 10);
  }
}

// A positive finite number rounded to `precision` significant digits: the digits as an integer of exactly
// `precision` digits and the decimal exponent of the first digit.
struct RoundedDigits {
  uint64_t digits;
  int exponent;
};

// The rounding done exactly in integers, for numbers from 10^(precision - 28) up to below 10^precision (the
// range of measured values; others are left to the general path). With the number m × 2^q (m the 53-bit
// significand) and k = precision - 1 - E, where E is the decimal exponent of its first digit, the number times
// 10^k is m × 5^k × 2^(k + q): below 2^117 before the shift, so its whole part and the remainder of the shift
// decide the rounding exactly, ties going to the even digit as printf rounds them.
std::optional<RoundedDigits> roundToDigits(double magnitude, int precision) {
  uint64_t bits = 0;
  std::memcpy(&bits, &magnitude, sizeof bits);
  const int biasedExponent = static_cast<int>(bits >> 52);
  if (biasedExponent == 0) {
    return std::nullopt;  // subnormal
  }
  const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int binaryExponent = biasedExponent - 1075;
  // floor(log10(magnitude)) or one less, from floor(log2(magnitude)) = binaryExponent + 52.
  int exponent = ((binaryExponent + 52) * 78913) >> 18;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int k = precision - 1 - exponent;
    if (k < 0 || k > kLargestPowerOfFive) {
      return std::nullopt;
    }
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(significand) * kPowersOfFive[static_cast<size_t>(k)];
    const int shift = -(k + binaryExponent);
    uint64_t whole = 0;
    bool roundUp = false;
    if (shift <= 0) {
      // A whole number already, below 10^(precision + 1) < 2^60 for a right exponent.
      if (-shift > 63 || (scaled >> (64 + shift)) != 0) {
        return std::nullopt;
      }
      whole = static_cast<uint64_t>(scaled << -shift);
    } else {
      if (shift > 120) {
        return std::nullopt;
      }
      const auto wide = scaled >> shift;
      if (wide >> 64 != 0) {
        return std::nullopt;
      }
      whole = static_cast<uint64_t>(wide);
      const unsigned __int128 rest = scaled & ((static_cast<unsigned __int128>(1) << shift) - 1);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      roundUp = rest > half || (rest == half && (whole & 1) != 0);
    }
    if (whole >= kPowersOfTen[static_cast<size_t>(precision)]) {
      ++exponent;
      continue;
    }
    if (whole < kPowersOfTen[static_cast<size_t>(precision - 1)]) {
      return std::nullopt;
    }
    if (roundUp && ++whole == kPowersOfTen[static_cast<size_t>(precision)]) {
      whole = kPowersOfTen[static_cast<size_t>(precision - 1)];
      ++exponent;
    }
    return RoundedDigits{whole, exponent};
  }
  return std::nullopt;
}

char* copyChars(char* out, const char* from, int count) {
  std::memcpy(out, from, static_cast<size_t>(count));
  return out + count;
}

char* fillZeros(char* out, int count) {
  std::memset(out, '0', static_cast<size_t>(count));
  return out + count;
}

// The layout of "%g": scientific notation when the exponent is below -4 or not below the precision, fixed
// notation otherwise; trailing zeros and a trailing decimal point left out.
char* layoutGeneral(char* out, const RoundedDigits& rounded, int precision, bool negative) {
  char digits[24];
  writeDigits(digits + precision, rounded.digits, precision);
  const char* end = digits + precision;
  while (end - digits > 1 && end[-1] == '0') {
    --end;
  }
  const int count = static_cast<int>(end - digits);
  const int exponent = rounded.exponent;
  if (negative) {
    *out++ = '-';
  }
  if (exponent < -4 || exponent >= precision) {
    *out++ = digits[0];
    if (count > 1) {
      *out++ = '.';
      out = copyChars(out, digits + 1, count - 1);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) {
      *out++ = '0';
    }
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (exponent >= 0) {
    const int whole = exponent + 1;
    if (count <= whole) {
      return fillZeros(copyChars(out, digits, count), whole - count);
    }
    out = copyChars(out, digits, whole);
    *out++ = '.';
    return copyChars(out, digits + whole, count - whole);
  }
  *out++ = '0';
  *out++ = '.';
  return copyChars(fillZeros(out, -exponent - 1), digits, count);
}

}  // namespace
}  // namespace csv_number_detail

char* formatGeneral(char* out, double value, int precision) {
  namespace cnd = csv_number_detail;
  if (std::isfinite(value) && value != 0 && precision >= 1 && precision <= cnd::kLargestPrecision) {
    if (const auto rounded = cnd::roundToDigits(std::fabs(value), precision)) {
      return cnd::layoutGeneral(out, *rounded, precision, std::signbit(value));
    }
  }
  return std::to_chars(out, out + 32, value, std::chars_format::general, precision).ptr;
}

CsvNumberFormat::CsvNumberFormat(int precision) : precision_(precision) {
  stream_.precision(precision);
  imbue(std::locale::classic());
}

void CsvNumberFormat::imbue(const std::locale& locale) {
  const auto& punctuation = std::use_facet<std::numpunct<char>>(locale);
  direct_ = !streamOnly_ && punctuation.decimal_point() == '.' && punctuation.grouping().empty();
  stream_.imbue(locale);
}

void CsvNumberFormat::useStreamOnly() {
  streamOnly_ = true;
  direct_ = false;
}

void CsvNumberFormat::append(CsvText& out, double value) {
  if (!direct_) {
    appendThroughStream(out, value);
    return;
  }
  out.commit(formatGeneral(out.room(32), value, precision_));
}

void CsvNumberFormat::appendInteger(CsvText& out, int64_t value) {
  if (value < 0) {
    out.push('-');
    appendInteger(out, uint64_t{0} - static_cast<uint64_t>(value));
    return;
  }
  appendInteger(out, static_cast<uint64_t>(value));
}

void CsvNumberFormat::appendInteger(CsvText& out, uint64_t value) {
  namespace cnd = csv_number_detail;
  const int count = cnd::digitCount(value);
  char* end = out.room(24) + count;
  cnd::writeDigits(end, value, count);
  out.commit(end);
}

}  // namespace oxmira::detail
