#include "modules/common/csv_number_format.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace oxmira::detail {
namespace csv_number_detail {

// 10^k for k = 0 to 27: exact in a significand of at least 64 bits (5^27 < 2^64).
constexpr std::array<long double, 28> kExactPowers = {
    1e0L,  1e1L,  1e2L,  1e3L,  1e4L,  1e5L,  1e6L,  1e7L,  1e8L,  1e9L,  1e10L, 1e11L, 1e12L, 1e13L,
    1e14L, 1e15L, 1e16L, 1e17L, 1e18L, 1e19L, 1e20L, 1e21L, 1e22L, 1e23L, 1e24L, 1e25L, 1e26L, 1e27L};
constexpr int kLargestExactPower = 27;
constexpr std::array<uint64_t, 18> kIntegerPowers = {1ULL,
                                                     10ULL,
                                                     100ULL,
                                                     1000ULL,
                                                     10000ULL,
                                                     100000ULL,
                                                     1000000ULL,
                                                     10000000ULL,
                                                     100000000ULL,
                                                     1000000000ULL,
                                                     10000000000ULL,
                                                     100000000000ULL,
                                                     1000000000000ULL,
                                                     10000000000000ULL,
                                                     100000000000000ULL,
                                                     1000000000000000ULL,
                                                     10000000000000000ULL,
                                                     100000000000000000ULL};
constexpr int kLargestPrecision = 17;
constexpr bool kWideLongDouble = std::numeric_limits<long double>::digits >= 64;

// `magnitude` × 10^k for |k| up to twice the largest exact power: at most two roundings, each within half a
// unit in the last place of a 64-bit significand.
long double scaleByPowerOfTen(long double magnitude, int k) {
  if (k >= 0) {
    if (k > kLargestExactPower) {
      magnitude *= kExactPowers[kLargestExactPower];
      k -= kLargestExactPower;
    }
    return magnitude * kExactPowers[static_cast<size_t>(k)];
  }
  k = -k;
  if (k > kLargestExactPower) {
    magnitude /= kExactPowers[kLargestExactPower];
    k -= kLargestExactPower;
  }
  return magnitude / kExactPowers[static_cast<size_t>(k)];
}

// A positive finite number rounded to `precision` significant digits: the digits as an integer of exactly
// `precision` digits and the decimal exponent of the first digit.
struct RoundedDigits {
  uint64_t digits;
  int exponent;
};

// The rounding in extended precision, when the result is certain: the scaled value is known within four times
// its possible error, and nothing near a half-way point or a power of ten is decided here.
std::optional<RoundedDigits> roundToDigits(double magnitude, int precision) {
  uint64_t bits = 0;
  std::memcpy(&bits, &magnitude, sizeof bits);
  const int binaryExponent = static_cast<int>(bits >> 52) - 1023;
  // floor(log10(magnitude)) or one less (magnitude is at least 2^binaryExponent; subnormals are sent to the
  // other path by the range check below).
  int exponent = (binaryExponent * 78913) >> 18;
  const long double low = kExactPowers[static_cast<size_t>(precision - 1)];
  const long double high = kExactPowers[static_cast<size_t>(precision)];
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int k = precision - 1 - exponent;
    if (k < -2 * kLargestExactPower || k > 2 * kLargestExactPower) {
      return std::nullopt;
    }
    const long double scaled = scaleByPowerOfTen(magnitude, k);
    const long double error = scaled * 0x1p-61L;
    if (std::fabs(scaled - low) <= error || std::fabs(scaled - high) <= error) {
      return std::nullopt;
    }
    if (scaled > high) {
      ++exponent;
      continue;
    }
    if (scaled < low) {
      return std::nullopt;
    }
    // Rounds to nearest without touching the control word; a value near a half-way point is left to the
    // exact path, so how ties go here does not matter.
    const long long nearest = __builtin_llrintl(scaled);
    const long double rest = scaled - static_cast<long double>(nearest);
    if (std::fabs(std::fabs(rest) - 0.5L) <= error) {
      return std::nullopt;
    }
    auto digits = static_cast<uint64_t>(nearest);
    if (digits == kIntegerPowers[static_cast<size_t>(precision)]) {
      digits = kIntegerPowers[static_cast<size_t>(precision - 1)];
      ++exponent;
    }
    return RoundedDigits{digits, exponent};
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
  const char* end = std::to_chars(digits, digits + sizeof digits, rounded.digits).ptr;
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

}  // namespace csv_number_detail

char* formatGeneral(char* out, double value, int precision) {
  namespace cnd = csv_number_detail;
  if constexpr (cnd::kWideLongDouble) {
    if (std::isfinite(value) && value != 0 && precision >= 1 && precision <= cnd::kLargestPrecision) {
      if (const auto rounded = cnd::roundToDigits(std::fabs(value), precision)) {
        return cnd::layoutGeneral(out, *rounded, precision, std::signbit(value));
      }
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

void CsvNumberFormat::append(std::string& out, double value) {
  if (!direct_) {
    appendThroughStream(out, value);
    return;
  }
  char text[32];
  out.append(text, formatGeneral(text, value, precision_));
}

void CsvNumberFormat::appendInteger(std::string& out, int64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

void CsvNumberFormat::appendInteger(std::string& out, uint64_t value) {
  char text[24];
  out.append(text, std::to_chars(text, text + sizeof text, value).ptr);
}

}  // namespace oxmira::detail
