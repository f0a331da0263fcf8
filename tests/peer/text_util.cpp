/*
 * Converts text to values and back: ASCII case folding, splitting, trimming, glob matching, hex,
 * percent escapes and numbers. The functions share no state, so calls may come in any order. The
 * parsers return nullopt instead of a partial result, while percentDecode keeps a malformed escape
 * as plain text. parseInt takes off the sign and leaves digits, prefix and overflow to
 * parseUnsigned.
 */
#include "text_util.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace oxmira::testpeer {

namespace {

// Folds ASCII letters without the locale; bytes from 0x80 up stay as they are, so UTF-8 text
// survives.
char lowerChar(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Returns -1 for a character that is no hex digit, so callers must test the sign before they
// combine digits.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lowerChar(c);
  return out;
}

std::string toUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = upperChar(c);
  return out;
}

std::vector<std::string> split(std::string_view s, char sep, bool skipEmpty) {
  std::vector<std::string> parts;
  size_t start = 0;
  // N separators give N + 1 parts: "a,,b" yields "a", "" and "b". Empty input yields one empty
  // part, or none with skipEmpty.
  while (true) {
    const auto pos = s.find(sep, start);
    const auto part = s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!skipEmpty || !part.empty()) parts.emplace_back(part);
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return parts;
}

// The result points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool globMatch(std::string_view glob, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, never recursive.
  size_t g = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // The wildcard test must come before the literal one, or a '*' in the text would use up the
    // glob's star as an ordinary character.
    if (g < glob.size() && glob[g] == '*') {
      star = g++;
      mark = t;
    } else if (g < glob.size() && lowerChar(glob[g]) == lowerChar(text[t])) {
      ++g;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star swallow one more character and retries behind it. "a*c" on "abcbc"
      // first matches the c at index 2, finds text left over, and retries until the final c fits.
      g = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  return g == glob.size();
}

std::string toHex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xf]);
  }
  return out;
}

// Empty input is valid and gives empty bytes, not nullopt.
std::optional<Bytes> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]);
    const int lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexDigit(s[i + 1]);
      const int lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<uint64_t> parseUnsigned(std::string_view s) {
  int base = 10;
  // A bare "0x" is too short for this branch and fails later as a decimal with a stray x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The end test rejects trailing characters such as "12ab"; ec reports overflow and text without
  // digits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<int64_t> parseInt(std::string_view s) {
  const bool negative = !s.empty() && s[0] == '-';
  if (negative || (!s.empty() && s[0] == '+')) s.remove_prefix(1);
  const auto magnitude = parseUnsigned(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative side reaches one further: magnitude 2^63 is allowed and becomes INT64_MIN. The
    // unsigned subtraction avoids overflowing a signed negation.
    if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<double> parseDouble(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string text(s);
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

}  // namespace oxmira::testpeer
