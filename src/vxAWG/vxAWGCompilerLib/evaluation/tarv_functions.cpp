// User functions: their definitions, the calls that inline them (or hand over to the built-in library)
// and the return statements that leave an inlined body.

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "utils/scope_exit.h"
#include "vxAWG/vxAWGCompilerLib/builtins/custom_functions.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace {

using detail::EvalFrame;
using detail::isCompileTimeNumber;
using detail::reportError;
using detail::single;
using detail::takeInstructions;

// "(var, const)" from the parameter list of a definition; empty without one.
std::string definitionSignature(const TarvAstNode* params) {
  const auto* operation = dynamic_cast<const TarvOperation*>(params);
  if (operation == nullptr) return {};
  return fmt::format("({})", fmt::join(operation->getVarTypes(), ", "));
}

// "(var, const)" from the values of a call's arguments; empty without them.
std::string callSignature(const EvalResults* arguments) {
  if (arguments == nullptr) return {};
  std::vector<std::string> types;
  for (const EvalResultValue& value : arguments->values) types.push_back(str(value.varType));
  return fmt::format("({})", fmt::join(types, ", "));
}

// Whether an argument of a call failed to give its value (an unknown name, a variable whose value failed):
// a failure was counted while the arguments were evaluated and fewer values came out than the program
// wrote. Such a call is not made, for it would be refused once more, for a missing argument or a signature
// the program never wrote; an argument that gives a value besides its error still counts.
bool argumentFailed(const TarvAstNode* argumentNode, const EvalResults* arguments, std::size_t failuresBefore,
                    const FrontendLoweringContext& context) {
  if (argumentNode == nullptr || detail::failureCount(context) == failuresBefore) return false;
  const std::size_t given = arguments != nullptr ? arguments->values.size() : 0;
  return given < argumentNode->getListElements().size();
}

// A call's text in a waveform's record: the first ten arguments at most.
std::string waveformText(const std::string& text) {
  std::size_t position = 0;
  for (int commas = 0; commas < 10; ++commas) {
    position = text.find(',', position);
    if (position == std::string::npos) return text;
    ++position;
  }
  return text.substr(0, position - 1) + " ...)";
}

// The user-function route of a call: arguments, overload choice, parameter binding, the inlined body and
// its return label.
class Inlining {
 public:
  Inlining(const TarvFunctionCall& call, const std::string& name, const std::shared_ptr<Resources>& scope,
           FrontendLoweringContext& context, FrontendLoweringState& state, EvalResults& results)
      : call_(call), name_(name), scope_(scope), context_(context), state_(state), results_(results) {}

  // The call's result; a new empty one where a refusal says so.
  std::shared_ptr<EvalResults> run(const std::shared_ptr<EvalResults>& own);

 private:
  // False when a parameter refuses its argument (message 70): the call then ends.
  bool bind(const Resources::Variable& parameter, const EvalResultValue& argument);
  void bindVar(const Resources::Variable& parameter, const EvalResultValue& argument);
  // Counts the body against the inlining bounds for as long as it is evaluated.
  ScopeExit enterBody();

  const TarvFunctionCall& call_;
  const std::string& name_;
  const std::shared_ptr<Resources>& scope_;
  FrontendLoweringContext& context_;
  FrontendLoweringState& state_;
  EvalResults& results_;
  std::shared_ptr<Resources> functionScope_;
  std::vector<std::string> parameterNames_;
};

