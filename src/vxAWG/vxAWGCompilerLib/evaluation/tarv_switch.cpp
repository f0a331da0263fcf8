// switch and its cases: a compile-time selector keeps the code of the one case it selects (the others are
// tried with their writes to compile-time variables suppressed); a run-time selector emits a dispatch that
// compares the selector register with every case label, then the code of every case, each ending by
// leaving the switch (there is no fall-through).

#include <fmt/format.h>

#include <unordered_set>

#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {

namespace {

using detail::EvalFrame;
using detail::isCompileTimeNumber;
using detail::single;

// User register the dispatch of a run-time switch writes its length to.
constexpr uint32_t kSwitchLengthAddress = 26;

// A case entry's result with its label: one const or cvar value.
const EvalResultValue* caseLabel(const EvalResults& entry) {
  const EvalResultValue* value = single(entry);
  return value != nullptr && isCompileTimeNumber(value->varType) ? value : nullptr;
}

// The result of a default entry: no label value.
bool isDefault(const EvalResults& entry) {
  const EvalResultValue* value = single(entry);
  return value == nullptr || value->varType == eNOTYPE;
}

bool compileTimeSelector(const EvalResults& selector) {
  const EvalResultValue* value = single(selector);
  return value != nullptr && isCompileTimeNumber(value->varType);
}

// The case entries evaluated so far, with what the checks for repeated labels need, so that a switch of
// many cases costs each case once.
struct SwitchEntries {
  std::vector<std::shared_ptr<EvalResults>> results;
  std::unordered_set<int32_t> labels;
  bool hasDefault = false;
  // The play nodes of the last entry and of the statements that follow it.
  detail::NodeChain lastNodes;
  // Instructions the dispatch and the cases of a run-time switch will hold at least, so that a switch too
  // long for any instruction list ends before its code is put together.
  std::size_t instructions = 0;
};

// The instructions a case of a run-time switch adds around its code: its test and branch in the dispatch,
// its label, the trigger wait and the exit.
constexpr std::size_t kCaseInstructions = 6;

// Evaluates one case entry with its body in the switch scope and appends its result to `entries`. A
// compile-time selector takes the entry whose label equals it, or a default when no earlier case matched;
// only a taken entry's body runs without the trial flag. Returns whether the entry was taken.
bool evalCaseBody(const TarvCaseEntry& entry, SwitchEntries& entries, const std::shared_ptr<Resources>& scope,
                  const EvalResults& selector, FrontendLoweringContext& context, FrontendLoweringState& state) {
  const std::shared_ptr<EvalResults> result = entry.evaluate(scope, context, state);
  const EvalResultValue* label = caseLabel(*result);
  if (label != nullptr) {
    if (!entries.labels.insert(label->value.toInt()).second) {
      detail::reportError(context, errMsg.format(ErrorMessageT(24), label->value.toInt()), entry.line);
    }
  } else if (isDefault(*result)) {
    if (entries.hasDefault) detail::reportError(context, errMsg[ErrorMessageT(25)], entry.line);
    entries.hasDefault = true;
  }
  bool taken = true;
  if (compileTimeSelector(selector)) {
    if (label != nullptr) {
      taken = single(selector)->value.toInt() == label->value.toInt();
      scope->caseMatched = scope->caseMatched || taken;
    } else if (isDefault(*result)) {
      taken = !scope->caseMatched;
      scope->caseMatched = true;
    } else {
      taken = false;
    }
  }
  std::shared_ptr<EvalResults> body;
  if (entry.body() != nullptr) {
    const detail::TrialFlag trial(*scope, scope->valuesFrozen && !taken);
    body = entry.body()->evaluate(scope, context, state);
  }
  if (body) {
    if (taken) {
      detail::takeInstructions(result->asmList, body, context);
      result->node = body->node;
    }
    result->returns = body->returns;
  }
  entries.lastNodes = detail::NodeChain();
  entries.lastNodes.append(result->node);
  if (!compileTimeSelector(selector)) {
    entries.instructions += result->asmList.entries.size() + kCaseInstructions;
    detail::checkInstructionCount(entries.instructions, context);
  }
  entries.results.push_back(result);
  return taken;
}

}  // namespace

