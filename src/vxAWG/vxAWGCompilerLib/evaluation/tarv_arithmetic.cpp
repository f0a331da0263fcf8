// Arithmetic operators: compile-time values are folded, vars get instructions into a fresh register,
// strings are joined and waveforms are combined through the waveform generator.

#include <fmt/format.h>

#include <cmath>

#include "utils/numbers.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

namespace detail {
namespace {

// A result without a single value answers false here, so callers may pass an empty result without
// checking it first.
bool isArgWave(const EvalResults& results) {
  const EvalResultValue* value = single(results);
  return value != nullptr && value->varSubType == eSUBARG;
}

// One generator call; its refusal is reported at the current line and leaves an empty result.
std::shared_ptr<EvalResults> generate(const std::string& function, const std::vector<Value>& arguments,
                                      FrontendLoweringContext& context) {
  // Both generator exceptions become reported errors, and anything else passes through. The caller
  // still gets a non-null, empty result, which matters because the callers below dereference what
  // they receive.
  try {
    return context.waveformGenerator->eval(function, arguments);
  } catch (const WaveformGeneratorValueException& failure) {
    reportError(context, failure.what(), -1);
  } catch (const WaveformGeneratorException& failure) {
    reportError(context, failure.what(), -1);
  }
  return makeEvalResults();
}

}  // namespace

// The operands go to the generator in the order given. An eSUBARG operand short-circuits the call
// and becomes the result itself; a is tested first, so it wins when both are eSUBARG.
std::shared_ptr<EvalResults> combineWaveforms(const std::string& function, const EvalResults& a,
                                              const EvalResults& b, FrontendLoweringContext& context) {
  if (isArgWave(a)) return makeEvalResults(a);
  if (isArgWave(b)) return makeEvalResults(b);
  return generate(function, {a.getValue(), b.getValue()}, context);
}

// Turns a number into a waveform of equal samples so that it can be added to another one: for an
// 800-sample wave plus 0.5 the call is rect(800, 0.5).
std::shared_ptr<EvalResults> constWaveform(int32_t samples, double amplitude, FrontendLoweringContext& context) {
  return generate("rect", {Value(samples), Value(amplitude)}, context);
}

// The generator's "scale" takes the waveform first and the factor second, the reverse of this
// parameter order. An eSUBARG waveform comes back as the same pointer, with its factor ignored.
std::shared_ptr<EvalResults> scaleWaveform(const EvalResults& factor, std::shared_ptr<EvalResults> waveform,
                                           FrontendLoweringContext& context) {
  if (isArgWave(*waveform)) return waveform;
  return generate("scale", {waveform->getValue(), factor.getValue()}, context);
}

// Wraps a plain integer as a double result so that the overload above can take it; the
// subtractions below use it with -1 to negate a waveform.
std::shared_ptr<EvalResults> scaleWaveform(int32_t factor, std::shared_ptr<EvalResults> waveform,
                                           FrontendLoweringContext& context) {
  EvalResults constant;
  constant.setValue(static_cast<double>(factor));
  return scaleWaveform(constant, std::move(waveform), context);
}

// The length is looked up in the wavetable by the waveform's name. It is clamped before narrowing,
// since a plain cast of 3000000000 would come out as -1294967296 instead of 2147483647.
int32_t waveformLength(const EvalResults& waveform, FrontendLoweringContext& context) {
  const uint64_t length = context.wavetable->getWaveformSampleLength(waveform.getValue().toString());
  return static_cast<int32_t>(std::min<uint64_t>(length, INT32_MAX));
}

void reportTypes(FrontendLoweringContext& context, ErrorMessageT message, const EvalResults& left,
                 const EvalResults& right) {
  reportError(context, errMsg.format(message, str(typeOf(left)), str(typeOf(right))), -1);
}

}  // namespace detail

