#include "utils/escape.h"

#include <fmt/format.h>

#include <string_view>

#include "utils/regex.h"

namespace oxmira {
namespace {

enum class Style { matlab, python, csharp, json };

bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// The escape of one byte in a style, or an empty view when the byte stays as it is.
std::string_view namedEscape(Style style, char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '\'':
      return style == Style::matlab ? "''" : (style == Style::json ? "" : "\\'");
    case '"':
      return style == Style::matlab ? "" : "\\\"";
    case '%':
      return style == Style::matlab ? "%%" : "";
    case '\0':
      return style == Style::csharp ? "\\0" : "";
    case '\a':
      return style == Style::json ? "" : "\\a";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\v':
      return style == Style::json ? "" : "\\v";
    default:
      return "";
  }
}

std::string numericEscape(Style style, unsigned char c) {
  switch (style) {
    case Style::matlab:
      return fmt::format("\\{:03o}", c);
    case Style::python:
      return fmt::format("\\x{:02x}", c);
    default:
      return fmt::format("\\u{:04x}", c);
  }
}

// C# ends a line at U+0085, U+2028 and U+2029 too, so none may stand raw inside a literal.
struct CsharpLineEnd {
  std::string_view utf8;
  std::string_view escape;
};
constexpr CsharpLineEnd kCsharpLineEnds[] = {
    {"\xC2\x85", "\\u0085"}, {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"}};

const CsharpLineEnd* csharpLineEndAt(std::string_view text, size_t at) {
  for (const auto& end : kCsharpLineEnds) {
    if (text.substr(at).starts_with(end.utf8)) return &end;
  }
  return nullptr;
}

std::string escapeFor(Style style, const std::string& text) {
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (const auto* end = style == Style::csharp ? csharpLineEndAt(text, i) : nullptr) {
      result += end->escape;
      i += end->utf8.size() - 1;
      continue;
    }
    const auto named = namedEscape(style, c);
    if (!named.empty()) {
      result += named;
    } else if (isControl(static_cast<unsigned char>(c))) {
      result += numericEscape(style, static_cast<unsigned char>(c));
    } else {
      result += c;
    }
  }
  return result;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

}  // namespace

std::string escapeStringForMatlab(std::string text) {
  return escapeFor(Style::matlab, text);
}

std::string escapeStringForPython(std::string text) {
  return escapeFor(Style::python, text);
}

std::string escapeStringForCsharp(std::string text) {
  return escapeFor(Style::csharp, text);
}

void escapeStringForJson(std::string& text) {
  text = escapeFor(Style::json, text);
  const boost::regex quoteReference("&((#0*34)|(#x0*22)|(quot));", boost::regex::perl | boost::regex::icase);
  text = boost::regex_replace(text, quoteReference, "\\\\$&", boost::format_perl);
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (c == '"') {
      result += "&#0034;";
    } else {
      result += c;
    }
  }
  text = std::move(result);
}

void quote(std::string& text) {
  std::string result = "\"";
  for (char c : text) {
    if (c == '"') result += '\\';
    result += c;
  }
  result += '"';
  text = std::move(result);
}

std::string linkToQuery(const std::string& text) {
  static constexpr std::string_view encoded = "\n\t\r \"#$%&+,/:;<=>?@[\\]^`{|}";
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (encoded.find(c) != std::string_view::npos) {
      result += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      result += c;
    }
  }
  return result;
}

std::string queryToLink(const std::string& text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      result += text[i++];
      continue;
    }
    if (text.size() - i < 3) {
      result.append(text, i);
      break;
    }
    if (isHex(text[i + 1]) && isHex(text[i + 2])) {
      result += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 3;
    } else {
      result += text[i++];
    }
  }
  return result;
}

namespace base64 {
std::string encode(std::span<const uint8_t> bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  result.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) result += alphabet[(group >> shift) & 0x3F];
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    result += alphabet[(group >> 18) & 0x3F];
    result += alphabet[(group >> 12) & 0x3F];
    result += rest == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
    result += '=';
  }
  return result;
}
}  // namespace base64

}  // namespace oxmira