std::shared_ptr<EvalResults> TarvCaseEntry::evaluate(const std::shared_ptr<Resources>& scope,
                                                     FrontendLoweringContext& context,
                                                     FrontendLoweringState& state) const {
  if (!state.inSwitch) throw CompilerException(errMsg[ErrorMessageT(29)]);
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  if (!hasLabel()) return std::move(frame.results);
  // The label is any expression that folds to one const: a literal, but also -1 or a named constant.
  const std::shared_ptr<EvalResults> label = labelExpression()->evaluate(scope, context, state);
  const EvalResultValue* value = label ? single(*label) : nullptr;
  if (value == nullptr || value->varType != eCONST) throw CompilerException(errMsg[ErrorMessageT(23)]);
  const Value number = value->value;
  if (number.toDouble() != number.toInt()) {
    context.messages.warningMessage(errMsg.format(ErrorMessageT(28), number.toDouble(), number.toInt()), -1);
  }
  if (number.toInt() < 0) throw CompilerException(errMsg.format(ErrorMessageT(27), number.toInt()));
  results.setValue(number);
  results.text = "case " + number.toString();
  return std::move(frame.results);
}

std::vector<std::shared_ptr<EvalResults>> TarvSwitchCase::evalCases(const std::shared_ptr<Resources>& scope,
                                                                    const EvalResults& selector,
                                                                    FrontendLoweringContext& context,
                                                                    FrontendLoweringState& state) const {
  SwitchEntries entries;
  if (const TarvCaseEntry* entry = singleCase()) {
    evalCaseBody(*entry, entries, scope, selector, context, state);
    return std::move(entries.results);
  }
  if (cases() == nullptr) return {};
  // The statements after a case entry belong to it: they run under the trial flag exactly when its body did.
  bool lastTaken = true;
  for (const TarvAstNode* statement : cases()->stmts()) {
    if (statement == nullptr) continue;
    if (const auto* entry = dynamic_cast<const TarvCaseEntry*>(statement)) {
      try {
        lastTaken = evalCaseBody(*entry, entries, scope, selector, context, state);
      } catch (const CompilerException& failure) {
        const std::string text = failure.what();
        detail::reportError(context, text.empty() ? "Compiler Exception" : text, -1);
      }
      continue;
    }
    if (entries.results.empty()) {
      detail::reportError(context, errMsg[ErrorMessageT(26)], -1);
      break;
    }
    std::shared_ptr<EvalResults> result;
    {
      const detail::TrialFlag trial(*scope, scope->valuesFrozen && !lastTaken);
      result = statement->evaluate(scope, context, state);
    }
    if (!result) continue;
    EvalResults& last = *entries.results.back();
    detail::takeInstructions(last.asmList, result, context);
    entries.lastNodes.append(result->node);
    last.node = entries.lastNodes.head();
    // A case returns when any of its statements does.
    last.returns = last.returns || result->returns;
  }
  return std::move(entries.results);
}

