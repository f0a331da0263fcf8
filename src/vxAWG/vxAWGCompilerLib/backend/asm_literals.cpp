/*
 * Converts the digits of numbers and registers to 32-bit values. Each function takes off its sign
 * or prefix and gives parseDigits the largest magnitude it accepts; a failure is reported through
 * outOfRange and reads as 0. The value alone does not tell a failed literal from a real zero, only
 * the context does.
 */
#include "vxAWG/vxAWGCompilerLib/backend/asm_literals.h"

#include <charconv>
#include <optional>
#include <string>

#include "vxAWG/vxAWGCompilerLib/backend/asm_parser_context.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"

namespace oxmira {
namespace {

int32_t outOfRange(AsmParserContext& context, std::string_view text) {
  context.raiseError(errMsg.format(ErrorMessageT::valueOutOfRange, std::string(text), 32));
  return 0;
}

// `digits` in `base` as a number no larger than `largest`; none when it is larger.
std::optional<uint64_t> parseDigits(std::string_view digits, int base, uint64_t largest) {
  // Leading zeros take no room: a long run of them is still a small number.
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  uint64_t value = 0;
  // from_chars stops at the first character that is no digit, hence the test of `end`. Empty
  // digits are an error as well and give none.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size() || value > largest) return std::nullopt;
  return value;
}

}  // namespace

int32_t asmDecimalLiteral(AsmParserContext& context, std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  // The negative side reaches one further: 2147483648 is accepted only behind a minus sign.
  const uint64_t largest = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  const auto magnitude = parseDigits(digits, 10, largest);
  if (!magnitude) return outOfRange(context, text);
  // Negated in 64 bits, since the magnitude 2147483648 does not fit int32_t.
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(*magnitude)
                                       : static_cast<int64_t>(*magnitude));
}

int32_t asmHexadecimalLiteral(AsmParserContext& context, std::string_view text) {
  // The text must hold at least the two prefix characters, or substr throws. "0xFFFFFFFF" reads as
  // -1.
  const auto value = parseDigits(text.substr(2), 16, 0xFFFFFFFFu);
  if (!value) return outOfRange(context, text);
  return static_cast<int32_t>(static_cast<uint32_t>(*value));
}

int32_t asmRegisterNumber(AsmParserContext& context, std::string_view digits) {
  // The limit is one below the largest int32_t, so the highest register plus one, as
  // AsmOptimize::prepareResources computes it, still fits.
  const auto value = parseDigits(digits, 10, 0x7FFFFFFEu);
  if (!value) return outOfRange(context, std::string("R").append(digits));
  return static_cast<int32_t>(*value);
}

}  // namespace oxmira
