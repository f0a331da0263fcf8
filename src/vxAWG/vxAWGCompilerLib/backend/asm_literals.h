#pragma once
// The values of assembler-text numbers and registers. A literal that does not fit 32 bits is reported as
// message 5 ("value <literal> is out of range for 32 bits") at the current line and reads as 0.

#include <cstdint>
#include <string_view>

namespace oxmira {

class AsmParserContext;

// An optional sign and decimal digits: -2147483648 to 2147483647.
int32_t asmDecimalLiteral(AsmParserContext& context, std::string_view text);
// "0x" and hexadecimal digits: up to 0xFFFFFFFF, taken as the 32 bits of the value.
int32_t asmHexadecimalLiteral(AsmParserContext& context, std::string_view text);
// The decimal digits of a register.
int32_t asmRegisterNumber(AsmParserContext& context, std::string_view digits);

}  // namespace oxmira