namespace {

using detail::isCompileTimeNumber;
using detail::single;
using detail::typeOf;

// The folded answer of two compile-time operands: the combined type and sub-type, the double `answer`.
void fold(EvalResults& results, const EvalResults& left, const EvalResults& right, double answer) {
  // Both operands must hold a single value, because the pointers are dereferenced unchecked.
  // Callers ensure this by testing the operand types first.
  const EvalResultValue& l = *single(left);
  const EvalResultValue& q = *single(right);
  // The answer stays a double whatever the operand types are, so 7 / 2 folds to 3.5 and is not
  // truncated.
  results.setValue(combine(l.varType, q.varType), combine(l.varSubType, q.varSubType), Value(answer));
}

// `+` and `-`: the first row of their table that the operands' types match.
std::shared_ptr<EvalResults> additive(bool plus, FrontendLoweringContext& context, EvalResults& left,
                                      EvalResults& right) {
  const VarType leftType = typeOf(left);
  const VarType rightType = typeOf(right);
  const AsmCommands& commands = *context.asmCommands;
  auto results = makeEvalResults();
  // Moves the operands' pending instructions into the result before a register is allocated and
  // used, so the code that computes an operand runs ahead of the code that reads it. Operands are
  // taken in the listed order, left before right. Their asmList is moved from afterwards, but
  // their values and register numbers are still read below.
  const auto intoRegister = [&](std::initializer_list<EvalResults*> operands) {
    for (EvalResults* operand : operands) detail::takeInstructions(results->asmList, std::move(operand->asmList), context);
    const AsmRegister reg(Resources::getRegisterNumber());
    results->setValue(eVAR, reg.number());
    return reg;
  };
  if (leftType == eVAR && isCompileTimeNumber(rightType)) {
    const AsmRegister reg = intoRegister({&left});
    const EvalResultValue& l = *single(left);
    if (plus) {
      commands.addi(results->asmList, reg, l.reg, single(right)->value);
    } else {
      // Subtracting a constant is emitted as adding its negative: x - 5 becomes an addi of -5. The
      // negation is done in unsigned arithmetic because negating INT32_MIN as a signed integer
      // overflows; here it wraps back to INT32_MIN.
      const auto negated = static_cast<int32_t>(0u - static_cast<uint32_t>(single(right)->value.toInt()));
      commands.addi(results->asmList, reg, l.reg, Immediate(negated));
    }
  } else if (isCompileTimeNumber(leftType) && rightType == eVAR) {
    const AsmRegister reg = intoRegister({&right});
    const EvalResultValue& q = *single(right);
    if (plus) {
      commands.addi(results->asmList, reg, q.reg, single(left)->value);
    } else {
      // The constant has to be in the register before the var is subtracted, as the operands
      // cannot be swapped: 10 - x first puts 10 into reg through register 0, then subr takes x off
      // it.
      commands.addi(results->asmList, reg, AsmRegister(0), single(left)->value);
      commands.subr(results->asmList, reg, q.reg);
    }
  } else if (leftType == eVAR && rightType == eVAR) {
    const AsmRegister reg = intoRegister({&left, &right});
    // addr and subr change their first register in place, so the left var is copied into the fresh
    // register first. Working on its own register would alter the variable itself.
    commands.addi(results->asmList, reg, single(left)->reg, Immediate(0));
    if (plus) {
      commands.addr(results->asmList, reg, single(right)->reg);
    } else {
      commands.subr(results->asmList, reg, single(right)->reg);
    }
  } else if (isCompileTimeNumber(leftType) && isCompileTimeNumber(rightType)) {
    const double a = single(left)->value.toDouble();
    const double b = single(right)->value.toDouble();
    fold(*results, left, right, plus ? a + b : a - b);
  } else if (plus && leftType == eSTRING && rightType == eSTRING) {
    const EvalResultValue& l = *single(left);
    const EvalResultValue& q = *single(right);
    const std::string first = l.value.toString();
    const std::string second = q.value.toString();
    // The limit applies to the joined length and is checked before the strings are concatenated; a
    // length exactly at the limit is accepted. A refused join leaves the result without a value.
    if (first.size() + second.size() > kMaxCompileTimeString) {
      detail::reportError(context,
                          fmt::format("a compile-time string may hold at most {} characters", kMaxCompileTimeString),
                          -1);
    } else {
      results->setValue(eSTRING, combine(l.varSubType, q.varSubType), Value(first + second));
    }
  } else if (leftType == eWAVE && rightType == eWAVE) {
    // Subtraction is built from the same "add" call, as left + (-1 * right), so it costs one more
    // generator call than addition.
    results = plus ? detail::combineWaveforms("add", left, right, context)
                   : detail::combineWaveforms(
                         "add", left, *detail::scaleWaveform(-1, makeEvalResults(right), context),
                         context);
  } else if (leftType == eWAVE && isCompileTimeNumber(rightType)) {
    // Tested before the length lookup, so an eSUBARG wave is returned without asking the wavetable
    // for its length or generating a constant.
    if (single(left)->varSubType == eSUBARG) {
      results = makeEvalResults(left);
    } else {
      const double c = single(right)->value.toDouble();
      // The sign goes into the constant, so no scaling is needed: for an 800-sample w, w - 0.25
      // adds rect(800, -0.25) to w.
      const auto constant = detail::constWaveform(detail::waveformLength(left, context), plus ? c : -c, context);
      results = detail::combineWaveforms("add", left, *constant, context);
    }
  } else if (isCompileTimeNumber(leftType) && rightType == eWAVE) {
    if (single(right)->varSubType == eSUBARG) {
      results = makeEvalResults(right);
    } else {
      // Here the constant keeps its sign and the waveform is negated instead, so 1 - w becomes
      // rect(n, 1) + (-1 * w), with n the length of w.
      const auto constant = detail::constWaveform(detail::waveformLength(right, context),
                                                  single(left)->value.toDouble(), context);
      results = plus ? detail::combineWaveforms("add", *constant, right, context)
                     : detail::combineWaveforms(
                           "add", *constant,
                           *detail::scaleWaveform(-1, makeEvalResults(right), context), context);
    }
  } else {
    // Also reached by two strings under minus, since joining is limited to plus, and by a wave
    // paired with a var.
    detail::reportTypes(context, plus ? ErrorMessageT(115) : ErrorMessageT(116), left, right);
  }
  // Set last because several branches replace the whole result, some with one made from an
  // operand. Refused operations get the text too.
  results->text = detail::joinText(context, left, plus ? " + " : " - ", right);
  return results;
}

// var * natural number, shift and add from the highest set bit down.
std::shared_ptr<EvalResults> computeMult(EvalResults& variable, const EvalResults& constant,
                                         FrontendLoweringContext& context) {
  auto results = makeEvalResults();
  const double factor = single(constant)->value.toDouble();
  // Refuses factors such as 2.5 and -3. This comes before the eSUBARG test, so a bad factor is
  // reported even when the var is eSUBARG.
  if (!floatEqual(factor, std::floor(factor)) || factor < 0) {
    detail::reportError(context, errMsg[ErrorMessageT(138)], -1);
    return results;
  }
  // An eSUBARG operand yields a result made from the var, with no new register and no
  // multiplication code.
  if (single(variable)->varSubType == eSUBARG || single(constant)->varSubType == eSUBARG) {
    return makeEvalResults(variable);
  }
  const auto bits = static_cast<uint32_t>(single(constant)->value.toInt());
  const AsmRegister source = single(variable)->reg;
  const AsmCommands& commands = *context.asmCommands;
  const AsmRegister reg(Resources::getRegisterNumber());
  results->setValue(eVAR, reg.number());
  detail::takeInstructions(results->asmList, std::move(variable.asmList), context);
  // With no bit set the loop below would never write reg, so the zero is stored explicitly.
  if (bits == 0) {
    results->addAssembler(commands.asmZero(reg));
    return results;
  }
  // Leading zero bits emit nothing; the highest set bit copies the source, and each lower bit
  // doubles reg and then adds the source if set. For factor 10 (binary 1010) reg goes x, 2x, 4x,
  // 5x, 10x. The source is read again at each set bit, which is why the product needs a register
  // of its own.
  bool started = false;
  for (int bit = 31; bit >= 0; --bit) {
    const bool set = ((bits >> bit) & 1u) != 0;
    if (started) {
      results->addAssembler(commands.ssl(reg));
      if (set) results->addAssembler(commands.addr(reg, source));
    } else if (set) {
      commands.addi(results->asmList, reg, source, Immediate(0));
      started = true;
    }
  }
  return results;
}

// Every branch has to assign results, because the text is written through that pointer at the end.
std::shared_ptr<EvalResults> multiply(FrontendLoweringContext& context, EvalResults& left,
                                      EvalResults& right) {
  const VarType leftType = typeOf(left);
  const VarType rightType = typeOf(right);
  std::shared_ptr<EvalResults> results;
  if (leftType == eVAR && isCompileTimeNumber(rightType)) {
    results = computeMult(left, right, context);
  } else if (isCompileTimeNumber(leftType) && rightType == eVAR) {
    // Swapped because computeMult expects the var first; the text below still shows the operands
    // in source order.
    results = computeMult(right, left, context);
  } else if (isCompileTimeNumber(leftType) && isCompileTimeNumber(rightType)) {
    results = makeEvalResults();
    fold(*results, left, right, single(left)->value.toDouble() * single(right)->value.toDouble());
  } else if (leftType == eWAVE && rightType == eWAVE) {
    results = detail::combineWaveforms("multiply", left, right, context);
  } else if (isCompileTimeNumber(leftType) && rightType == eWAVE) {
    results = detail::scaleWaveform(left, makeEvalResults(right), context);
  } else if (leftType == eWAVE && isCompileTimeNumber(rightType)) {
    results = detail::scaleWaveform(right, makeEvalResults(left), context);
  } else {
    results = makeEvalResults();
    detail::reportTypes(context, ErrorMessageT(140), left, right);
  }
  results->text = detail::joinText(context, left, " * ", right);
  return results;
}

// A zero divisor (0.0 or -0.0) is refused with message 41; the result then has no text either.
bool refuseZeroDivisor(const EvalResults& divisor, FrontendLoweringContext& context) {
  // True means the error has already been reported, and the caller must return before it computes
  // the quotient or remainder. The divisor must hold a single value.
  if (!floatEqual(single(divisor)->value.toDouble(), 0.0)) return false;
  detail::reportError(context, errMsg[ErrorMessageT(41)], -1);
  return true;
}

std::shared_ptr<EvalResults> divide(FrontendLoweringContext& context, EvalResults& left,
                                    EvalResults& right) {
  const VarType leftType = typeOf(left);
  const VarType rightType = typeOf(right);
  std::shared_ptr<EvalResults> results = makeEvalResults();
  // Tested first, so a var on either side gives message 225 whatever the other operand's type is.
  if (leftType == eVAR || rightType == eVAR) {
    detail::reportError(context, errMsg[ErrorMessageT(225)], -1);
  } else if (isCompileTimeNumber(leftType) && isCompileTimeNumber(rightType)) {
    if (refuseZeroDivisor(right, context)) return results;
    fold(*results, left, right, single(left)->value.toDouble() / single(right)->value.toDouble());
  } else if (isCompileTimeNumber(leftType) && rightType == eWAVE) {
    detail::reportError(context, errMsg[ErrorMessageT(42)], -1);
  } else if (leftType == eWAVE && isCompileTimeNumber(rightType)) {
    if (refuseZeroDivisor(right, context)) return results;
    // Division by a number is scaling by its reciprocal: w / 4 scales w by 0.25. The reciprocal
    // goes into a copy so that the right operand stays as it was for the text.
    EvalResults reciprocal(right);
    reciprocal.setValue(1.0 / single(right)->value.toDouble());
    results = detail::scaleWaveform(reciprocal, makeEvalResults(left), context);
  } else {
    detail::reportTypes(context, ErrorMessageT(141), left, right);
  }
  results->text = detail::joinText(context, left, " / ", right);
  return results;
}

// Only compile-time values; a zero divisor is refused as in a division.
std::shared_ptr<EvalResults> modulo(FrontendLoweringContext& context, EvalResults& left,
                                    EvalResults& right) {
  auto results = makeEvalResults();
  // Vars have no message of their own here, unlike in divide; they fall into the type error with
  // message 142.
  if (isCompileTimeNumber(typeOf(left)) && isCompileTimeNumber(typeOf(right))) {
    if (refuseZeroDivisor(right, context)) return results;
    // std::fmod works on fractions and gives the remainder the sign of the left operand: 5.5 % 2
    // is 1.5 and -7 % 3 is -1.
    fold(*results, left, right, std::fmod(single(left)->value.toDouble(), single(right)->value.toDouble()));
  } else {
    detail::reportTypes(context, ErrorMessageT(142), left, right);
  }
  results->text = detail::joinText(context, left, " % ", right);
  return results;
}

}  // namespace

