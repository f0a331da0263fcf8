/*
 * Converts a tagged scalar to text, double, integer or truth value, and compares two of them. Each
 * method switches on `type_` and reads the matching alternative of `payload_`, so tag and payload
 * must be set together; a tag without a value ends in `throwForNoValue`. The number parsing and
 * range rules sit in the helpers ahead of the methods.
 */
#include "vxAWG/vxAWGUtils/value.h"

#include <boost/numeric/conversion/cast.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <locale.h>

namespace oxmira {
namespace {

// Program text is read the same way whatever locale the host process has set.
locale_t cNumericLocale() {
  // Created on first use and kept for the life of the process. Under a locale with a decimal
  // comma, plain strtod would read "0.5" as 0.
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

double textToDouble(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtod_l sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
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

// The double machine epsilon: the bound of truth and of equality of doubles.
constexpr double kEpsilon = 0x1p-52;

// Being noreturn, it lets the default branches of the callers end without a return value.
[[noreturn]] void throwForNoValue(ValueType type, const char* what) {
  const char* kind = type == ValueType::Unspecified ? "unspecified" : "unknown";
  throw ValueException(fmt::format("{} value type detected in {}", kind, what));
}

// NaN is tested apart because it compares false with any range bound. 4294967295.0 overflows the
// signed cast, passes the unsigned one and becomes -1; 4294967296.0 fails the second cast too, and
// that exception leaves the function.
int32_t doubleToInt(double value) {
  if (std::isnan(value)) {
    throw ValueException("not a number in toInt conversion");
  }
  try {
    return boost::numeric_cast<int32_t>(value);
  } catch (const boost::numeric::positive_overflow&) {
    // Up to 2^32 - 1 the value is the unsigned reading of the 32 bits.
    return static_cast<int32_t>(boost::numeric_cast<uint32_t>(value));
  }
}

int32_t textToInt(const std::string& text) {
  const long long value = std::stoll(text);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long long>(value)));
}

}  // namespace

std::string Value::toString() const {
  switch (type_) {
    case ValueType::Int:
      return std::to_string(std::get<int32_t>(payload_));
    case ValueType::Bool:
      return std::get<bool>(payload_) ? "1" : "0";
    case ValueType::Double:
      // Six decimals lose precision: 0.0000001 becomes "0.000000", which reads back as zero.
      return fmt::format("{:.6f}", std::get<double>(payload_));
    case ValueType::String:
      return std::get<std::string>(payload_);
    default:
      throwForNoValue(type_, "toString conversion");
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
      throwForNoValue(type_, "toDouble conversion");
  }
}

int32_t Value::toInt() const {
  switch (type_) {
    case ValueType::Int:
      return std::get<int32_t>(payload_);
    case ValueType::Bool:
      return std::get<bool>(payload_) ? 1 : 0;
    case ValueType::Double:
      return doubleToInt(std::get<double>(payload_));
    case ValueType::String:
      return textToInt(std::get<std::string>(payload_));
    default:
      throwForNoValue(type_, "toInt conversion");
  }
}

bool Value::toBool() const {
  switch (type_) {
    case ValueType::Int:
      return std::get<int32_t>(payload_) != 0;
    case ValueType::Bool:
      return std::get<bool>(payload_);
    case ValueType::Double:
      // A NaN fails this comparison and so counts as false.
      return std::fabs(std::get<double>(payload_)) >= kEpsilon;
    case ValueType::String:
      // Only this exact spelling is true; the text "1" is false here although `toInt` reads it as
      // 1.
      return std::get<std::string>(payload_) == "true";
    default:
      throwForNoValue(type_, "toBool conversion");
  }
}

bool Value::operator==(const Value& other) const {
  // Kinds are not converted, so the integer 1 and the double 1.0 differ. An Unspecified value
  // against another kind returns here and does not throw.
  if (type_ != other.type_) {
    return false;
  }
  switch (type_) {
    case ValueType::Int:
    case ValueType::Bool:
    case ValueType::String:
      return payload_ == other.payload_;
    case ValueType::Double:
      // The bound is absolute. 0.1 + 0.2 equals 0.3, being 2^-54 apart, but neighbouring doubles
      // from 1 upwards are at least 2^-52 apart and stay distinct.
      return std::fabs(std::get<double>(payload_) - std::get<double>(other.payload_)) < kEpsilon;
    default:
      throwForNoValue(type_, "comparison");
  }
}

}  // namespace oxmira
