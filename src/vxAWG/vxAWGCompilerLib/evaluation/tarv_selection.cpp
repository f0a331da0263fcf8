// if, if-else and the conditional expression: a compile-time condition keeps only the taken branch's code (the other one is tried with
// its writes to compile-time variables suppressed); a run-time condition branches with labels and a
// branch node of the play graph.

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {

void detail::appendJumpIfZero(AsmList& into, const EvalResults& condition, const std::string& label,
                              FrontendLoweringContext& context) {
  if (condition.values.empty()) return;
  const EvalResultValue* value = single(condition);
  const VarType type = value != nullptr ? value->varType : eNOTYPE;
  if (type == eVAR) {
    into.append(context.asmCommands->brz(value->reg, label, false));
  } else if (isCompileTimeNumber(type)) {
    if (value->value.toInt() == 0) into.append(context.asmCommands->br(label, false));
  } else {
    reportError(context, errMsg[ErrorMessageT(126)], -1);
  }
}

AsmList detail::jumpIfZero(const EvalResults& condition, const std::string& label, FrontendLoweringContext& context) {
  AsmList list;
  appendJumpIfZero(list, condition, label, context);
  return list;
}

namespace {

using detail::EvalFrame;
using detail::evaluateIn;
using detail::isCompileTimeNumber;
using detail::single;

// The condition's one var, const or cvar value; null (message 39 with `statement`) otherwise.
const EvalResultValue* conditionValue(const EvalResults& condition, const TarvAstNode* node, const char* statement,
                                      FrontendLoweringContext& context) {
  const EvalResultValue* value = single(condition);
  if (value == nullptr || (value->varType != eVAR && !isCompileTimeNumber(value->varType))) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), statement), node != nullptr ? node->line : -1);
    return nullptr;
  }
  return value;
}

// The taken branch of a compile-time selection: its code, last value, play node and return mark.
void takeBranch(EvalResults& results, EvalResults& branch, FrontendLoweringContext& context) {
  detail::takeInstructions(results.asmList, std::move(branch.asmList), context);
  results.setValueFrom(branch);
  results.node = branch.node;
  results.returns = branch.returns;
}

}  // namespace

std::shared_ptr<EvalResults> TarvIfCondition::evaluate(const std::shared_ptr<Resources>& scope,
                                                       FrontendLoweringContext& context,
                                                       FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  // The end label's number is drawn first, as the labels are numbered in source order; its text is made
  // only for a run-time condition (most conditions of a long program are known while compiling).
  const int32_t endNumber = Resources::newLabelNumber();
  const auto condition = detail::evaluateInScopeFor(cond(), scope, "if-args", context, state);
  if (!condition) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "if"), -1);
    return std::move(frame.results);
  }
  if (state.unreadStatement != this && !context.textsUnread) {
    results.text = detail::joined({"if (", condition->text.view(), ")"});
  }
  const EvalResultValue* value = conditionValue(*condition, cond(), "if", context);
  if (value == nullptr) return std::move(frame.results);
  if (isCompileTimeNumber(value->varType)) {
    if (value->value.toInt() == 0 || ifBody() == nullptr) return std::move(frame.results);
    if (const auto body = detail::evaluateInScopeFor(ifBody(), scope, "if", context, state)) {
      takeBranch(results, *body, context);
    }
    return std::move(frame.results);
  }
  const std::string end = Resources::labelName("end", endNumber);
  const std::shared_ptr<Resources> ifScope = scope->createSubScope("if");
  const AsmCommands& commands = *context.asmCommands;
  detail::takeInstructions(results.asmList, condition, context);
  AsmList::Asm branchEntry = commands.asmBranchNode();
  const std::shared_ptr<Node> branchNode = branchEntry.node;
  results.addAssembler(std::move(branchEntry));
  results.node = branchNode;
  branchNode->branchMaySkipAllBodies = true;
  detail::appendJumpIfZero(results.asmList, *condition, end, context);
  results.addAssembler(commands.asmLabel(Resources::newLabel("if")));
  ifScope->setState(Resources::Branch);
  if (ifBody() != nullptr) {
    if (const auto body = detail::evaluateInScopeFor(ifBody(), ifScope, "if-body", context, state)) {
      detail::takeInstructions(results.asmList, body, context);
      branchNode->branches.push_back(body->node);
    }
  }
  results.addAssembler(commands.asmLabel(end));
  return std::move(frame.results);
}

