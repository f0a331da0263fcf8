#pragma once
// Small text helpers: natural ordering, membership in comma-separated lists, runs of digits, and
// copies of texts into and out of fixed NUL-terminated byte buffers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace oxmira {

// Natural ("alphanumeric") order: runs of digits compare by value, digits sort before other
// characters. Negative, zero or positive like strcmp.
int32_t alphanumCompare(const std::string& a, const std::string& b) noexcept;

// Order object for maps and sorts keyed by names in natural order.
struct AlphanumLess {
  bool operator()(const std::string& a, const std::string& b) const noexcept {
    return alphanumCompare(a, b) < 0;
  }
};

// True when a piece of the comma-separated list, trimmed, equals `item` without regard to case.
bool isInList(const std::string& list, const std::string& item);

// True when the text is not empty and made of the ASCII digits 0 to 9 only (no sign, no space).
bool isAsciiDigits(std::string_view text) noexcept;

// Empty for a null pointer, else a copy.
std::string toCheckedString(const char* text);

// Writes `text` NUL-terminated into `buffer`; true when the whole text fitted. A buffer of
// size 0 is left untouched and a buffer of size 1 only receives the NUL; both answer false.
bool toRawByteArray(std::string_view text, std::span<uint8_t> buffer) noexcept;
bool toRawByteArray(std::string_view text, std::span<char> buffer) noexcept;

// The bytes up to the first NUL, or the whole buffer when it holds none.
std::string_view fromRawByteArray(std::span<const uint8_t> buffer) noexcept;
std::string_view fromRawByteArray(std::span<const char> buffer) noexcept;

}  // namespace oxmira
