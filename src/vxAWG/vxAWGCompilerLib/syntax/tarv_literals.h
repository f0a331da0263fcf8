#pragma once
// The values of Tarv number literals, as the scanner hands them to the parser: every number is a double.

#include <optional>
#include <string_view>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"

namespace oxmira {

// Decimal digits (leading zeros do not make a number octal): exact up to 2147483647, the nearest double
// above, infinity beyond the double range.
double decimalLiteral(std::string_view digits);
// Hexadecimal digits after the "0x": exact up to 32 bits, the nearest double above.
double hexadecimalLiteral(std::string_view digits);
// Binary digits after the "0b", read as an unsigned 64-bit number and rounded to the nearest double;
// nothing when the value needs more than 64 bits.
std::optional<double> binaryLiteral(std::string_view digits);
// A floating literal ("1.", ".5", "1e5", "2.5e-3"): the nearest double, infinity when too large, zero
// when too small.
double floatingLiteral(std::string_view text);

// Reports "value <literal> is out of range for <bits> bits" at the current line as a syntax error.
void reportLiteralOutOfRange(TarvParserContext& context, std::string_view literal, int bits);
// What the scanner does on a fatal failure of its own (no memory for a buffer, an internal inconsistency).
[[noreturn]] void throwScannerFatalError(const char* message);

}  // namespace oxmira