std::shared_ptr<EvalResults> TarvIfElse::evaluate(const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                                                  FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const auto condition = detail::evaluateInScopeFor(cond(), scope, "if-args", context, state);
  if (!condition) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "if"), -1);
    return std::move(frame.results);
  }
  if (state.unreadStatement != this && !context.textsUnread) {
    results.text = detail::joined({"if (", condition->text.view(), ")"});
  }
  const EvalResultValue* value = conditionValue(*condition, cond(), "if", context);
  if (value == nullptr) return std::move(frame.results);
  if (isCompileTimeNumber(value->varType)) {
    const bool taken = value->value.toInt() != 0;
    const TarvAstNode* takenBranch = taken ? ifBody() : elseBody();
    const TarvAstNode* otherBranch = taken ? elseBody() : ifBody();
    std::shared_ptr<EvalResults> other;
    {
      // The branch not taken is tried for its messages; its writes to compile-time variables store nothing.
      const detail::TrialFlag trial(*scope, true);
      other = detail::evaluateInScopeFor(otherBranch, scope, taken ? "if-false" : "if-true",
                         context, state);
    }
    const auto chosen = detail::evaluateInScopeFor(takenBranch, scope, taken ? "if-true" : "if-false",
                                   context, state);
    if (chosen) takeBranch(results, *chosen, context);
    if (state.definingFunction) results.returns = chosen && other && chosen->returns && other->returns;
    return std::move(frame.results);
  }
  const AsmCommands& commands = *context.asmCommands;
  detail::takeInstructions(results.asmList, condition, context);
  const std::string thenLabel = Resources::newLabel("if");
  const std::string elseLabel = Resources::newLabel("else");
  const std::string end = Resources::newLabel("end");
  const AsmList::Asm branchNode = commands.asmBranchNode();
  results.addAssembler(branchNode);
  results.node = branchNode.node;
  results.asmList.append(detail::jumpIfZero(*condition, elseLabel, context));
  const auto branch = [&](const TarvAstNode* body, const char* name, const char* bodyName) {
    const std::shared_ptr<Resources> branchScope = scope->createSubScope(name);
    branchScope->setState(Resources::Branch);
    return body != nullptr ? detail::evaluateInScopeFor(body, branchScope, bodyName, context, state)
                           : nullptr;
  };
  const auto thenResults = branch(ifBody(), "if-true", "if-true-body");
  const auto elseResults = branch(elseBody(), "if-false", "if-false-body");
  const auto place = [&](const std::shared_ptr<EvalResults>& body) {
    if (body) {
      detail::takeInstructions(results.asmList, body, context);
      branchNode.node->branches.push_back(body->node);
    } else {
      branchNode.node->branchMaySkipAllBodies = true;
    }
  };
  results.addAssembler(commands.asmLabel(thenLabel));
  place(thenResults);
  context.asmCommands->currentLine = cond() != nullptr ? cond()->line : line;
  results.addAssembler(commands.br(end, false));
  results.addAssembler(commands.asmLabel(elseLabel));
  place(elseResults);
  results.addAssembler(commands.asmLabel(end));
  if (thenResults && elseResults) results.returns = thenResults->returns && elseResults->returns;
  return std::move(frame.results);
}

