/*
 * Converts compile-time argument values for the built-in handlers; a conversion that throws, or a
 * number outside the accepted range, ends in invalidValue, so the caller sees one kind of
 * exception carrying the argument's index.
 */
#include "vxAWG/vxAWGCompilerLib/builtins/builtin_support.h"

#include <cmath>
#include <exception>
#include <limits>

#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"

namespace oxmira::builtin {

AsmRegister newRegister() {
  return AsmRegister(Resources::getRegisterNumber());
}

float toFloat(double value) noexcept {
  constexpr double largest = static_cast<double>(std::numeric_limits<float>::max());
  // A NaN fails both comparisons and stays NaN through the cast. A double just above the largest
  // float becomes infinity, even where rounding would have given that float.
  if (value > largest) return std::numeric_limits<float>::infinity();
  if (value < -largest) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

void invalidValue(std::size_t index, std::string_view function) {
  throw CustomFunctionsValueException(errMsg.format(ErrorMessageT(110), index, function), index);
}

int32_t toInt(const EvalResultValue& argument, std::size_t index, std::string_view function) {
  const Value& value = argument.value;
  if (value.type() == ValueType::Double) {
    const double number = value.toDouble();
    // Both bounds are exclusive because the fraction is dropped: -2147483648.5 passes as
    // -2147483648 and 4294967295.5 as 4294967295, while 4294967296.0 is refused.
    if (!std::isfinite(number) || number <= -2147483649.0 || number >= 4294967296.0) {
      invalidValue(index, function);
    }
  }
  try {
    return value.toInt();
  } catch (const std::exception&) {
    // invalidValue never returns, so no result is needed after the handler.
    invalidValue(index, function);
  }
}

bool toBool(const EvalValues& args, std::size_t index, std::string_view function) {
  try {
    return args.at(index).value.toBool();
  } catch (const std::exception&) {
    invalidValue(index, function);
  }
}

double toDouble(const EvalValues& args, std::size_t index, std::string_view function,
                bool allowNonFinite) {
  double number = 0.0;
  try {
    number = args.at(index).value.toDouble();
  } catch (const std::exception&) {
    invalidValue(index, function);
  }
  // A NaN or infinity that converted without an exception is refused here.
  if (!allowNonFinite && !std::isfinite(number)) invalidValue(index, function);
  return number;
}

}  // namespace oxmira::builtin