std::shared_ptr<EvalResults> Inlining::run(const std::shared_ptr<EvalResults>& own) {
  state_.returnLabels.push_back(Resources::newLabel("ret"));
  // The label leaves the stack with the call, also when the call ends early.
  const std::size_t depth = state_.returnLabels.size();
  ScopeExit dropLabel([&] {
    if (state_.returnLabels.size() >= depth) state_.returnLabels.resize(depth - 1);
  });
  // The values of the calls around this one may name the waveforms made so far; only those made (or made
  // again) from here on may be given back while it is evaluated.
  const uint64_t outerFence = state_.waveformFence;
  state_.waveformFence = context_.wavetable->chargeMark();
  ScopeExit restoreFence([&] { state_.waveformFence = outerFence; });
  const TarvAstNode* argumentNode = call_.arguments();
  const std::size_t failuresBefore = detail::failureCount(context_);
  const std::shared_ptr<EvalResults> arguments =
      argumentNode != nullptr ? argumentNode->evaluate(scope_, context_, state_) : nullptr;
  if (argumentFailed(argumentNode, arguments.get(), failuresBefore, context_)) return own;
  const std::string signature = callSignature(arguments.get());
  const std::shared_ptr<Resources::Function> function = scope_->getFunction(name_, signature);
  if (!function) {
    reportError(context_, errMsg.format(ErrorMessageT(76), name_ + signature), -1);
    for (const std::string& alternative : scope_->getPossibleFunctions(name_)) {
      reportError(context_, "\t" + alternative, -1);
    }
    return own;
  }
  // main's body is the program's own code and never stored; a definition that failed keeps none either.
  // Every call evaluates the stored body itself: an evaluation leaves a tree as it was (a declaration
  // gives its variable the type it declares, the same each time), so a copy per call would cost its size
  // for nothing.
  const TarvAstNode* body = function->body();
  if (body == nullptr) {
    reportError(context_, fmt::format("function '{}' has no body that a call could inline", name_), call_.line);
    return own;
  }
  function->resetScope();
  functionScope_ = function->getScope();
  const VarType returnType = function->getReturnType();
  if (arguments) {
    takeInstructions(results_.asmList, arguments, context_);
    const auto& parameters = function->getArguments();
    if (arguments->values.size() != parameters.size()) {
      reportError(context_,
                  errMsg.format(ErrorMessageT(77), name_, parameters.size(), arguments->values.size()), -1);
      return makeEvalResults();
    }
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      parameterNames_.push_back(parameters[i].name);
      if (!bind(parameters[i], arguments->values[i])) return makeEvalResults();
    }
  }
  if (returnType == eVAR) functionScope_->setReturnReg(Resources::getRegisterNumber());

  const int callLine = context_.messages.getLineNr();
  const bool outerInlining = state_.inliningCall;
  std::shared_ptr<EvalResults> inlined;
  try {
    const auto bounds = enterBody();
    state_.inliningCall = true;
    inlined = body->evaluate(functionScope_, context_, state_);
    state_.inliningCall = outerInlining;
  } catch (CustomFunctionsValueException& failure) {
    // A built-in refused a value: report it where the value came from.
    state_.inliningCall = outerInlining;
    const auto parameter = std::find(parameterNames_.begin(), parameterNames_.end(), failure.getVarName());
    if (parameter == parameterNames_.end()) {
      reportError(context_, failure.what(), -1);
      return own;
    }
    const auto position = static_cast<std::size_t>(parameter - parameterNames_.begin());
    const std::vector<std::string> argumentNames =
        argumentNode != nullptr ? argumentNode->getListElements() : std::vector<std::string>{};
    if (outerInlining && position < argumentNames.size() && !argumentNames[position].empty()) {
      failure.setVarName(argumentNames[position]);
      throw;
    }
    context_.messages.setLineNr(callLine);
    reportError(context_, failure.what(), -1);
    return own;
  } catch (...) {
    state_.inliningCall = outerInlining;
    throw;
  }
  if (!inlined) return own;
  takeInstructions(results_.asmList, inlined, context_);
  results_.node = inlined->node;
  results_.text = detail::joined({name_, "(", arguments ? arguments->text.view() : std::string_view(), ")"});
  if (state_.returnLabels.size() < depth) {
    throw CompilerException(errMsg[ErrorMessageT(179)]);
  }
  results_.addAssembler(context_.asmCommands->asmLabel(state_.returnLabels.back()));
  state_.returnLabels.pop_back();
  if (returnType == eVOID || inlined->returns) {
    results_.setValue(returnType, functionScope_->getReturnSubType(), functionScope_->getReturnValue(),
                      functionScope_->getReturnReg());
  }
  return own;
}

