#pragma once
// The compile-time scalar of the sequencer compiler: an integer, a truth value, a double or a text,
// tagged with its kind. Values are plain copies; conversions never change the value and fail with
// `ValueException` for a value that holds nothing (`Unspecified`).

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

  ValueType type() const noexcept { return type_; }

  // Int and Bool in decimal (a truth value as 1 or 0), Double in fixed notation with six decimals,
  // String as it is.
  std::string toString() const;
  // Int exactly, Bool as 1.0 or 0.0, Double itself; a String is read as a floating-point number
  // (leading blanks skipped, the longest numeric prefix taken; no number: std::invalid_argument,
  // beyond the double range: std::out_of_range).
  double toDouble() const;

 private:
  ValueType type_ = ValueType::Unspecified;
  std::variant<int32_t, bool, double, std::string> payload_{int32_t{0}};
};

}  // namespace oxmira
