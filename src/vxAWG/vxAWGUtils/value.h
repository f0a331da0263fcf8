#pragma once
// The compile-time scalar of the sequencer compiler: an integer, a truth value, a double or a text,
// tagged with its kind. Values are plain copies; conversions never change the value and fail with
// `ValueException` for a value that holds nothing (`Unspecified`). No constructor guesses the kind from
// the content: a text holding a digit is a text.

#include <cstdint>
#include <string>
#include <variant>

#include "vxAWG/vxAWGUtils/text_exception.h"

namespace oxmira {

enum class ValueType : int { Unspecified = 0, Int = 1, Bool = 2, Double = 3, String = 4 };

class ValueException : public TextException {
 public:
  explicit ValueException(std::string message) : TextException(std::move(message), "Value Exception") {}
};

class Value {
 public:
  // Unspecified; its payload is the integer 0.
  Value() = default;
  explicit Value(int32_t value) : type_(ValueType::Int), payload_(value) {}
  explicit Value(double value) : type_(ValueType::Double), payload_(value) {}
  explicit Value(std::string value) : type_(ValueType::String), payload_(std::move(value)) {}
  explicit Value(const char* value) : Value(std::string(value)) {}
  // A truth value; the compiler keeps its own truth values as the integers 1 and 0.
  static Value boolean(bool value) {
    Value made;
    made.type_ = ValueType::Bool;
    made.payload_ = value;
    return made;
  }

  ValueType type() const noexcept { return type_; }

  // Int itself, Bool 1 or 0; a Double truncated toward zero, where 2^31 to 2^32 - 1 read as the signed
  // number with the same 32 bits and values beyond fail with boost::numeric's positive_overflow or
  // negative_overflow (a NaN fails with ValueException); a String read as a decimal integer (leading
  // blanks skipped, reading stops at the first other character; no digits: std::invalid_argument, beyond
  // 64 bits: std::out_of_range) of which the low 32 bits are kept.
  int32_t toInt() const;
  // Int not zero, Bool itself, a Double of magnitude at least 2^-52, a String only when it is "true".
  bool toBool() const;
  // Int and Bool in decimal (a truth value as 1 or 0), Double in fixed notation with six decimals,
  // String as it is.
  std::string toString() const;
  // Int exactly, Bool as 1.0 or 0.0, Double itself; a String is read as a floating-point number
  // (leading blanks skipped, the longest numeric prefix taken; no number: std::invalid_argument,
  // beyond the double range: std::out_of_range).
  double toDouble() const;
  // The text a String holds, read in place; null for the other kinds.
  const std::string* stringIf() const noexcept { return std::get_if<std::string>(&payload_); }

  // Values of different kinds are never equal; doubles are equal when they differ by less than 2^-52.
  // Comparing two Unspecified values fails.
  bool operator==(const Value& other) const;

 private:
  ValueType type_ = ValueType::Unspecified;
  std::variant<int32_t, bool, double, std::string> payload_{int32_t{0}};
};

}  // namespace oxmira