ScopeExit Inlining::enterBody() {
  if (state_.inliningDepth >= kMaxInliningDepth) {
    throw CompilerException(fmt::format(
        "function '{}' inlined more than {} calls deep; is its recursion never ended?", name_, kMaxInliningDepth));
  }
  if (state_.inlinedCalls >= kMaxInlinedCalls) {
    throw CompileLimitException(fmt::format(limitMessages::kTooManyInlinedCalls, kMaxInlinedCalls));
  }
  ++state_.inliningDepth;
  ++state_.inlinedCalls;
  return ScopeExit([this] { --state_.inliningDepth; });
}

bool Inlining::bind(const Resources::Variable& parameter, const EvalResultValue& argument) {
  const auto refuse = [&](const char* expected) {
    reportError(context_,
                errMsg.format(ErrorMessageT(70), str(argument.varType), name_, parameter.name, expected), -1);
    return false;
  };
  try {
    switch (parameter.type) {
      case eVAR:
        bindVar(parameter, argument);
        break;
      case eSTRING:
        if (argument.varType != eSTRING) return refuse("string");
        functionScope_->updateString(parameter.name, argument.value.toString(), argument.varSubType);
        break;
      case eCONST:
        if (!isCompileTimeNumber(argument.varType)) return refuse("const");
        functionScope_->updateConst(parameter.name, argument.value.toDouble(), argument.varSubType, true);
        break;
      case eWAVE:
        if (argument.varType != eWAVE) return refuse("wave");
        functionScope_->updateWave(parameter.name, argument.value.toString(), argument.varSubType);
        context_.wavetable->setLabel(argument.value.toString(), parameter.name);
        break;
      case eCVAR:
        if (!isCompileTimeNumber(argument.varType)) return refuse("const");
        functionScope_->updateCvar(parameter.name, argument.value.toDouble(), argument.varSubType);
        break;
      default:
        break;
    }
  } catch (const ResourcesException& failure) {
    reportError(context_, failure.what(), -1);
  }
  return true;
}

// A var parameter is a register of its own, loaded with the constant or copied from the argument's.
void Inlining::bindVar(const Resources::Variable& parameter, const EvalResultValue& argument) {
  const AsmRegister reg(functionScope_->getRegister(parameter.name));
  const AsmCommands& commands = *context_.asmCommands;
  results_.asmList.append(isCompileTimeNumber(argument.varType)
                              ? commands.addi(reg, AsmRegister(0), argument.value)
                              : commands.addi(reg, argument.reg, Immediate(0)));
}

// Lets go of a sub-scope when the C++ scope ends.
class SubScope {
 public:
  SubScope(Resources& parent, std::string_view name) : parent_(parent), scope_(parent.createSubScope(name)) {}
  SubScope(const SubScope&) = delete;
  SubScope& operator=(const SubScope&) = delete;
  ~SubScope() { parent_.releaseSubScope(*scope_); }
  const std::shared_ptr<Resources>& get() const noexcept { return scope_; }

 private:
  Resources& parent_;
  std::shared_ptr<Resources> scope_;
};

