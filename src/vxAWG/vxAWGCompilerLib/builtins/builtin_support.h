#pragma once
// Small pieces the built-in handlers share: argument type tests and conversions of compile-time arguments
// that never let a bad value reach an integer conversion unchecked. A value that does not convert (a NaN,
// a number beyond the 32-bit range, a text that is no number) is the built-in's message 110 at that
// argument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"

namespace oxmira::builtin {

// Register 0, which always reads zero; and the absent register.
inline const AsmRegister R0{0};
inline const AsmRegister noRegister{-1};

// A register of its own for a value, drawn from the compilation's counter.
AsmRegister newRegister();

// The waveform name a wave or string argument carries; empty for one without a value.
inline std::string waveName(const EvalResultValue& value) {
  return value.value.type() == ValueType::Unspecified ? std::string() : value.value.toString();
}
// Whether waveName(value) is empty, without making the name: a number's text never is.
inline bool namesNothing(const EvalResultValue& value) noexcept {
  if (value.value.type() == ValueType::Unspecified) return true;
  const std::string* text = value.value.stringIf();
  return text != nullptr && text->empty();
}

// A compile-time number: const or cvar.
inline bool isConstant(const EvalResultValue& value) noexcept {
  return value.varType == eCONST || value.varType == eCVAR;
}

// A var, const or cvar.
inline bool isNumber(const EvalResultValue& value) noexcept {
  return value.varType == eVAR || isConstant(value);
}

// args[index] as a 32-bit int (a double truncated toward zero, within the signed range or read as its
// 32 bits up to 2^32 - 1); anything else is message 110 at `index`.
int32_t toInt(const EvalResultValue& value, std::size_t index, std::string_view function);
inline int32_t toInt(const EvalValues& args, std::size_t index, std::string_view function) {
  return toInt(args.at(index), index, function);
}
// args[index] as a double, which must be finite unless `allowNonFinite`; anything else is message 110
// at `index`.
double toDouble(const EvalValues& args, std::size_t index, std::string_view function,
                bool allowNonFinite = false);

// args[index] as a truth value; a value that has none is message 110 at `index`.
bool toBool(const EvalValues& args, std::size_t index, std::string_view function);

// A parameter of a user function whose value is not known yet.
inline bool isOpenParameter(const EvalResultValue& value) noexcept {
  return value.varSubType == eSUBARG && value.value.type() == ValueType::Unspecified;
}

// The double in single precision; beyond the float range the infinity of its sign (no undefined
// narrowing).
float toFloat(double value) noexcept;

// Message 110 for argument `index` of `function`, as a value exception.
[[noreturn]] void invalidValue(std::size_t index, std::string_view function);

}  // namespace oxmira::builtin
