#pragma once
// Text escaping for generated scripts and files: string-literal bodies for JSON, MATLAB,
// Python and C#, quoting for log lines, percent-encoding for link queries, and Base64.
// Each escape guarantees that its result, placed between the target language's literal
// delimiters, denotes exactly the input bytes. Bytes 0x80 and above are left unchanged (but
// for C#'s line ends); control bytes without a named escape are written as numeric escapes.

#include <cstdint>
#include <span>
#include <string>

namespace oxmira {

// MATLAB (for text that passes through sprintf): ' -> '', % -> %%, named escapes, other
// control bytes as three-digit octal escapes.
std::string escapeStringForMatlab(std::string text);
// Python: \\ \' \" named escapes, other control bytes as \xNN.
std::string escapeStringForPython(std::string text);
// C#: \\ \' \" \0 named escapes, other control bytes as \u00NN, and the characters C# also ends
// lines at (U+0085, U+2028, U+2029) as \u0085, \u2028, \u2029.
std::string escapeStringForCsharp(std::string text);
// JSON text read after HTML character references are decoded: \\, named escapes, other
// control bytes as \u00NN; quote references get a backslash in front and every double quote
// becomes a backslash followed by "&#0034;".
void escapeStringForJson(std::string& text);
// Puts a backslash before every double quote and encloses the text in double quotes.
void quote(std::string& text);
// Percent-encodes the 27 characters that break a link query.
std::string linkToQuery(const std::string& text);
// Decodes "%XX" escapes; malformed escapes and '+' are copied unchanged.
std::string queryToLink(const std::string& text);

namespace base64 {
// RFC 4648 Base64 with '=' fill and no line breaks.
std::string encode(std::span<const uint8_t> bytes);
}  // namespace base64

}  // namespace oxmira