// The built-in route: arguments evaluated in a scope of their own, then the library.
// `textRead`: the call's own text has a reader.
void callBuiltIn(const TarvFunctionCall& call, const std::string& name, const std::shared_ptr<Resources>& scope,
                 FrontendLoweringContext& context, FrontendLoweringState& state, EvalResults& results,
                 bool textRead) {
  // The arguments' scope ends with the call, so that a long program keeps no scope per call; arguments that
  // need none are evaluated in the call's scope.
  const TarvAstNode* argumentNode = call.arguments();
  std::optional<SubScope> argumentScope;
  if (!detail::needsNoScopeOfItsOwn(argumentNode)) argumentScope.emplace(*scope, name);
  std::optional<detail::Operand> evaluated;
  const std::size_t failuresBefore = detail::failureCount(context);
  if (argumentNode != nullptr) {
    evaluated.emplace(argumentNode, argumentScope ? argumentScope->get() : scope, context, state);
  }
  EvalResults* arguments = evaluated && *evaluated ? &**evaluated : nullptr;
  if (argumentFailed(argumentNode, arguments, failuresBefore, context)) return;
  if (arguments != nullptr) detail::takeInstructions(results.asmList, *evaluated, context);
  static const EvalValues none;
  std::shared_ptr<EvalResults> library;
  try {
    library = context.customFunctions->call(name, arguments != nullptr ? arguments->values : none, scope);
  } catch (CustomFunctionsValueException& failure) {
    if (state.inliningCall) {
      const std::vector<std::string> argumentNames =
          argumentNode != nullptr ? argumentNode->getListElements() : std::vector<std::string>{};
      const std::size_t index = failure.getArgumentIndex();
      failure.setVarName(index < argumentNames.size() ? argumentNames[index] : std::string());
      throw;
    }
    reportError(context, failure.what(), call.line);
    return;
  } catch (const CustomFunctionsException& failure) {
    reportError(context, failure.what(), call.funName()->line);
    return;
  } catch (const WavetableException& failure) {
    reportError(context, failure.what(), -1);
    return;
  }
  takeInstructions(results.asmList, library, context);
  if (library.use_count() == 1) {
    results.values = std::move(library->values);
  } else {
    results.values = library->values;
  }
  results.node = library->node;
  results.waveform = library->waveform;
  // A waveform keeps the text of the call that made it; a statement's own text may have no reader.
  if (results.waveform || textRead) {
    results.text = detail::joined({name, "(", arguments ? arguments->text.view() : std::string_view(), ")"});
  }
  if (results.waveform) {
    results.waveform->functionArgs = waveformText(results.text.str());
  }
}

}  // namespace

std::shared_ptr<EvalResults> TarvFunctionCall::evaluate(const std::shared_ptr<Resources>& scope,
                                                        FrontendLoweringContext& context,
                                                        FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  if (funName() == nullptr) return std::move(frame.results);
  // The arguments' texts make the call's text, which a waveform the call makes keeps.
  const detail::TextsUnread read(context, false);
  const std::string& name = funName()->name;
  if (scope->functionExists(name)) {
    return Inlining(*this, name, scope, context, state, *frame.results).run(frame.results);
  }
  callBuiltIn(*this, name, scope, context, state, *frame.results, !read.earlier() && state.unreadStatement != this);
  return std::move(frame.results);
}

std::shared_ptr<EvalResults> TarvFunction::evaluate(const std::shared_ptr<Resources>& scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  if (call() == nullptr) {
    reportError(context, errMsg[ErrorMessageT(71)], -1);
    return std::move(frame.results);
  }
  if (call()->funName() == nullptr) {
    throw CompilerException("Internal compiler exception, malformed function AST");
  }
  const std::string& name = call()->funName()->name;
  if (context.customFunctions->functionExists(name)) {
    reportError(context, errMsg.format(ErrorMessageT(75), name), -1);
    return std::move(frame.results);
  }
  const std::string signature = definitionSignature(params());
  const VarType returnType = retType() != nullptr ? retType()->varType : eVOID;
  std::shared_ptr<Resources::Function> function;
  try {
    function = scope->addFunction(name, signature, returnType);
  } catch (const ResourcesException& failure) {
    reportError(context, failure.what(), -1);
    return std::move(frame.results);
  }
  if (params() != nullptr) {
    try {
      function->addArguments(params());
    } catch (const ResourcesException& failure) {
      reportError(context, failure.what(), params()->line);
      return std::move(frame.results);
    }
  }
  const std::string empty = errMsg.format(ErrorMessageT(60), str(returnType), name, signature);
  if (body() == nullptr) {
    context.messages.warningMessage(empty, -1);
    return std::move(frame.results);
  }
  const std::shared_ptr<Resources> functionScope = function->getScope();
  functionScope->updateParent(scope);
  std::shared_ptr<EvalResults> evaluated;
  if (name == "main") {
    evaluated = body()->evaluate(functionScope, context, state);
    if (evaluated) {
      state.mainNode = evaluated->node;
      takeInstructions(results.asmList, evaluated, context);
    }
  } else {
    function->addBody(*body());
    state.definingFunction = true;
    ScopeExit checked([&state] { state.definingFunction = false; });
    evaluated = body()->evaluate(functionScope, context, state);
  }
  if (!evaluated) {
    context.messages.warningMessage(empty, -1);
    return makeEvalResults();
  }
  if (returnType != eVOID && !evaluated->returns) {
    reportError(context, errMsg.format(ErrorMessageT(72), name, str(returnType)), line);
    return makeEvalResults();
  }
  return std::move(frame.results);
}

