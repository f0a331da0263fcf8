#include "api/common/api_command_formatter.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>

#include "api/common/api_command_formatter_impl.h"
#include "logging/log_record.h"
#include "utils/escape.h"

namespace oxmira {

namespace detail {

namespace {

constexpr std::array<std::string_view, 9> kVectorNames = {
    "uint8", "uint16", "uint32", "uint64", "float", "double", "asciiz", "complex_float", "complex_double"};

constexpr std::array<std::string_view, 35> kPythonKeywords = {
    "False", "None",   "True",    "and",      "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",      "elif", "else",   "except", "finally",  "for",
    "from",  "global", "if",      "import",   "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",   "raise",   "return",   "try",  "while",  "with",   "yield"};

bool isIdentifierChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isControlByte(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when it starts with an invalid byte
// (overlong forms, surrogates and code points past U+10FFFF are invalid).
size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continuation = [&](size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    if (lead == 0xED && byte(1) >= 0xA0) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

std::string hexByte(unsigned char c) {
  return fmt::format("\\x{:02x}", c);
}

}  // namespace

std::string vectorName(const VectorParams& params) {
  const auto code = static_cast<uint32_t>(params.elementType);
  const std::string_view name = code < kVectorNames.size() ? kVectorNames[code] : "unknown";
  return fmt::format("vector_{}_{}", name, params.count);
}

std::string timestampText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y/%m/%d %H:%M:%S}", fmt::gmtime(now));
}

std::string streamingNote(std::string_view marker) {
  return fmt::format(
      "{0} To read the acquired data from the module, use a\n"
      "{0} while loop like the one below. This will allow the\n"
      "{0} data to be plotted while the measurement is ongoing.\n"
      "{0} Note that any device nodes that enable the streaming\n"
      "{0} of data to be acquired, must be set before the while loop.",
      marker);
}

std::string byteText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string scriptIdentifier(std::string_view text) {
  std::string identifier;
  for (char c : text) {
    if (isIdentifierChar(c)) identifier += c;
  }
  if (identifier.empty() || (identifier[0] >= '0' && identifier[0] <= '9')) identifier = "v" + identifier;
  return identifier;
}

bool isPythonKeyword(std::string_view word) {
  for (auto keyword : kPythonKeywords) {
    if (keyword == word) return true;
  }
  return false;
}

std::string pythonIdentifier(std::string_view text) {
  std::string identifier = scriptIdentifier(text);
  if (isPythonKeyword(identifier)) identifier += '_';
  return identifier;
}

std::string pythonText(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte < 0x7F && c != '\\' && c != '\'' && c != '"';
  });
  if (plain) return std::string(text);
  std::string result;
  result.reserve(text.size());
  size_t runStart = 0;
  size_t i = 0;
  const auto flushRun = [&] {
    if (i > runStart) result += escapeStringForPython(std::string(text.substr(runStart, i - runStart)));
  };
  while (i < text.size()) {
    const size_t length = utf8SequenceLength(text.substr(i));
    if (length != 0) {
      i += length;
      continue;
    }
    flushRun();
    result += hexByte(static_cast<unsigned char>(text[i]));
    runStart = ++i;
  }
  flushRun();
  return result;
}

std::string pythonBytes(const std::vector<uint8_t>& bytes) {
  std::string literal = "b'";
  for (uint8_t c : bytes) {
    if (c == '\\' || c == '\'') {
      literal += '\\';
      literal += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      literal += static_cast<char>(c);
    } else {
      literal += hexByte(c);
    }
  }
  literal += '\'';
  return literal;
}

std::string pythonDouble(double value) {
  if (std::isnan(value)) return "float('nan')";
  if (std::isinf(value)) return value > 0 ? "float('inf')" : "float('-inf')";
  return fmt::format("{}", value);
}

std::string pythonComplex(std::complex<double> value) {
  if (std::isfinite(value.real()) && std::isfinite(value.imag())) {
    return fmt::format("{} + {}j", value.real(), value.imag());
  }
  return fmt::format("complex({}, {})", pythonDouble(value.real()), pythonDouble(value.imag()));
}

std::string telnetSafeLine(std::string line) {
  bool clean = true;
  for (char c : line) clean = clean && !isControlByte(static_cast<unsigned char>(c));
  if (clean) return line;
  std::string comment = "# ";
  for (char c : line) {
    if (isControlByte(static_cast<unsigned char>(c))) {
      comment += hexByte(static_cast<unsigned char>(c));
    } else {
      comment += c;
    }
  }
  return comment;
}

}  // namespace detail

std::unique_ptr<ApiCommandFormatter> makeApiCommandFormatter(LogStyle style) {
  switch (style) {
    case LOG_STYLE_TELNET:
      return detail::makeTelnetCommandFormatter();
    case LOG_STYLE_MATLAB:
      return detail::makeMatlabCommandFormatter();
    case LOG_STYLE_PYTHON:
      return detail::makePythonCommandFormatter();
    case LOG_STYLE_DOTNET:
      return detail::makeDotNetCommandFormatter();
    case LOG_STYLE_TOOLKIT:
      return detail::makeToolkitCommandFormatter();
  }
  logging::detail::LogRecord(logging::Severity::error)
      << "Unknown format type for logger. Will fall back to default.";
  return detail::makeTelnetCommandFormatter();
}

}  // namespace oxmira
