/*
 * Turns the digit text of number literals into doubles and raises the two kinds of scanner
 * failure. Decimal, floating and hexadecimal text meets in parseDouble, except that short decimal
 * integers and binary digits are accumulated by hand. Values outside the double range become
 * infinity or zero; binaryLiteral alone can refuse, by returning nothing.
 */
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_literals.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "vxAWG/vxAWGCompilerLib/syntax/parser_context.h"

namespace oxmira {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The decimal exponent of the leading digit of a literal whose value lies outside the double range: at
// least 0 means too large, below 0 too small.
long long decimalMagnitude(std::string_view text) {
  const std::size_t exponentAt = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, exponentAt);
  long long exponent = 0;
  if (exponentAt != std::string_view::npos) {
    std::string_view digits = text.substr(exponentAt + 1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
    // The cap keeps a very long exponent from overflowing the accumulator.
    for (const char digit : digits) exponent = std::min(exponent * 10 + (digit - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  // A mantissa of zeros counts as too small whatever its exponent, so it reads as 0.
  if (first == std::string_view::npos) {
    return -1;
  }
  // For "123.4e400" this gives 2, total 402; for "0.002e5" it gives -3, total 2.
  const long long leading =
      first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  return leading + exponent;
}

double parseDouble(std::string_view text, std::chars_format format) {
  double value = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
  // from_chars reports overflow and underflow with this same error and leaves value untouched, so
  // the text must decide. Hexadecimal digits form an integer, which can only be too large.
  if (error == std::errc::result_out_of_range) {
    return format == std::chars_format::hex || decimalMagnitude(text) >= 0 ? kInfinity : 0.0;
  }
  return value;
}

}  // namespace

double decimalLiteral(std::string_view digits) {
  // Up to 15 digits the value is an integer a double holds exactly, the correctly rounded reading.
  if (digits.size() <= 15) {
    uint64_t value = 0;
    for (const char digit : digits) value = value * 10 + static_cast<uint64_t>(digit - '0');
    return static_cast<double>(value);
  }
  return parseDouble(digits, std::chars_format::general);
}

double hexadecimalLiteral(std::string_view digits) {
  return parseDouble(digits, std::chars_format::hex);
}

std::optional<double> binaryLiteral(std::string_view digits) {
  // Leading zeros must not count towards the 64 bits: "0011" becomes "11", and all zeros become
  // empty, giving 0.
  digits.remove_prefix(std::min(digits.find('1'), digits.size()));
  if (digits.size() > 64) {
    return std::nullopt;
  }
  uint64_t value = 0;
  for (const char digit : digits) value = (value << 1) | static_cast<uint64_t>(digit - '0');
  return static_cast<double>(value);
}

double floatingLiteral(std::string_view text) {
  return parseDouble(text, std::chars_format::general);
}

void reportLiteralOutOfRange(TarvParserContext& context, std::string_view literal, int bits) {
  const std::string message = errMsg.format(ErrorMessageT::valueOutOfRange, std::string(literal), bits);
  tarv_error(&context, nullptr, nullptr, message.c_str());
}

// parseTarvByGrammar catches this exception and reports its text through tarv_error.
void throwScannerFatalError(const char* message) {
  throw CompilerException(message);
}

}  // namespace oxmira