std::shared_ptr<EvalResults> TarvReturnStatement::evaluate(const std::shared_ptr<Resources>& scope,
                                                           FrontendLoweringContext& context,
                                                           FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  if (expr() == nullptr) {
    const VarType returnType = scope->getReturnType();
    if (returnType != eVOID) {
      reportError(context, errMsg.format(ErrorMessageT(178), str(returnType)), -1);
      return makeEvalResults();
    }
    results.text = "return";
  } else {
    const std::shared_ptr<EvalResults> value = expr()->evaluate(scope, context, state);
    if (!value) {
      reportError(context, errMsg[ErrorMessageT(182)], -1);
      return std::move(frame.results);
    }
    takeInstructions(results.asmList, value, context);
    results.text = detail::joined({"return ", value->text.view()});
    const VarType returnType = scope->getReturnType();
    const EvalResultValue* given = single(*value);
    const VarType givenType = given != nullptr ? given->varType : eNOTYPE;
    // A value that derives from a parameter not bound yet (in a definition's check pass) stays one for the
    // caller, so that what the caller makes of it waits for the call that binds the parameter.
    const auto record = [&] {
      results.setValue(eCONST, given->varSubType, given->value);
      scope->setReturnValue(given->value, given->varSubType);
    };
    bool accepted = true;
    switch (returnType) {
      case eVAR:
        accepted = givenType == eVAR || isCompileTimeNumber(givenType);
        if (accepted) {
          const AsmRegister returnReg(scope->getReturnReg());
          results.asmList.append(givenType == eVAR
                                     ? context.asmCommands->addi(returnReg, given->reg, Immediate(0))
                                     : context.asmCommands->addi(returnReg, AsmRegister(0), given->value));
        }
        break;
      case eCONST:
      case eCVAR:
        accepted = isCompileTimeNumber(givenType);
        if (accepted) record();
        break;
      case eSTRING:
        accepted = givenType == eSTRING;
        if (accepted) record();
        break;
      case eWAVE:
        if (givenType == eWAVE) {
          record();
        } else if (givenType == eSTRING && given->varSubType != eSUBARG) {
          const std::string waveName = given->value.toString();
          if (context.wavetable->waveformExists(waveName)) {
            results.setValue(eWAVE, given->varSubType, given->value);
            scope->setReturnValue(results.getValue(), given->varSubType);
          } else {
            reportError(context, errMsg.format(ErrorMessageT(235), waveName), -1);
          }
        } else if (givenType != eSTRING) {
          accepted = false;
        }
        break;
      default:
        reportError(context, errMsg.format(ErrorMessageT(180), str(givenType)), -1);
        return makeEvalResults();
    }
    if (!accepted) {
      reportError(context, errMsg.format(ErrorMessageT(181), str(returnType), str(givenType)), -1);
      return makeEvalResults();
    }
  }
  if (!state.returnLabels.empty()) results.addAssembler(context.asmCommands->br(state.returnLabels.back(), false));
  results.returns = true;
  return std::move(frame.results);
}

}  // namespace oxmira