std::shared_ptr<EvalResults> TarvSwitchCase::evaluate(const std::shared_ptr<Resources>& scope,
                                                      FrontendLoweringContext& context,
                                                      FrontendLoweringState& state) const {
  const bool outerInSwitch = state.inSwitch;
  state.inSwitch = true;
  struct RestoreInSwitch {
    FrontendLoweringState& state;
    bool earlier;
    ~RestoreInSwitch() { state.inSwitch = earlier; }
  } restore{state, outerInSwitch};
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const std::shared_ptr<Resources> switchScope = scope->createSubScope("switch");
  const std::shared_ptr<EvalResults> selector =
      cond() != nullptr ? cond()->evaluate(switchScope, context, state) : nullptr;
  if (!selector) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "switch"), -1);
    return std::move(frame.results);
  }
  results.text = detail::joined({"switch (", selector->text.view(), ")"});
  const EvalResultValue* selected = single(*selector);
  if (selected == nullptr || (selected->varType != eVAR && !isCompileTimeNumber(selected->varType))) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "switch"), -1);
    return std::move(frame.results);
  }
  if (!hasCases()) {
    context.messages.warningMessage(errMsg[ErrorMessageT(216)], -1);
    return std::move(frame.results);
  }

  if (isCompileTimeNumber(selected->varType)) {
    std::vector<std::shared_ptr<EvalResults>> cases;
    {
      const detail::TrialFlag trial(*switchScope, true);
      cases = evalCases(switchScope, *selector, context, state);
    }
    bool returns = state.definingFunction;
    std::shared_ptr<EvalResults> chosen;
    std::shared_ptr<EvalResults> fallback;
    for (const auto& entry : cases) {
      if (const EvalResultValue* label = caseLabel(*entry)) {
        // Compared as the integers the cases were taken by (a label is a whole number).
        if (label->value.toInt() == selected->value.toInt()) chosen = entry;
        returns = returns && entry->returns;
      } else if (isDefault(*entry)) {
        fallback = entry;
      }
    }
    const std::shared_ptr<EvalResults>& taken = chosen ? chosen : fallback;
    if (taken) {
      detail::takeInstructions(results.asmList, std::move(taken->asmList), context);
      if (taken->returns) {
        results.setValue(eCONST, switchScope->getReturnSubType(), switchScope->getReturnValue());
        if (!state.definingFunction) {
          results.returns = true;
          return std::move(frame.results);
        }
      }
      results.node = taken->node;
    }
    if (state.definingFunction) returns = returns && fallback && fallback->returns;
    results.returns = returns;
    return std::move(frame.results);
  }

  switchScope->setState(Resources::Branch);
  const std::vector<std::shared_ptr<EvalResults>> cases = evalCases(switchScope, *selector, context, state);
  const AsmCommands& commands = *context.asmCommands;
  detail::takeInstructions(results.asmList, selector, context);
  const AsmList::Asm branchNode = commands.asmBranchNode();
  results.addAssembler(branchNode);
  results.node = branchNode.node;
  branchNode.node->branchMaySkipAllBodies = true;

  // The dispatch compares the selector with each label in turn; the cases' code follows it, the default's
  // last. Every case starts by waiting for the trigger and ends by leaving the switch. The dispatch goes
  // straight into the result, so that a long switch's code is moved once.
  AsmList& dispatch = results.asmList;
  AsmList caseCode;
  AsmList defaultCode;
  // Sized ahead: a label, a trigger wait and the exit around each case's code, and two entries per case
  // (and six more) in the dispatch.
  std::size_t caseEntries = 0;
  for (const auto& entry : cases) caseEntries += entry->asmList.entries.size() + 5;
  caseCode.entries.reserve(caseEntries);
  dispatch.entries.reserve(dispatch.entries.size() + 2 * cases.size() + 6 + caseEntries);
  const AsmRegister length(Resources::getRegisterNumber());
  const int32_t dispatchCycles =
      (Assembler::getCycles(Assembler::brz) + Assembler::getCycles(Assembler::addi)) *
          (static_cast<int32_t>(cases.size()) + 1) -
      4;
  commands.addi(dispatch, length, AsmRegister(0), Immediate(dispatchCycles));
  dispatch.append(commands.suser(length, kSwitchLengthAddress));
  const std::string end = Resources::newLabel("end");
  const Value waitTrigger = switchScope->readConst("AWG_WAIT_TRIGGER", eIN).value;
  const auto caseBlock = [&](AsmList& code, EvalResults& entry) {
    const AsmRegister trigger(Resources::getRegisterNumber());
    commands.addi(code, trigger, AsmRegister(0), waitTrigger);
    code.append(commands.wtrig(trigger, trigger));
    code.append(std::move(entry.asmList));
    code.append(commands.brz(AsmRegister(0), end, true));
    branchNode.node->branches.push_back(entry.node);
  };
  results.returns = true;
  bool defaultReturns = false;
  for (const auto& entry : cases) {
    if (const EvalResultValue* label = caseLabel(*entry)) {
      const AsmRegister difference(Resources::getRegisterNumber());
      const std::string caseStart = Resources::newLabel("case");
      commands.addi(dispatch, difference, selected->reg, Immediate(-label->value.toInt()));
      dispatch.append(commands.brz(difference, caseStart, false));
      caseCode.append(commands.asmLabel(caseStart));
      caseBlock(caseCode, *entry);
      results.returns = results.returns && entry->returns;
    } else if (isDefault(*entry)) {
      branchNode.node->branchMaySkipAllBodies = false;
      caseBlock(defaultCode, *entry);
      defaultReturns = entry->returns;
    } else {
      detail::reportError(context, errMsg[ErrorMessageT(23)], -1);
    }
  }
  dispatch.append(commands.nop());
  const std::string defaultStart = defaultCode.entries.empty() ? end : Resources::newLabel("default");
  dispatch.append(commands.brz(AsmRegister(0), defaultStart, false));
  detail::takeInstructions(dispatch, std::move(caseCode), context);
  if (!defaultCode.entries.empty()) {
    dispatch.append(commands.asmLabel(defaultStart));
    detail::takeInstructions(dispatch, std::move(defaultCode), context);
  }
  dispatch.append(commands.asmLabel(end));
  results.returns = results.returns && defaultReturns;
  return std::move(frame.results);
}

}  // namespace oxmira
