// Increment and decrement, the bitwise operators & and |, the logical operators && and || and the
// truth-value conversion they share. The exclusive or is not supported and says so.

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {

// Gives the truth value of an operand as a new result, or null when the operand already is a bool
// and can stand for itself. A caller has to test for null and then go on with its own operand.
// Otherwise the operand's instructions move into the new result, so the operand must not be
// emitted again.
std::shared_ptr<EvalResults> detail::truthOf(EvalResults& value, FrontendLoweringContext& context) {
  const EvalResultValue* one = single(value);
  if (one != nullptr && one->varSubType == eSUBBOOL) return nullptr;
  auto results = makeEvalResults();
  // These instructions compute the register tested below, so they come first. Only the list is
  // moved; `one` still points at a valid value.
  detail::takeInstructions(results->asmList, std::move(value.asmList), context);
  const VarType type = one != nullptr ? one->varType : eNOTYPE;
  switch (type) {
    case eVAR: {
      const AsmCommands& commands = *context.asmCommands;
      const AsmRegister reg(Resources::getRegisterNumber());
      // The new register starts at 0 and becomes 1 unless the branch skips that step. With 5 in
      // the operand, brz falls through and the result is 1; with 0 it jumps to the label and the
      // result stays 0. The operand's own register is only read.
      const std::string label = Resources::newLabel("bool");
      // The four entries in one growth of the list, which keeps growing geometrically: a list taken from a
      // long operand must not be grown by four entries at a time.
      AsmList::Entries& entries = results->asmList.entries;
      // A full list of 100 entries is reserved to max(104, 200) = 200; a full list of one entry
      // gets max(5, 2) = 5.
      if (entries.capacity() < entries.size() + 4) {
        entries.reserve(std::max(entries.size() + 4, 2 * entries.capacity()));
      }
      results->addAssembler(commands.asmZero(reg));
      results->addAssembler(commands.brz(one->reg, label, false));
      results->addAssembler(commands.asmOne(reg));
      results->addAssembler(commands.asmLabel(label));
      // The eSUBBOOL mark lets a later conversion see that this register holds 0 or 1 and emit
      // nothing more.
      results->setValue(eVAR, eSUBBOOL, Value(), reg.number());
      break;
    }
    case eCONST:
    case eCVAR:
      // A constant folds to 0 or 1 without instructions and keeps its type, but is not marked as
      // bool. In `bitwise` it therefore takes the immediate path, not the one for bool constants:
      // for x && 3 the truth of x is and-ed with 1.
      results->setValue(type, eSUBNONE, Value(int32_t{one->value.toInt() != 0 ? 1 : 0}));
      break;
    case eSTRING:
      // Only the length of a string counts, not its content: "0" gives 1.
      results->setValue(eCONST, eSUBNONE, Value(int32_t{one->value.toString().empty() ? 0 : 1}));
      break;
    default:
      // Any other type, or an operand without a single value, is reported and the result stays
      // without a value.
      reportError(context, errMsg.format(ErrorMessageT(17), str(type)), -1);
      break;
  }
  return results;
}

// Unlike `truthOf` this does not answer null: a missing value gives an empty result, and a bool
// comes back as the same object. The pointer is taken by value, so a caller that moves its own in
// lets the conversion reuse the instructions without a copy.
std::shared_ptr<EvalResults> detail::valueToBool(std::shared_ptr<EvalResults> value,
                                                 FrontendLoweringContext& context) {
  if (!value) return makeEvalResults();
  const EvalResultValue* one = single(*value);
  if (one != nullptr && one->varSubType == eSUBBOOL) return value;
  // A result someone else holds as well keeps its instructions: the conversion works on a copy.
  if (value.use_count() > 1) value = makeEvalResults(*value);
  // Cannot be null here, for the bool case has returned above.
  return truthOf(*value, context);
}

namespace {

using detail::isCompileTimeNumber;
using detail::single;
using detail::typeOf;

// The operation of `&` or `|`: its instructions, its message and which bool constant decides alone.
struct Bitwise {
  // The form with a constant gives a list to append, while the form with two registers gives a
  // single entry.
  AsmList (AsmCommands::*immediate)(AsmRegister, AsmRegister, const Immediate&) const;
  // Two registers only: the first is both an operand and the destination, so its old content is
  // lost.
  AsmList::Asm (AsmCommands::*between)(AsmRegister, AsmRegister) const;
  // Folds two constants at compile time, on their bit patterns.
  uint32_t (*fold)(uint32_t, uint32_t);
  ErrorMessageT message;
  // AND: a false constant decides; OR: a true one.
  bool decidingConstant;
};

const Bitwise kAnd{&AsmCommands::andi, &AsmCommands::andr, [](uint32_t a, uint32_t b) { return a & b; },
                   ErrorMessageT(143), false};
const Bitwise kOr{&AsmCommands::ori, &AsmCommands::orr, [](uint32_t a, uint32_t b) { return a | b; },
                  ErrorMessageT(144), true};

// evalAnd and evalOr.
std::shared_ptr<EvalResults> bitwise(const Bitwise& operation, FrontendLoweringContext& context,
                                     EvalResults& left, EvalResults& right) {
  auto results = makeEvalResults();
  // Both pointers look into the operands' values. They outlast the moves below, which take only
  // the instruction lists.
  const EvalResultValue* l = single(left);
  const EvalResultValue* r = single(right);
  const VarType leftType = typeOf(left);
  const VarType rightType = typeOf(right);
  const AsmCommands& commands = *context.asmCommands;
  const auto fresh = [&](VarSubType subType) {
    const AsmRegister reg(Resources::getRegisterNumber());
    results->setValue(eVAR, subType, Value(), reg.number());
    return reg;
  };
  // One operand is a register, the other a compile-time number. A bool constant needs no and/or
  // instruction at all: it either is the result or leaves the truth value of the variable as the
  // result.
  const auto withConstant = [&](EvalResults& variable, const EvalResultValue& constant) {
    const EvalResultValue x = *single(variable);
    if (constant.varSubType == eSUBBOOL) {
      if (constant.value.toBool() == operation.decidingConstant) {
        // For example, false with & or true with | fixes the result whatever the register holds,
        // so the result is the constant and uses no register.
        results->setValue(constant.varType, eSUBBOOL, constant.value);
        return;
      }
      const auto converted = detail::truthOf(variable, context);
      // Null means the variable is a bool already, so its own register and instructions serve.
      EvalResults& truth = converted ? *converted : variable;
      detail::takeInstructions(results->asmList, std::move(truth.asmList), context);
      const EvalResultValue* t = single(truth);
      results->setValue(eVAR, combine(t != nullptr ? t->varSubType : eSUBNONE, constant.varSubType), Value(),
                        t != nullptr ? t->reg.number() : -1);
      return;
    }
    // The variable's instructions go in before the operation that reads its register. The result
    // gets a new register, which leaves the variable unchanged.
    detail::takeInstructions(results->asmList, std::move(variable.asmList), context);
    const AsmRegister reg = fresh(combine(x.varSubType, constant.varSubType));
    results->asmList.append((commands.*operation.immediate)(reg, x.reg, Immediate(commands.toInt32(constant.value))));
  };
  if (l == nullptr) {
    detail::reportTypes(context, operation.message, left, right);
  } else if (leftType == eVAR && isCompileTimeNumber(rightType)) {
    withConstant(left, *r);
  } else if (isCompileTimeNumber(leftType) && rightType == eVAR) {
    // The operands may change places because & and | commute: 3 & x becomes the immediate form on
    // x with 3.
    withConstant(right, *l);
  } else if (leftType == eVAR && rightType == eVAR) {
    detail::takeInstructions(results->asmList, std::move(left.asmList), context);
    detail::takeInstructions(results->asmList, std::move(right.asmList), context);
    const AsmRegister reg = fresh(combine(l->varSubType, r->varSubType));
    // `between` overwrites its first register, so the left value is copied first. With a in
    // register 1, b in 2 and a new register 3, this emits 3 = 1 + 0 and then 3 = 3 & 2; without
    // the copy, a & b would change a.
    commands.addi(results->asmList, reg, l->reg, Immediate(0));
    results->addAssembler((commands.*operation.between)(reg, r->reg));
  } else if (isCompileTimeNumber(leftType) && isCompileTimeNumber(rightType)) {
    const int32_t a = l->value.toInt();
    const int32_t b = r->value.toInt();
    // A negative operand is reported, yet the fold still yields a value: 6 & 3 gives 2 and 6 | 3
    // gives 7, while -1 & 3 reports the error and gives 3.
    if (a < 0 || b < 0) detail::reportError(context, errMsg.format(ErrorMessageT(256), a, b), -1);
    results->setValue(combine(leftType, rightType), combine(l->varSubType, r->varSubType),
                      Value(static_cast<int32_t>(operation.fold(static_cast<uint32_t>(a), static_cast<uint32_t>(b)))));
  } else {
    detail::reportTypes(context, operation.message, left, right);
  }
  return results;
}

// Reduces both operands to 0 or 1, after which the bitwise operation gives the logical answer: 4 &
// 2 is 0, but 4 && 2 becomes 1 & 1 = 1. Both operands arrive already evaluated, so no branch
// around the right one is made here.
std::shared_ptr<EvalResults> logical(const Bitwise& operation, FrontendLoweringContext& context,
                                     EvalResults& left, EvalResults& right) {
  // Left first: the conversions draw registers and labels in source order. A bool operand stands for
  // itself.
  const auto leftTruth = detail::truthOf(left, context);
  const auto rightTruth = detail::truthOf(right, context);
  return bitwise(operation, context, leftTruth ? *leftTruth : left, rightTruth ? *rightTruth : right);
}

// x++, ++x, x-- and --x: a var at run time, a cvar in the symbol table. The text only when `textRead`.
std::shared_ptr<EvalResults> step(int32_t by, ErrorMessageT message, const char* suffix,
                                  const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                  EvalResults& postfix, EvalResults& prefix, bool textRead) {
  // The operand's place tells the form: x++ fills `postfix` and ++x fills `prefix`. The postfix
  // side is tested first.
  auto results = makeEvalResults();
  const AsmCommands& commands = *context.asmCommands;
  const VarType postType = typeOf(postfix);
  const VarType preType = typeOf(prefix);
  const auto updateCvar = [&](const EvalResults& operand, double value) {
    try {
      // The operand's text serves as the variable's name in the symbol table, so it is needed even
      // when the text of the whole expression is not.
      scope->updateCvar(operand.text.str(), value, eSUBNONE);
    } catch (const ResourcesException&) {
      detail::reportError(context, errMsg.format(message, str(eCVAR), operand.text.str()), -1);
    }
  };
  if (postType == eVAR) {
    results->asmList = std::move(postfix.asmList);
    const AsmRegister reg(Resources::getRegisterNumber());
    const AsmRegister variable = single(postfix)->reg;
    results->setValue(eVAR, reg.number());
    // The copy must precede the update, since the expression's value is the old one: with x at 5,
    // x++ leaves 5 in the new register and 6 in x.
    commands.addi(results->asmList, reg, variable, Immediate(0));
    commands.addi(results->asmList, variable, variable, Immediate(by));
  } else if (preType == eVAR) {
    results->asmList = std::move(prefix.asmList);
    const AsmRegister variable = single(prefix)->reg;
    // The result is the variable's own register, not a copy, so a later write to the variable
    // shows in this result too.
    results->setValue(eVAR, variable.number());
    commands.addi(results->asmList, variable, variable, Immediate(by));
  } else if (postType == eCVAR) {
    const double old = single(postfix)->value.toDouble();
    results->setValue(eCVAR, Value(old));
    // No instruction is emitted: the symbol table changes during compilation. A cvar at 5 yields 5
    // and is stored as 6.
    updateCvar(postfix, old + by);
  } else if (preType == eCVAR) {
    const double now = single(prefix)->value.toDouble() + by;
    updateCvar(prefix, now);
    // The prefix form yields the stepped value: --x on 5 stores 4 and gives 4.
    results->setValue(eCVAR, Value(now));
  } else if (postType != eNOTYPE) {
    detail::reportError(context, errMsg.format(message, str(postType), postfix.text.str()), -1);
  } else if (preType != eNOTYPE) {
    // If neither side has a type, nothing is reported here and the result has no value.
    detail::reportError(context, errMsg.format(message, str(preType), prefix.text.str()), -1);
  }
  if (textRead) {
    EvalText text = detail::joinText(context, postfix, "", prefix);
    text += suffix;
    results->text = std::move(text);
  }
  return results;
}

}  // namespace

std::shared_ptr<EvalResults> TarvAndExpr::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                   FrontendLoweringContext& context,
                                                   FrontendLoweringState& /*state*/, EvalResults& left,
                                                   EvalResults& right) const {
  // The text first: a constant operand lets `bitwise` move the other operand away.
  EvalText text = detail::joinText(context, left, " & ", right);
  // `bitwise` sets no text on its result, so the saved one is attached afterwards.
  auto results = bitwise(kAnd, context, left, right);
  results->text = std::move(text);
  return results;
}