// The operands are non-const because a var's instructions are moved out of them into the product,
// so their instruction lists should not be used again afterwards.
std::shared_ptr<EvalResults> TarvMult::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                FrontendLoweringContext& context, FrontendLoweringState& /*state*/,
                                                EvalResults& left, EvalResults& right) const {
  return multiply(context, left, right);
}

std::shared_ptr<EvalResults> TarvDiv::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                               FrontendLoweringContext& context, FrontendLoweringState& /*state*/,
                                               EvalResults& left, EvalResults& right) const {
  return divide(context, left, right);
}

// Emits no instructions: the result is either a folded number or a reported error.
std::shared_ptr<EvalResults> TarvMod::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                               FrontendLoweringContext& context, FrontendLoweringState& /*state*/,
                                               EvalResults& left, EvalResults& right) const {
  return modulo(context, left, right);
}

std::shared_ptr<EvalResults> TarvPlus::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                FrontendLoweringContext& context, FrontendLoweringState& /*state*/,
                                                EvalResults& left, EvalResults& right) const {
  // Plus and minus share one function, so a change to the type pairings there affects both
  // operators.
  return additive(true, context, left, right);
}

std::shared_ptr<EvalResults> TarvMinus::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                 FrontendLoweringContext& context, FrontendLoweringState& /*state*/,
                                                 EvalResults& left, EvalResults& right) const {
  // The false flag selects subtraction, which also rules out the string join and changes the type
  // error from message 115 to 116.
  return additive(false, context, left, right);
}

}  // namespace oxmira
