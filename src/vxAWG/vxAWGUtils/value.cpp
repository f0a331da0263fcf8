#include "vxAWG/vxAWGUtils/value.h"

#include <fmt/format.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <stdexcept>

#include <locale.h>

namespace oxmira {
namespace {

// Program text is read the same way whatever locale the host process has set.
locale_t cNumericLocale() {
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

double textToDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = strtod_l(begin, &end, cNumericLocale());
  if (end == begin) {
    throw std::invalid_argument("stod");
  }
  if (errno == ERANGE) {
    throw std::out_of_range("stod");
  }
  return value;
}

[[noreturn]] void throwForNoValue(ValueType type, const char* conversion) {
  const char* kind = type == ValueType::Unspecified ? "unspecified" : "unknown";
  throw ValueException(fmt::format("{} value type detected in {} conversion", kind, conversion));
}

}  // namespace

std::string Value::toString() const {
  switch (type_) {
    case ValueType::Int:
      return std::to_string(std::get<int32_t>(payload_));
    case ValueType::Bool:
      return std::get<bool>(payload_) ? "1" : "0";
    case ValueType::Double:
      return fmt::format("{:.6f}", std::get<double>(payload_));
    case ValueType::String:
      return std::get<std::string>(payload_);
    default:
      throwForNoValue(type_, "toString");
  }
}

double Value::toDouble() const {
  switch (type_) {
    case ValueType::Int:
      return std::get<int32_t>(payload_);
    case ValueType::Bool:
      return std::get<bool>(payload_) ? 1.0 : 0.0;
    case ValueType::Double:
      return std::get<double>(payload_);
    case ValueType::String:
      return textToDouble(std::get<std::string>(payload_));
    default:
      throwForNoValue(type_, "toDouble");
  }
}

}  // namespace oxmira
