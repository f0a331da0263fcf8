// The unary operators: negation, bitwise complement and logical not work on their operand's result in
// place; unary plus hands it back as it is.

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {
namespace {

using detail::EvalFrame;
using detail::isCompileTimeNumber;
using detail::single;

// The frame of negation, complement and not: `work` gets the operand's result with exactly one value and
// answers the operator's result, or null when the type is refused (`message` with the type's name). An
// operand that failed without a value (its error reported) fails the operator in silence.
template <class Work>
std::shared_ptr<EvalResults> unary(const TarvAstNode& node, const TarvAstNode* operand, ErrorMessageT message,
                                   const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                   FrontendLoweringState& state, Work work) {
  EvalFrame frame(node, context, state);
  const std::size_t failuresBefore = detail::failureCount(context);
  const std::shared_ptr<EvalResults> result = operand != nullptr ? operand->evaluate(scope, context, state) : nullptr;
  if (!result) {
    detail::reportError(context, errMsg.format(message, str(eSUBNONE)), -1);
    return std::move(frame.results);
  }
  const EvalResultValue* value = single(*result);
  if (value == nullptr) {
    if (detail::failureCount(context) == failuresBefore) {
      detail::reportError(context, errMsg.format(message, str(eNOTYPE)), -1);
    }
    return result;
  }
  const VarType type = value->varType;
  std::shared_ptr<EvalResults> answer = work(result, *value);
  if (!answer) {
    detail::reportError(context, errMsg.format(message, str(type)), -1);
    return result;
  }
  return answer;
}

// A fresh register for the answer of a var operand, holding it as the result's one value.
AsmRegister answerRegister(EvalResults& result) {
  const AsmRegister reg(Resources::getRegisterNumber());
  result.setValue(eVAR, reg.number());
  return reg;
}

}  // namespace

std::shared_ptr<EvalResults> TarvPos::evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                               FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  const std::shared_ptr<EvalResults> result = expr() != nullptr ? expr()->evaluate(scope, context, state) : nullptr;
  return result ? result : frame.results;
}

std::shared_ptr<EvalResults> TarvNeg::evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                               FrontendLoweringState& state) const {
  return unary(*this, expr(), ErrorMessageT(124), scope, context, state,
               [&](const std::shared_ptr<EvalResults>& result,
                   const EvalResultValue& value) -> std::shared_ptr<EvalResults> {
                 if (value.varType == eVAR) {
                   const AsmRegister operand = value.reg;
                   const AsmRegister reg = answerRegister(*result);
                   result->addAssembler(context.asmCommands->asmZero(reg));
                   result->addAssembler(context.asmCommands->subr(reg, operand));
                   return result;
                 }
                 if (isCompileTimeNumber(value.varType)) {
                   result->setValue(-value.value.toDouble());
                   return result;
                 }
                 if (value.varType == eWAVE) return detail::scaleWaveform(-1, result, context);
                 return nullptr;
               });
}

std::shared_ptr<EvalResults> TarvInv::evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                               FrontendLoweringState& state) const {
  return unary(*this, expr(), ErrorMessageT(119), scope, context, state,
               [&](const std::shared_ptr<EvalResults>& result,
                   const EvalResultValue& value) -> std::shared_ptr<EvalResults> {
                 if (value.varType == eVAR) {
                   const AsmRegister operand = value.reg;
                   const AsmRegister reg = answerRegister(*result);
                   context.asmCommands->addi(result->asmList, reg, AsmRegister(0), Immediate(-1));
                   result->addAssembler(context.asmCommands->subr(reg, operand));
                   return result;
                 }
                 if (isCompileTimeNumber(value.varType)) {
                   const int32_t number = value.value.toInt();
                   if (number < 0) detail::reportError(context, errMsg.format(ErrorMessageT(257), number), -1);
                   result->setValue(Value(static_cast<int32_t>(~static_cast<uint32_t>(number))));
                   return result;
                 }
                 return nullptr;
               });
}

std::shared_ptr<EvalResults> TarvNotExpr::evaluate(const std::shared_ptr<Resources>& scope,
                                                   FrontendLoweringContext& context,
                                                   FrontendLoweringState& state) const {
  return unary(*this, expr(), ErrorMessageT(134), scope, context, state,
               [&](const std::shared_ptr<EvalResults>& result,
                   const EvalResultValue& value) -> std::shared_ptr<EvalResults> {
                 const AsmCommands& commands = *context.asmCommands;
                 if (value.varType == eVAR) {
                   const AsmRegister operand = value.reg;
                   const AsmRegister reg = answerRegister(*result);
                   const std::string zero = Resources::newLabel("nzero");
                   const std::string end = Resources::newLabel("end");
                   for (const AsmList::Asm& entry :
                        {commands.asmZero(reg), commands.brz(operand, zero, false), commands.br(end, false),
                         commands.asmLabel(zero), commands.asmOne(reg), commands.asmLabel(end)}) {
                     result->addAssembler(entry);
                   }
                   return result;
                 }
                 if (isCompileTimeNumber(value.varType)) {
                   result->setValue(Value(int32_t{value.value.toInt() == 0 ? 1 : 0}));
                   return result;
                 }
                 if (value.varType == eSTRING || value.varType == eWAVE) {
                   result->setValue(Value(int32_t{value.value.toString().empty() ? 1 : 0}));
                   return result;
                 }
                 return nullptr;
               });
}

}  // namespace oxmira
