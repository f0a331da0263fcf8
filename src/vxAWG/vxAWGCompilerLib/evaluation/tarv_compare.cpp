// Shifts and comparisons: folded for compile-time values, instructions into a fresh register for vars.

#include <cmath>
#include <utility>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {
namespace {

using detail::isCompileTimeNumber;
using detail::single;
using detail::typeOf;

// Evaluates the shift and comparison operators on two already evaluated operands. If both are
// compile-time numbers the result is computed at once; if a var is involved, the operands'
// instruction lists are moved into the result and code is appended that leaves the answer in a
// newly numbered register, so the vars' own registers keep their values. Shifts go through
// evalShift. Comparisons go through compare, which gets one of three basic tests from evalCompare
// and flips it with invertBool for the opposite operator. Register numbers and labels come from
// the static counters in Resources, and unsupported type pairs are reported through the context.
int32_t negated(int32_t value) {
  return static_cast<int32_t>(0u - static_cast<uint32_t>(value));
}

// A shift count: its magnitude modulo 32 and whether it reverses the direction.
struct ShiftCount {
  // The magnitude is taken in unsigned arithmetic because negating the lowest int32_t would
  // overflow. A count of -33 gives 1 position reversed, 32 gives 0 positions, and the lowest
  // int32_t also gives 0.
  explicit ShiftCount(int32_t count)
      : positions(static_cast<int>((count < 0 ? 0u - static_cast<uint32_t>(count) : static_cast<uint32_t>(count)) & 31u)),
        reversed(count < 0) {}
  int positions;
  bool reversed;
};

// Shifts right when exactly one of `right` and a negative count holds, so 8 >> -1 is 8 << 1 = 16.
// The left shift runs on the unsigned value so that bits pushed through the sign position are
// dropped without signed overflow.
int32_t foldShift(int32_t value, int32_t count, bool right) {
  const ShiftCount shift(count);
  if (right != shift.reversed) return value >> shift.positions;
  return static_cast<int32_t>(static_cast<uint32_t>(value) << shift.positions);
}

std::shared_ptr<EvalResults> evalShift(EvalResults& left, EvalResults& right, bool toRight,
                                       FrontendLoweringContext& context) {
  auto results = makeEvalResults();
  const VarType leftType = typeOf(left);
  const VarType rightType = typeOf(right);
  const auto refuse = [&] { detail::reportTypes(context, ErrorMessageT(214), left, right); };
  if (isCompileTimeNumber(leftType) && isCompileTimeNumber(rightType)) {
    const EvalResultValue& l = *single(left);
    const EvalResultValue& r = *single(right);
    results->setValue(combine(leftType, rightType), combine(l.varSubType, r.varSubType),
                      Value(foldShift(l.value.toInt(), r.value.toInt(), toRight)));
    return results;
  }
  // Neither operand is a var and at least one is not a number, so there is nothing to fold and no
  // register to shift.
  if (leftType != eVAR && rightType != eVAR) {
    refuse();
    return results;
  }
  // Left operand's instructions go first, then the right's: both must have run before the shift
  // reads their registers.
  const AsmCommands& commands = *context.asmCommands;
  detail::takeInstructions(results->asmList, std::move(left.asmList), context);
  detail::takeInstructions(results->asmList, std::move(right.asmList), context);
  const VarSubType leftSub = single(left) != nullptr ? single(left)->varSubType : eSUBNONE;
  const VarSubType rightSub = single(right) != nullptr ? single(right)->varSubType : eSUBNONE;
  const AsmRegister reg(Resources::getRegisterNumber());
  results->setValue(eVAR, combine(leftSub, rightSub), Value(), reg.number());
  // The value to shift is either the left var's register or, for a constant such as 1 << n, a
  // fresh register loaded by adding the constant to register 0, which serves as the zero source.
  AsmRegister source;
  if (leftType == eVAR) {
    source = single(left)->reg;
  } else if (isCompileTimeNumber(leftType)) {
    source = AsmRegister(Resources::getRegisterNumber());
    commands.addi(results->asmList, source, AsmRegister(0), single(left)->value);
  } else {
    refuse();
    return results;
  }
  // Each instruction shifts `reg` in place by one bit, so `reg` must hold a copy of the source
  // before the first one.
  const auto shiftOnce = [&](bool toRightNow) { return toRightNow ? commands.ssr(reg) : commands.ssl(reg); };
  // A known count needs no loop: the shifts are written out one after another, at most 31 of them.
  // x << -3 becomes a copy and three right shifts.
  if (leftType == eVAR && isCompileTimeNumber(rightType)) {
    const ShiftCount shift(single(right)->value.toInt());
    commands.addi(results->asmList, reg, source, Immediate(0));
    for (int i = 0; i < shift.positions; ++i) results->addAssembler(shiftOnce(toRight != shift.reversed));
    return results;
  }
  // Reached with a var on the left and a right operand that is neither a number nor a var.
  if (rightType != eVAR) {
    refuse();
    return results;
  }
  // A loop of single-bit shifts, backward for a negative count. A count that is a multiple of 32 shifts
  // nothing, as the folded form.
  const AsmRegister count = single(right)->reg;
  const std::string forward = Resources::newLabel("shift");
  const std::string end = Resources::newLabel("end");
  commands.addi(results->asmList, reg, source, Immediate(0));
  // Positive counts jump ahead and zero leaves with the plain copy, so only negative counts fall
  // through to the code below.
  results->addAssembler(commands.brgz(count, forward, false));
  results->addAssembler(commands.brz(count, end, false));
  const AsmRegister counter(Resources::getRegisterNumber());
  // Computes 0 - count in a separate register, so the count's var is not changed by the countdown.
  // For -33 this gives 33, and the mask leaves 1.
  results->addAssembler(commands.asmZero(counter));
  results->addAssembler(commands.subr(counter, count));
  results->asmList.append(commands.andi(counter, counter, Immediate(31)));
  // The loop tests its counter only after shifting, so a masked counter of 0 has to skip it or one
  // shift too many would run.
  results->addAssembler(commands.brz(counter, end, false));
  const std::string backwardLoop = Resources::newLabel("iloop");
  results->addAssembler(commands.asmLabel(backwardLoop));
  results->addAssembler(shiftOnce(!toRight));
  commands.addi(results->asmList, counter, counter, Immediate(-1));
  results->addAssembler(commands.brgz(counter, backwardLoop, false));
  // Register 0 tested for zero makes this an unconditional jump. Without it a negative count would
  // run on into the forward part, where -1 & 31 would add 31 shifts the other way.
  results->addAssembler(commands.brz(AsmRegister(0), end, false));
  results->addAssembler(commands.asmLabel(forward));
  // The forward path fills the same counter register straight from the count; only one of the two
  // paths runs, so they can share it.
  results->asmList.append(commands.andi(counter, count, Immediate(31)));
  results->addAssembler(commands.brz(counter, end, false));
  const std::string forwardLoop = Resources::newLabel("loop");
  results->addAssembler(commands.asmLabel(forwardLoop));
  results->addAssembler(shiftOnce(toRight));
  commands.addi(results->asmList, counter, counter, Immediate(-1));
  results->addAssembler(commands.brgz(counter, forwardLoop, false));
  results->addAssembler(commands.asmLabel(end));
  return results;
}

// Three are enough, since the other operators are their inversions: a <= b is not a > b, a >= b is
// not a < b, and a != b is not a == b.
enum class Comparison { greater, lower, equal };

// How the truth of a comparison is read off the difference T.
enum class Test { positive, notPositive, zero };

// The integer a var is compared with: exact for every integer in the var also when the constant has a
// fraction (x > 2.5 is x > 2, x < 2.5 is x < 3). `roundUp` for the comparisons that hold below the constant.
int32_t comparedInteger(const Value& constant, bool roundUp) {
  const double number = constant.toDouble();
  return Value(roundUp ? std::ceil(number) : std::floor(number)).toInt();
}

// Tells whether a var, which holds integers, can equal the constant at all. NaN compares unequal
// to itself and so counts as not integral.
bool isIntegral(const Value& constant) {
  const double number = constant.toDouble();
  return std::floor(number) == number;
}

std::shared_ptr<EvalResults> evalCompare(Comparison comparison, EvalResults& left, EvalResults& right,
                                         FrontendLoweringContext& context) {
  auto results = makeEvalResults();
  detail::takeInstructions(results->asmList, std::move(left.asmList), context);
  detail::takeInstructions(results->asmList, std::move(right.asmList), context);
  const VarType leftType = typeOf(left);
  const VarType rightType = typeOf(right);
  const AsmCommands& commands = *context.asmCommands;
  // Ordering is decided on doubles so that fractions count: 2 < 2.5 folds to 1. Equality uses
  // Value's own operator, and its result is typed eCVAR whatever the operand types.
  if (isCompileTimeNumber(leftType) && isCompileTimeNumber(rightType)) {
    const Value& a = single(left)->value;
    const Value& b = single(right)->value;
    bool truth = false;
    VarType type = combine(leftType, rightType);
    if (comparison == Comparison::equal) {
      truth = a == b;
      type = eCVAR;
    } else {
      truth = comparison == Comparison::greater ? a.toDouble() > b.toDouble() : a.toDouble() < b.toDouble();
    }
    results->setValue(type, eSUBBOOL, Value(int32_t{truth ? 1 : 0}));
    return results;
  }
  const bool leftVar = leftType == eVAR;
  const bool rightVar = rightType == eVAR;
  // Accepts var with var, var with number and number with var. Past this point at least one side
  // is a register and the other is a register or a number.
  if (!(leftVar && (rightVar || isCompileTimeNumber(rightType))) && !(rightVar && isCompileTimeNumber(leftType))) {
    detail::reportTypes(context, ErrorMessageT(146), left, right);
    return results;
  }
  // A var equal to a constant with a fraction: never.
  if (comparison == Comparison::equal && !(leftVar && rightVar)) {
    const Value& constant = leftVar ? single(right)->value : single(left)->value;
    if (!isIntegral(constant)) {
      results->setValue(eCVAR, eSUBBOOL, Value(int32_t{0}));
      return results;
    }
  }
  const AsmRegister difference(Resources::getRegisterNumber());
  const auto add = [&](AsmRegister source, int32_t immediate) {
    commands.addi(results->asmList, difference, source, Immediate(immediate));
  };
  // subr subtracts in place, so the minuend is first copied into `difference`; the operand
  // registers stay as they were.
  const auto subtract = [&](AsmRegister from, AsmRegister what) {
    add(from, 0);
    results->addAssembler(commands.subr(difference, what));
  };
  Test test = Test::positive;
  if (leftVar && rightVar) {
    const AsmRegister l = single(left)->reg;
    const AsmRegister q = single(right)->reg;
    // l < q is tested as q - l > 0, so swapping the operands lets lower share the positive test
    // with greater.
    comparison == Comparison::lower ? subtract(q, l) : subtract(l, q);
    test = comparison == Comparison::equal ? Test::zero : Test::positive;
  } else if (leftVar) {
    const AsmRegister l = single(left)->reg;
    const Value& c = single(right)->value;
    switch (comparison) {
      case Comparison::greater:
        // For x > 2.5 this is T = x - 2: x = 3 gives 1, true, and x = 2 gives 0, false.
        add(l, negated(comparedInteger(c, false)));
        break;
      case Comparison::lower:
        // The immediate can only be added to x, not x subtracted from it, so x < c becomes x + 1 -
        // c <= 0. For x < 2.5 the constant rounds up to 3 and T = x - 2: x = 2 gives 0, true, and
        // x = 3 gives 1, false. Unsigned arithmetic lets 1 - c wrap when c is the lowest int32_t.
        add(l, static_cast<int32_t>(1u - static_cast<uint32_t>(comparedInteger(c, true))));
        test = Test::notPositive;
        break;
      case Comparison::equal: {
        test = Test::zero;
        const double number = c.toDouble();
        // Constants from 2147483648 to 4294967294 do not fit int32_t, so the Value itself is
        // loaded into a register and subtracted there instead of being negated into an immediate.
        if (number > 2147483647.0 && number < 4294967295.0) {
          add(l, 0);
          const AsmRegister constant(Resources::getRegisterNumber());
          commands.addi(results->asmList, constant, AsmRegister(0), c);
          results->addAssembler(commands.subr(difference, constant));
        } else {
          add(l, negated(c.toInt()));
        }
        break;
      }
    }
  } else {
    const AsmRegister q = single(right)->reg;
    const Value& c = single(left)->value;
    switch (comparison) {
      // With the constant on the left the relation is mirrored: 2.5 > x is x < 2.5, hence rounding
      // up and the notPositive test, while 2.5 < x is x > 2.5 and rounds down.
      case Comparison::greater:
        add(q, static_cast<int32_t>(1u - static_cast<uint32_t>(comparedInteger(c, true))));
        test = Test::notPositive;
        break;
      case Comparison::lower:
        add(q, negated(comparedInteger(c, false)));
        break;
      case Comparison::equal:
        add(q, negated(c.toInt()));
        test = Test::zero;
        break;
    }
  }
  const AsmRegister reg(Resources::getRegisterNumber());
  const std::string label = Resources::newLabel(test == Test::notPositive ? "false" : "true");
  // The branch is built here but appended between the two writes to the result register. It tests
  // `difference`, a different register, so the first write cannot disturb it.
  AsmList::Asm branch = test == Test::zero ? commands.brz(difference, label, false)
                                           : commands.brgz(difference, label, false);
  const bool setFirst = test != Test::notPositive;
  // Writes one answer, then skips the second write if the branch is taken. For positive and zero
  // the branch means true, so 1 comes first; for notPositive a positive T means false, so 0 comes
  // first.
  results->addAssembler(setFirst ? commands.asmOne(reg) : commands.asmZero(reg));
  results->addAssembler(std::move(branch));
  results->addAssembler(setFirst ? commands.asmZero(reg) : commands.asmOne(reg));
  results->addAssembler(commands.asmLabel(label));
  results->setValue(eVAR, eSUBBOOL, Value(), reg.number());
  return results;
}

// Flips a truth value of 0 or 1. Anything not marked eSUBBOOL is first turned into one, because
// the flip touches only the lowest bit and would not negate a general number. A null input gives
// empty results.
std::shared_ptr<EvalResults> invertBool(std::shared_ptr<EvalResults> results, FrontendLoweringContext& context) {
  if (!results) return makeEvalResults();
  const EvalResultValue* value = single(*results);
  if (value == nullptr || value->varSubType != eSUBBOOL) {
    results = detail::valueToBool(std::move(results), context);
    // Looked up again, because the earlier pointer belongs to the results that were just handed
    // over.
    value = single(*results);
  }
  const VarType type = value != nullptr ? value->varType : eNOTYPE;
  if (type == eVAR) {
    const AsmRegister source = value->reg;
    const AsmRegister reg(Resources::getRegisterNumber());
    // xnor with -2 equals xor with 1: source 0 gives ~(0 ^ -2) = 1, and source 1 gives ~(1 ^ -2) =
    // 0.
    results->asmList.append(context.asmCommands->xnori(reg, source, Immediate(-2)));
    results->setValue(eVAR, reg.number());
  } else if (isCompileTimeNumber(type)) {
    results->setValue(type, Value(value->value.toInt() ^ 1));
  } else {
    detail::reportError(context, errMsg.format(ErrorMessageT(16), str(type)), -1);
  }
  return results;
}

std::shared_ptr<EvalResults> compare(Comparison comparison, bool inverted, const char* separator,
                                     FrontendLoweringContext& context, EvalResults& left,
                                     EvalResults& right) {
  std::shared_ptr<EvalResults> results = evalCompare(comparison, left, right, context);
  if (inverted) results = invertBool(std::move(results), context);
  // Set after the inversion, which may return a different object, so the final result carries the
  // text of the operator as written.
  results->text = detail::joinText(context, left, separator, right);
  return results;
}

}  // namespace