std::shared_ptr<EvalResults> TarvCondExpr::evaluate(const std::shared_ptr<Resources>& scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const auto condition = evaluateIn(cond(), scope, context, state);
  const EvalResultValue* value = condition ? single(*condition) : nullptr;
  if (value == nullptr || (value->varType != eVAR && !isCompileTimeNumber(value->varType))) {
    detail::reportError(context, errMsg[ErrorMessageT(31)], -1);
    return std::move(frame.results);
  }
  const auto text = [&](const std::shared_ptr<EvalResults>& first, const std::shared_ptr<EvalResults>& second) {
    return detail::joined({"(", condition->text.view(), ") ? ", first ? first->text.view() : std::string_view(),
                           " : ", second ? second->text.view() : std::string_view()});
  };
  const AsmCommands& commands = *context.asmCommands;
  if (isCompileTimeNumber(value->varType)) {
    const bool first = value->value.toInt() != 0;
    std::shared_ptr<EvalResults> firstResults;
    std::shared_ptr<EvalResults> secondResults;
    if (first) {
      secondResults = evaluateIn(elseBody(), scope->createSubScope("else"), context, state);
      firstResults = evaluateIn(ifBody(), scope->createSubScope("if"), context, state);
    } else {
      firstResults = evaluateIn(ifBody(), scope->createSubScope("if"), context, state);
      secondResults = evaluateIn(elseBody(), scope->createSubScope("else"), context, state);
    }
    const std::shared_ptr<EvalResults>& chosen = first ? firstResults : secondResults;
    if (!chosen) {
      detail::reportError(context, errMsg[ErrorMessageT(31)], -1);
      return std::move(frame.results);
    }
    const EvalResultValue* chosenValue = single(*chosen);
    if (chosenValue != nullptr && chosenValue->varType == eVAR) {
      const AsmRegister source = chosenValue->reg;
      detail::takeInstructions(results.asmList, chosen, context);
      const AsmRegister reg(Resources::getRegisterNumber());
      results.setValue(eVAR, reg.number());
      commands.addi(results.asmList, reg, source, Immediate(0));
    } else {
      const bool typed = chosenValue != nullptr;
      results.setValue(typed ? chosenValue->varType : eNOTYPE, typed ? chosenValue->varSubType : eSUBNONE,
                       chosen->getValue());
    }
    results.text = text(firstResults, secondResults);
    return std::move(frame.results);
  }
  const std::string elseLabel = Resources::newLabel("else");
  const std::string end = Resources::newLabel("end");
  detail::takeInstructions(results.asmList, condition, context);
  const AsmList::Asm branchNode = commands.asmBranchNode();
  results.addAssembler(branchNode);
  results.node = branchNode.node;
  results.asmList.append(detail::jumpIfZero(*condition, elseLabel, context));
  const auto firstResults = evaluateIn(ifBody(), scope->createSubScope("if"), context, state);
  const auto secondResults = evaluateIn(elseBody(), scope->createSubScope("else"), context, state);
  const AsmRegister reg(Resources::getRegisterNumber());
  results.setValue(eVAR, reg.number());
  // Each operand moves its value into the result register; anything but one var, const or cvar cannot.
  const auto move = [&](const std::shared_ptr<EvalResults>& operand) {
    const EvalResultValue* operandValue = operand ? single(*operand) : nullptr;
    const VarType type = operandValue != nullptr ? operandValue->varType : eNOTYPE;
    if (type == eVAR) {
      detail::takeInstructions(results.asmList, operand, context);
      commands.addi(results.asmList, reg, operandValue->reg, Immediate(0));
      return true;
    }
    if (isCompileTimeNumber(type)) {
      commands.addi(results.asmList, reg, AsmRegister(0), Immediate(operandValue->value.toInt()));
      return true;
    }
    detail::reportError(context, errMsg.format(ErrorMessageT(230), str(type)), -1);
    return false;
  };
  if (!move(firstResults)) return makeEvalResults();
  results.addAssembler(commands.br(end, false));
  results.addAssembler(commands.asmLabel(elseLabel));
  if (!move(secondResults)) return makeEvalResults();
  results.addAssembler(commands.asmLabel(end));
  results.text = text(firstResults, secondResults);
  return std::move(frame.results);
}

}  // namespace oxmira