std::shared_ptr<EvalResults> TarvOrExpr::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                  FrontendLoweringContext& context,
                                                  FrontendLoweringState& /*state*/, EvalResults& left,
                                                  EvalResults& right) const {
  // The text first: a constant operand lets `bitwise` move the other operand away.
  EvalText text = detail::joinText(context, left, " | ", right);
  auto results = bitwise(kOr, context, left, right);
  results->text = std::move(text);
  return results;
}

// Not supported: said so at its line rather than dropped in silence (x ^= 3 would otherwise do nothing).
std::shared_ptr<EvalResults> TarvXorExpr::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                   FrontendLoweringContext& context,
                                                   FrontendLoweringState& /*state*/, EvalResults& /*left*/,
                                                   EvalResults& /*right*/) const {
  // The operands' values and instructions are not passed on; the result is empty.
  detail::reportError(context, errMsg.format(ErrorMessageT(215), "^"), line);
  return makeEvalResults();
}

std::shared_ptr<EvalResults> TarvNoOp::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                FrontendLoweringContext& /*context*/,
                                                FrontendLoweringState& /*state*/, EvalResults& /*left*/,
                                                EvalResults& /*right*/) const {
  // Nothing of either operand reaches the result.
  return makeEvalResults();
}

std::shared_ptr<EvalResults> TarvLogAnd::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                  FrontendLoweringContext& context,
                                                  FrontendLoweringState& /*state*/, EvalResults& left,
                                                  EvalResults& right) const {
  // Built from the operands as they came in, because the truth values made by `logical` carry no
  // text.
  EvalText text = detail::joinText(context, left, " && ", right);
  auto results = logical(kAnd, context, left, right);
  results->text = std::move(text);
  return results;
}

std::shared_ptr<EvalResults> TarvLogOr::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                 FrontendLoweringContext& context,
                                                 FrontendLoweringState& /*state*/, EvalResults& left,
                                                 EvalResults& right) const {
  EvalText text = detail::joinText(context, left, " || ", right);
  // With a constant marked as bool and true, the result is that constant; with a plain 0, the
  // truth of a var x is or-ed with 0 and stays as it is.
  auto results = logical(kOr, context, left, right);
  results->text = std::move(text);
  return results;
}

std::shared_ptr<EvalResults> TarvInc::evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                               FrontendLoweringState& state, EvalResults& left,
                                               EvalResults& right) const {
  // The text is left out when this node is itself the statement whose text goes unread.
  return step(1, ErrorMessageT(111), "++", scope, context, left, right, state.unreadStatement != this);
}

std::shared_ptr<EvalResults> TarvDec::evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                               FrontendLoweringState& state, EvalResults& left,
                                               EvalResults& right) const {
  // Decrement is an addition of -1, so it shares each path with increment.
  return step(-1, ErrorMessageT(112), "--", scope, context, left, right, state.unreadStatement != this);
}

}  // namespace oxmira