// Defines evaluate for one comparison node class; the classes differ just in the basic test, the
// inversion flag and the separator used in the text.
#define OXMIRA_TARV_COMPARISON(Class, comparison, inverted, separator)                                          \
  std::shared_ptr<EvalResults> Class::evaluate(const std::shared_ptr<Resources>& /*scope*/,                            \
                                               FrontendLoweringContext& context, FrontendLoweringState& /*state*/, \
                                               EvalResults& left, EvalResults& right) const {         \
    return compare(comparison, inverted, separator, context, left, right);                                       \
  }
OXMIRA_TARV_COMPARISON(TarvGreater, Comparison::greater, false, " > ")
OXMIRA_TARV_COMPARISON(TarvLower, Comparison::lower, false, " < ")
OXMIRA_TARV_COMPARISON(TarvLEqual, Comparison::greater, true, " <= ")
OXMIRA_TARV_COMPARISON(TarvGEqual, Comparison::lower, true, " >= ")
OXMIRA_TARV_COMPARISON(TarvEqual, Comparison::equal, false, " == ")
OXMIRA_TARV_COMPARISON(TarvNEqual, Comparison::equal, true, " != ")
#undef OXMIRA_TARV_COMPARISON

std::shared_ptr<EvalResults> TarvShiftL::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                  FrontendLoweringContext& context,
                                                  FrontendLoweringState& /*state*/, EvalResults& left,
                                                  EvalResults& right) const {
  // false asks for a left shift; a negative count still turns it round, so 8 << -1 folds to 4.
  auto results = evalShift(left, right, false, context);
  results->text = detail::joinText(context, left, " << ", right);
  return results;
}

std::shared_ptr<EvalResults> TarvShiftR::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                  FrontendLoweringContext& context,
                                                  FrontendLoweringState& /*state*/, EvalResults& left,
                                                  EvalResults& right) const {
  // Same path with the direction set to right. The text is set here, since evalShift does not fill
  // it, and is set for refused operands too.
  auto results = evalShift(left, right, true, context);
  results->text = detail::joinText(context, left, " >> ", right);
  return results;
}

}  // namespace oxmira
