/*
 * Compares, searches and copies short texts; the functions keep no state between calls. The
 * natural order walks two strings in step, switching between single characters and whole runs of
 * digits. The list lookup cuts off one piece at a time, trims it and compares it without regard to
 * case. For the byte buffers the char overloads do the work and the uint8_t overloads forward to
 * them.
 */
#include "utils/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace oxmira {
namespace {

bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Moves the caller's pointer past the digits, so the comparison resumes right behind the number.
uint64_t readNumber(const char*& p) noexcept {
  uint64_t value = 0;
  while (*p != '\0' && isDigit(*p)) value = value * 10 + static_cast<uint64_t>(*p++ - '0');
  return value;
}

bool isBlank(unsigned char c) noexcept {
  return std::isspace(c) != 0;
}

// The size test must come first: std::equal takes its length from `a` alone and would read past a
// shorter `b`.
bool equalNoCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// "dev2" sorts before "dev10": the letters match, then 2 - 10 gives -8. Leading zeros do not
// count, so "a1" and "a01" compare as 0 and are one key under AlphanumLess.
int32_t alphanumCompare(const std::string& a, const std::string& b) noexcept {
  // Compared up to the first NUL, like the C strings they usually come from.
  const char* l = a.c_str();
  const char* r = b.c_str();
  bool textMode = true;
  while (*l != '\0' && *r != '\0') {
    if (textMode) {
      const bool ld = isDigit(*l);
      const bool rd = isDigit(*r);
      if (ld && rd) {
        // Nothing is consumed here; the next pass reads both runs from their first digit.
        textMode = false;
        continue;
      }
      if (ld) return -1;
      if (rd) return +1;
      // Going through signed char gives the same order whether or not the platform's char is
      // signed.
      if (*l != *r) return static_cast<int32_t>(static_cast<signed char>(*l)) - static_cast<signed char>(*r);
      ++l;
      ++r;
    } else {
      const uint64_t left = readNumber(l);
      const uint64_t right = readNumber(r);
      const auto diff = static_cast<int32_t>(static_cast<uint32_t>(left - right));
      if (diff != 0) return diff;
      textMode = true;
    }
  }
  if (*l == '\0') return *r != '\0' ? -1 : 0;
  return +1;
}

bool isInList(const std::string& list, const std::string& item) {
  std::string_view rest(list);
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    while (!piece.empty() && isBlank(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && isBlank(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    // Empty pieces, as in "a,,b", are skipped, so an empty item is never found.
    if (!piece.empty() && equalNoCase(piece, item)) return true;
  }
  return false;
}

bool isAsciiDigits(std::string_view text) noexcept {
  return !text.empty() && std::all_of(text.begin(), text.end(), isDigit);
}

std::string toCheckedString(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

bool toRawByteArray(std::string_view text, std::span<char> buffer) noexcept {
  if (buffer.empty()) return false;
  // An empty text would otherwise count as fitting into the single byte and give true.
  if (buffer.size() == 1) {
    buffer[0] = '\0';
    return false;
  }
  // One byte is kept for the NUL: "abcdef" into 4 bytes stores "abc" and returns false.
  const size_t n = std::min(buffer.size() - 1, text.size());
  std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = '\0';
  return text.size() <= buffer.size() - 1;
}

bool toRawByteArray(std::string_view text, std::span<uint8_t> buffer) noexcept {
  return toRawByteArray(text, std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
}

// The view points into the buffer, so it is valid only as long as the buffer is.
std::string_view fromRawByteArray(std::span<const char> buffer) noexcept {
  const auto end = std::find(buffer.begin(), buffer.end(), '\0');
  return {buffer.data(), static_cast<size_t>(end - buffer.begin())};
}

std::string_view fromRawByteArray(std::span<const uint8_t> buffer) noexcept {
  return fromRawByteArray(std::span<const char>(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
}

}  // namespace oxmira
