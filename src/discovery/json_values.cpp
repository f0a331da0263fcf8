#include "discovery/json_values.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

namespace oxmira {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// An optional sign followed by one or more digits and nothing else; the magnitude must fit `max`.
struct SignedMagnitude {
  bool negative;
  std::uint64_t magnitude;
};

std::optional<SignedMagnitude> parseStrictInteger(std::string_view text, std::uint64_t max) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (digit > max || magnitude > (max - digit) / 10) {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + digit;
  }
  return SignedMagnitude{negative, magnitude};
}

std::string stringUpToNul(const boost::json::string& s) {
  const std::string_view view(s.data(), s.size());
  return std::string(view.substr(0, view.find('\0')));
}

template <typename T>
std::optional<T> readUnsigned(const boost::json::value& value) {
  constexpr std::uint64_t max = std::numeric_limits<T>::max();
  if (const auto* text = value.if_string()) {
    const auto parsed = parseStrictInteger(std::string_view(text->data(), text->size()), max);
    if (!parsed) {
      return std::nullopt;
    }
    return static_cast<T>(parsed->negative ? (0 - parsed->magnitude) : parsed->magnitude);
  }
  if (const auto* integer = value.if_int64()) {
    return static_cast<T>(static_cast<std::uint64_t>(*integer));
  }
  if (const auto* unsignedInteger = value.if_uint64()) {
    if (*unsignedInteger > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<T>(*unsignedInteger);
  }
  return std::nullopt;
}

std::optional<bool> readBool(const boost::json::value& value) {
  if (const auto* text = value.if_string()) {
    const auto parsed = parseStrictInteger(std::string_view(text->data(), text->size()), 1);
    if (!parsed || (parsed->negative && parsed->magnitude != 0)) {
      return std::nullopt;
    }
    return parsed->magnitude == 1;
  }
  if (const auto* integer = value.if_int64()) {
    return *integer != 0;
  }
  if (const auto* unsignedInteger = value.if_uint64()) {
    return *unsignedInteger != 0;
  }
  return std::nullopt;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::optional<double> parseReal(std::string_view text) {
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (body.size() >= 3 && equalsIgnoringCase(body.substr(0, 3), "nan")) {
    const auto rest = body.substr(3);
    if (rest.empty() || (rest.front() == '(' && rest.back() == ')' && rest.find(')') == rest.size() - 1)) {
      return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    }
    return std::nullopt;
  }
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // Digits with an optional decimal point, then an optional exponent; nothing else.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && isDigit(body[i])) {
    ++i;
    ++digits;
  }
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) {
      ++i;
      ++digits;
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      ++i;
    }
    std::size_t exponentDigits = 0;
    while (i < body.size() && isDigit(body[i])) {
      ++i;
      ++exponentDigits;
    }
    if (exponentDigits == 0) {
      return std::nullopt;
    }
  }
  if (i != body.size()) {
    return std::nullopt;
  }
  return sign * std::strtod(std::string(body).c_str(), nullptr);
}

}  // namespace

template <typename T>
T getValueFromJson(const boost::json::object& object, const char* key, T defaultValue) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) {
    return defaultValue;
  }
  std::optional<T> result;
  if constexpr (std::is_same_v<T, bool>) {
    result = readBool(*value);
  } else {
    result = readUnsigned<T>(*value);
  }
  return result.value_or(defaultValue);
}

template bool getValueFromJson<bool>(const boost::json::object&, const char*, bool);
template std::uint16_t getValueFromJson<std::uint16_t>(const boost::json::object&, const char*,
                                                       std::uint16_t);
template std::uint32_t getValueFromJson<std::uint32_t>(const boost::json::object&, const char*,
                                                       std::uint32_t);
template std::uint64_t getValueFromJson<std::uint64_t>(const boost::json::object&, const char*,
                                                       std::uint64_t);

std::vector<std::string> getVectorFromJson(const boost::json::object& object, const char* key,
                                           const std::vector<std::string>& defaultValue) {
  const auto* value = object.if_contains(key);
  return value == nullptr ? defaultValue : detail::getVectorValue(*value, defaultValue);
}

namespace detail {

std::string getValue(const boost::json::value& value, const char* defaultValue) {
  const auto* text = value.if_string();
  return text != nullptr ? stringUpToNul(*text) : std::string(defaultValue);
}

std::string getValue(const boost::json::value& value, const std::string& defaultValue) {
  const auto* text = value.if_string();
  return text != nullptr ? stringUpToNul(*text) : defaultValue;
}

double getValue(const boost::json::value& value, double defaultValue) {
  if (const auto* real = value.if_double()) {
    return *real;
  }
  if (const auto* text = value.if_string()) {
    return parseReal(std::string_view(text->data(), text->size())).value_or(defaultValue);
  }
  return defaultValue;
}

std::vector<std::string> getVectorValue(const boost::json::value& value,
                                        const std::vector<std::string>& defaultValue) {
  const auto* array = value.if_array();
  if (array == nullptr) {
    return defaultValue;
  }
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const auto& element : *array) {
    texts.push_back(getValue(element, ""));
  }
  return texts;
}

std::uint32_t readVersion(const boost::json::value* value) {
  if (value == nullptr || !value->is_string()) {
    return 0;
  }
  const auto& s = value->get_string();
  std::string_view text(s.data(), s.size());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  std::size_t digits = 0;
  while (digits < text.size() && isDigit(text[digits])) {
    ++digits;
  }
  const auto parsed = parseStrictInteger(text.substr(0, digits), std::numeric_limits<std::uint64_t>::max());
  if (!parsed) {
    return 0;
  }
  const std::uint64_t number = negative ? 0 - parsed->magnitude : parsed->magnitude;
  return static_cast<std::uint32_t>(number);
}

std::string getStringFromJson(const boost::json::object& object, const char* key,
                              const std::string& defaultValue) {
  const auto* value = object.if_contains(key);
  return value == nullptr ? defaultValue : getValue(*value, defaultValue);
}

}  // namespace detail
}  // namespace oxmira
