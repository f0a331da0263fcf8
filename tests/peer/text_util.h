#pragma once
// Small text helpers of the test peer: case, splitting, globs, hex and number parsing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "le_packer.h"

namespace oxmira::testpeer {

std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// Splits at every `sep`; empty parts are kept unless `skipEmpty`.
std::vector<std::string> split(std::string_view s, char sep, bool skipEmpty = false);
std::string_view trim(std::string_view s);

// Case-insensitive match of `text` against `glob`, where `*` matches any run of characters
// (also none, also slashes).
bool globMatch(std::string_view glob, std::string_view text);

std::string toHex(const uint8_t* data, size_t n);
inline std::string toHex(const Bytes& b) {
  return toHex(b.data(), b.size());
}
// Even-length hex text, any case; nullopt for anything else.
std::optional<Bytes> fromHex(std::string_view hex);
// `%XX` escapes decoded (so texts with spaces fit one control-protocol word).
std::string percentDecode(std::string_view s);

// Decimal or 0x-prefixed hex integers; nullopt when the whole text is not a number.
std::optional<int64_t> parseInt(std::string_view s);
std::optional<uint64_t> parseUnsigned(std::string_view s);
std::optional<double> parseDouble(std::string_view s);

// The control protocol's answers: "OK" with an optional rest, or "ERR " and the reason.
inline std::string controlOk(std::string_view rest = {}) {
  return rest.empty() ? std::string("OK") : "OK " + std::string(rest);
}
inline std::string controlError(std::string_view why) {
  return "ERR " + std::string(why);
}

}  // namespace oxmira::testpeer
