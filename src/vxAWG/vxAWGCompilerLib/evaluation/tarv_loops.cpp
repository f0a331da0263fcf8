// for, while, do-while and repeat. A loop on a cvar condition is unrolled while compiling, one copy of the
// body per iteration, up to the unroll limit; any other loop runs at run time with labels, a register
// condition and a loop node of the play graph that holds the nodes of its parts. A repeat loop with a
// constant count is unrolled when the count is below 2 or its body emits no instructions. break and
// continue are parsed but not supported.

#include <fmt/format.h>

#include <optional>

#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/evaluation/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"
#include "vxAWG/vxAWGCompilerLib/resources/global_resources.h"
#include "vxAWG/vxAWGCompilerLib/resources/resources.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

namespace {

using detail::EvalFrame;
using detail::evaluateIn;
using detail::isCompileTimeNumber;
using detail::single;

// An argument's node (initialisation, condition, step, count) joins the loop node's chain and takes the
// instruction-list entry of the node before it (the loop node's own for the first).
void loopArgNodeAppend(const std::shared_ptr<Node>& loop, const std::shared_ptr<Node>& argument) {
  if (!loop || !argument) return;
  if (!loop->loop) {
    loop->loop = argument;
    argument->asmId = loop->asmId;
    return;
  }
  const std::shared_ptr<Node> last = Node::last(loop->loop);
  argument->asmId = last->asmId;
  last->next = argument;
}

void loopBodyNodeAppend(const std::shared_ptr<Node>& loop, const std::shared_ptr<Node>& body) {
  if (!loop || !body) return;
  if (!loop->loop) {
    loop->loop = body;
  } else {
    Node::last(loop->loop)->next = body;
  }
}

// A loop unrolled at compile time is unrolled on a cvar condition.
bool unrolls(const EvalResults& condition) {
  const EvalResultValue* value = single(condition);
  return value != nullptr && value->varType == eCVAR;
}

// The compile-time value a condition's last entry holds (Unspecified without one).
Value lastValue(const EvalResults& condition) {
  return condition.getValue();
}

std::shared_ptr<EvalResults> evaluateOrEmpty(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                                             FrontendLoweringContext& context, FrontendLoweringState& state) {
  std::shared_ptr<EvalResults> result = node != nullptr ? node->evaluate(scope, context, state) : nullptr;
  return result ? result : makeEvalResults();
}

// The body evaluated in a new sub-scope `name` of `scope`, which is released afterwards: a loop unrolled
// many times keeps no scope per copy. A body that needs no scope of its own (`scopeless`, as
// needsNoScopeOfItsOwn tells; a tree's answer does not change as it is evaluated) is evaluated in `scope`.
std::shared_ptr<EvalResults> evaluateOnce(const TarvAstNode* body, const std::shared_ptr<Resources>& scope,
                                          bool scopeless, const char* name, FrontendLoweringContext& context,
                                          FrontendLoweringState& state) {
  if (body == nullptr) return nullptr;
  if (scopeless) return body->evaluate(scope, context, state);
  const std::shared_ptr<Resources> once = scope->createSubScope(name);
  std::shared_ptr<EvalResults> result = body->evaluate(once, context, state);
  scope->releaseSubScope(*once);
  return result;
}

// The evaluations made while one is alive count against the compilation's budget of repeated evaluations.
class RepeatedWork {
 public:
  explicit RepeatedWork(FrontendLoweringState& state) : state_(state) { ++state_.unrolling; }
  RepeatedWork(const RepeatedWork&) = delete;
  RepeatedWork& operator=(const RepeatedWork&) = delete;
  ~RepeatedWork() { --state_.unrolling; }

 private:
  FrontendLoweringState& state_;
};

// One loop unrolled at compile time: the expansions' code in order, their play nodes chained, the loop held
// to the unroll limit (and, through its evaluations and instructions, to the compilation's bounds).
class Unrolling {
 public:
  // `scope`: the one the expansions are evaluated in (each in a sub-scope of it, or in it).
  Unrolling(const Resources& scope, FrontendLoweringContext& context, FrontendLoweringState& state)
      : scope_(scope), context_(context), state_(state), work_(state) {}

  // Appends one expansion; true when it ended in a return, whose value becomes the loop's. The waveforms the
  // expansions made that nothing names any more are given back once due.
  bool add(EvalResults& results, const std::shared_ptr<EvalResults>& expansion) {
    if (expansion) detail::takeInstructions(results.asmList, expansion, context_);
    detail::releaseWaveformsWhenDue(scope_, context_, state_, expansion.get());
    last_ = expansion;
    if (!expansion) return false;
    // Every expansion's nodes join the chain, also after an expansion that had none.
    nodes_.append(expansion->node);
    if (!expansion->returns) return false;
    results.setValueFrom(*expansion);
    return true;
  }

  // After iteration `n`: false, with message 123, when the loop passed its limit; the loop then ends with
  // what it expanded.
  bool mayContinue(int64_t n) {
    if (n <= context_.unrollLimit) return true;
    detail::reportError(context_, errMsg[ErrorMessageT(123)], -1);
    return false;
  }

  // A normal end: the chain of the expansions' nodes and the last one's return mark.
  void finish(EvalResults& results) const {
    results.node = nodes_.head();
    results.returns = last_ && last_->returns;
  }

 private:
  const Resources& scope_;
  FrontendLoweringContext& context_;
  const FrontendLoweringState& state_;
  RepeatedWork work_;
  std::shared_ptr<EvalResults> last_;
  detail::NodeChain nodes_;
};

// Whether a for loop's initialisation, evaluated a second time in a fresh scope beside the one its first
// evaluation declared into, would make the same scope and leave every other variable as the first one left
// it: nothing, declarations of const, cvar and string names with values that only read (readsOnly), and
// one assignment of a literal to a name. What else the first evaluation did (registers, labels, entries,
// nodes, messages) is told by InitialisationTrace.
bool initialisationRepeatsAlike(const TarvAstNode* init) {
  if (init == nullptr || detail::isSurely<TarvNoCmd>(*init)) return true;
  const auto declares = [](const TarvAstNode& element) {
    // A name or an assignment mostly, told without a cast through the classes.
    const TarvOperation* operation = nullptr;
    if (detail::isSurely<TarvAssign>(element)) {
      operation = static_cast<const TarvAssign*>(&element);
    } else if (detail::isSurely<TarvVariable>(element)) {
      operation = static_cast<const TarvVariable*>(&element);
    } else {
      operation = dynamic_cast<const TarvOperation*>(&element);
    }
    const VarType type = operation != nullptr ? operation->varType : eNOTYPE;
    if (type != eCVAR && type != eCONST && type != eSTRING) return false;
    if (detail::isSurely<TarvVariable>(element)) return true;
    const auto* assignment = exactly<TarvAssign>(&element);
    return assignment != nullptr && assignment->lhs() != nullptr &&
           detail::isSurely<TarvVariable>(*assignment->lhs()) && detail::readsOnly(assignment->rhs());
  };
  if (const auto* list = exactly<TarvDeclList>(init)) {
    for (const TarvAstNode* element : list->decls()) {
      if (element == nullptr || !declares(*element)) return false;
    }
    return true;
  }
  if (declares(*init)) return true;
  const auto* assignment = exactly<TarvAssign>(init);
  if (assignment == nullptr || assignment->varType != eNOTYPE || assignment->lhs() == nullptr ||
      !detail::isSurely<TarvVariable>(*assignment->lhs()) ||
      static_cast<const TarvVariable*>(assignment->lhs())->varType != eNOTYPE) {
    return false;
  }
  const TarvAstNode* value = assignment->rhs();
  if (value != nullptr && detail::isSurely<TarvNeg>(*value)) value = static_cast<const TarvNeg*>(value)->expr();
  return value != nullptr && detail::isSurely<TarvValue>(*value);
}

// What a for loop's initialisation did beyond the scope it declared into: the compilation's counters of
// registers, labels, instruction entries and play nodes, its messages, and the evaluations it counted
// against the budget of repeated evaluations. One that moved no counter and reported nothing, evaluated
// again, would do the same; the lines stamped after it are kept for the evaluations that come after it.
class InitialisationTrace {
 public:
  InitialisationTrace(const FrontendLoweringContext& context, const FrontendLoweringState& state)
      : before_(now(context, state)) {}

  // Once the initialisation is evaluated; `evaluated` when there was one, whose evaluation stamped its lines
  // (without one, a second evaluation stamps none either).
  void end(const FrontendLoweringContext& context, const FrontendLoweringState& state, bool evaluated) {
    after_ = now(context, state);
    stampsLines_ = evaluated;
    messageLine_ = context.messages.getLineNr();
    asmLine_ = context.asmCommands->currentLine;
    waveLine_ = context.wavetable->getLineNr();
  }

  // Whether a second evaluation may be left out: the initialisation changed nothing the counters tell, and
  // its evaluations, counted again, stay within the budget (a second evaluation past it would have ended
  // the compilation there). Then counts them again and stamps the lines it left, as the second evaluation
  // would have.
  bool standInForSecond(FrontendLoweringContext& context, FrontendLoweringState& state) const {
    if (!after_.sameEffects(before_)) return false;
    const int64_t evaluations = after_.evaluations - before_.evaluations;
    if (state.repeatedEvaluations + evaluations > context.repeatedEvaluationBudget) return false;
    state.repeatedEvaluations += evaluations;
    if (stampsLines_) {
      context.messages.setLineNr(messageLine_);
      context.asmCommands->currentLine = asmLine_;
      context.wavetable->setLineNr(waveLine_);
    }
    return true;
  }

 private:
  struct Counters {
    int32_t registers = 0;
    int32_t labels = 0;
    int32_t entries = 0;
    int32_t nodes = 0;
    std::size_t messages = 0;
    bool error = false;
    int64_t evaluations = 0;

    bool sameEffects(const Counters& other) const noexcept {
      return registers == other.registers && labels == other.labels && entries == other.entries &&
             nodes == other.nodes && messages == other.messages && error == other.error;
    }
  };

  static Counters now(const FrontendLoweringContext& context, const FrontendLoweringState& state) {
    return {GlobalResources::regNumber,       GlobalResources::labelIndex,   AsmList::Asm::threadIdCounter(),
            Node::idCounter_,                 context.messages.messages.size(), context.messages.hadCompilerError(),
            state.repeatedEvaluations};
  }

  Counters before_;
  Counters after_;
  bool stampsLines_ = false;
  int messageLine_ = 0;
  int asmLine_ = 0;
  int32_t waveLine_ = 0;
};

// The loop node of a run-time loop, appended to the result, which it becomes the node of.
std::shared_ptr<Node> appendLoopNode(EvalResults& results, const AsmCommands& commands) {
  const AsmList::Asm entry = commands.asmLoopNode();
  results.addAssembler(entry);
  results.node = entry.node;
  return entry.node;
}

}  // namespace

std::shared_ptr<EvalResults> TarvForLoop::evaluate(const std::shared_ptr<Resources>& scope,
                                                   FrontendLoweringContext& context,
                                                   FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const AsmCommands& commands = *context.asmCommands;
  const std::shared_ptr<Resources> loopScope = scope->createSubScope("for");
  // A loop that unrolls evaluates its initialisation a second time, in a scope of its own, unless the
  // first evaluation stands in for it: the condition must then leave the loop's scope as it found it.
  std::optional<InitialisationTrace> trace;
  if (initialisationRepeatsAlike(init()) && detail::readsOnly(cond())) trace.emplace(context, state);
  const std::shared_ptr<EvalResults> initialisation = evaluateOrEmpty(init(), loopScope, context, state);
  if (trace) trace->end(context, state, init() != nullptr);
  detail::takeInstructions(results.asmList, initialisation, context);
  // The start label's number and entry id are drawn here, in the order of the program; the label itself
  // is made only for a loop that runs at run time (an unrolled loop drops it).
  const int32_t startNumber = Resources::newLabelNumber();
  const int32_t startEntry = commands.newEntryId();
  std::shared_ptr<EvalResults> condition = evaluateOrEmpty(cond(), loopScope, context, state);
  // A statement's own text may have no reader.
  const bool textRead = state.unreadStatement != this && !context.textsUnread;
  const auto text = [&](const EvalResults& firstCondition, std::string_view step) {
    return textRead ? detail::joined({"for (", initialisation->text.view(), "; ", firstCondition.text.view(),
                                      "; ", step, ")"})
                    : EvalText();
  };

  if (!unrolls(*condition)) {
    const std::string start = Resources::labelName("for", startNumber);
    results.addAssembler(commands.asmLabel(start, startEntry));
    const std::shared_ptr<EvalResults> step = evaluateOrEmpty(incr(), loopScope, context, state);
    results.text = text(*condition, step->text.view());
    const std::string body = Resources::newLabel("body");
    const std::string end = Resources::newLabel("end");
    detail::takeInstructions(results.asmList, condition, context);
    const AsmList exit = detail::jumpIfZero(*condition, end, context);
    results.asmList.append(exit);
    results.addAssembler(commands.asmLabel(body));
    loopScope->setState(Resources::Loop);
    const std::shared_ptr<Node> loop = appendLoopNode(results, commands);
    loop->loopBodyRunsAtLeastOnce = cond() == nullptr || exit.entries.empty();
    const std::shared_ptr<EvalResults> bodyResults =
        detail::evaluateInScopeFor(this->body(), loopScope, "for-body", context, state);
    if (bodyResults) detail::takeInstructions(results.asmList, bodyResults, context);
    detail::takeInstructions(results.asmList, step, context);
    results.addAssembler(commands.br(start, false));
    results.addAssembler(commands.asmLabel(end));
    loopArgNodeAppend(loop, initialisation->node);
    loopArgNodeAppend(loop, condition->node);
    loopArgNodeAppend(loop, step->node);
    if (bodyResults) loopBodyNodeAppend(loop, bodyResults->node);
    results.returns = bodyResults && bodyResults->returns;
    return std::move(frame.results);
  }

  // Unrolled: the step first runs after the first body, so that a loop without initialisation does not
  // step once before it starts. The initialisation runs again in a scope of its own, unless its first
  // evaluation stands in for that; the first evaluation's instructions are dropped. The text shows the
  // first condition and the first step's text (none when the loop ends before it steps).
  const std::shared_ptr<EvalResults> firstCondition = condition;
  bool stepText = false;
  results.asmList = AsmList();
  std::shared_ptr<Resources> unrollScope = loopScope;
  if (!trace || !trace->standInForSecond(context, state)) {
    unrollScope = scope->createSubScope("for");
    if (init() != nullptr) init()->evaluate(unrollScope, context, state);
  }
  Unrolling unrolling(*unrollScope, context, state);
  const bool scopeless = detail::needsNoScopeOfItsOwn(body());
  for (int64_t n = 0;; ++n) {
    if (lastValue(*condition).toDouble() == 0) {
      unrolling.finish(results);
      break;
    }
    if (body() != nullptr &&
        unrolling.add(results, evaluateOnce(body(), unrollScope, scopeless, "unroll", context, state))) {
      unrolling.finish(results);
      break;
    }
    if (incr() != nullptr) {
      const std::shared_ptr<EvalResults> step = incr()->evaluate(unrollScope, context, state);
      if (n == 0 && step) {
        results.text = text(*firstCondition, step->text.view());
        stepText = true;
      }
    }
    if (!unrolling.mayContinue(n)) break;
    condition = evaluateIn(cond(), unrollScope, context, state);
    if (!condition) break;
  }
  if (!stepText) results.text = text(*firstCondition, {});
  return std::move(frame.results);
}

std::shared_ptr<EvalResults> TarvWhileLoop::evaluate(const std::shared_ptr<Resources>& scope,
                                                     FrontendLoweringContext& context,
                                                     FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const AsmCommands& commands = *context.asmCommands;
  const std::shared_ptr<Resources> loopScope = scope->createSubScope("while");
  std::shared_ptr<EvalResults> condition = evaluateIn(cond(), loopScope, context, state);
  if (!condition) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "while"), -1);
    return std::move(frame.results);
  }
  const std::string start = Resources::newLabel("while");
  results.addAssembler(commands.asmLabel(start));
  detail::takeInstructions(results.asmList, condition, context);
  results.text = detail::joined({"while (", condition->text.view(), ")"});

  if (!unrolls(*condition)) {
    const std::string body = Resources::newLabel("loop");
    const std::string end = Resources::newLabel("end");
    const AsmList exit = detail::jumpIfZero(*condition, end, context);
    results.asmList.append(exit);
    const std::shared_ptr<Node> loop = appendLoopNode(results, commands);
    loop->loopBodyRunsAtLeastOnce = exit.entries.empty();
    results.addAssembler(commands.asmLabel(body));
    loopScope->setState(Resources::Loop);
    const std::shared_ptr<EvalResults> bodyResults =
        detail::evaluateInScopeFor(this->body(), loopScope, "while-body", context, state);
    if (bodyResults) detail::takeInstructions(results.asmList, bodyResults, context);
    results.addAssembler(commands.br(start, false));
    results.addAssembler(commands.asmLabel(end));
    loopArgNodeAppend(loop, condition->node);
    if (bodyResults) loopBodyNodeAppend(loop, bodyResults->node);
    results.returns = bodyResults && bodyResults->returns;
    return std::move(frame.results);
  }

  Unrolling unrolling(*loopScope, context, state);
  const bool scopeless = detail::needsNoScopeOfItsOwn(body());
  for (int64_t n = 0;; ++n) {
    if (lastValue(*condition).toInt() == 0) {
      unrolling.finish(results);
      break;
    }
    if (body() != nullptr &&
        unrolling.add(results, evaluateOnce(body(), loopScope, scopeless, "unroll", context, state))) {
      unrolling.finish(results);
      break;
    }
    condition = evaluateIn(cond(), loopScope, context, state);
    if (!condition) {
      detail::reportError(context, errMsg.format(ErrorMessageT(39), "while"), cond()->line);
      break;
    }
    if (!unrolling.mayContinue(n)) break;
  }
  return std::move(frame.results);
}

std::shared_ptr<EvalResults> TarvDoWhile::evaluate(const std::shared_ptr<Resources>& scope,
                                                   FrontendLoweringContext& context,
                                                   FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const AsmCommands& commands = *context.asmCommands;
  const std::string start = Resources::newLabel("do");
  const std::string test = Resources::newLabel("while");
  const std::string end = Resources::newLabel("end");
  results.addAssembler(commands.asmLabel(start));
  const std::shared_ptr<Resources> loopScope = scope->createSubScope("dowhile");
  // The condition is tried before the body, to decide between unrolling and a run-time loop.
  std::shared_ptr<EvalResults> condition;
  {
    const detail::TrialFlag trial(*loopScope, true);
    condition = evaluateIn(cond(), loopScope, context, state);
  }
  if (!condition) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "do/while"), -1);
    return std::move(frame.results);
  }
  const bool unrolled = unrolls(*condition);
  if (!unrolled) loopScope->setState(Resources::Loop);
  std::optional<Unrolling> unrolling;
  if (unrolled) unrolling.emplace(*loopScope, context, state);
  const std::shared_ptr<EvalResults> first =
      detail::evaluateInScopeFor(body(), loopScope, "dowhile-body", context, state);
  if (first) detail::takeInstructions(results.asmList, first, context);
  const std::shared_ptr<EvalResults> after = evaluateIn(cond(), loopScope, context, state);
  results.addAssembler(commands.asmLabel(test));

  if (!unrolled) {
    detail::takeInstructions(results.asmList, condition, context);
    const std::shared_ptr<Node> loop = appendLoopNode(results, commands);
    loop->loopBodyRunsAtLeastOnce = true;
    if (!condition->values.empty()) {
      const EvalResultValue* value = single(*condition);
      const VarType type = value != nullptr ? value->varType : eNOTYPE;
      if (type == eVAR) {
        results.addAssembler(commands.brnz(value->reg, start, false));
      } else if (isCompileTimeNumber(type)) {
        if (value->value.toInt() != 0) results.addAssembler(commands.br(start, false));
      } else {
        detail::reportError(context, errMsg[ErrorMessageT(126)], -1);
      }
    }
    results.addAssembler(commands.asmLabel(end));
    loopArgNodeAppend(loop, condition->node);
    if (first) loopBodyNodeAppend(loop, first->node);
    results.returns = first && first->returns;
    results.text = detail::joined({"while (", condition->text.view(), ")"});
    return std::move(frame.results);
  }

  // Unrolled: the first pass is the first expansion (its code is in the result already).
  const bool returned = first && first->returns;
  if (first) {
    EvalResults firstChain;
    unrolling->add(firstChain, first);
  }
  if (returned) {
    results.setValue(first->getValue());
    unrolling->finish(results);
    results.text = detail::joined({"while (", condition->text.view(), ")"});
    return std::move(frame.results);
  }
  condition = after;
  if (!condition) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "do/while"), -1);
    return std::move(frame.results);
  }
  const bool scopeless = detail::needsNoScopeOfItsOwn(body());
  for (int64_t n = 0;; ++n) {
    if (lastValue(*condition).toDouble() == 0) {
      unrolling->finish(results);
      results.text = detail::joined({"while (", condition->text.view(), ")"});
      break;
    }
    if (body() != nullptr &&
        unrolling->add(results, evaluateOnce(body(), loopScope, scopeless, "unroll", context, state))) {
      unrolling->finish(results);
      results.text = detail::joined({"while (", condition->text.view(), ")"});
      break;
    }
    condition = evaluateIn(cond(), loopScope, context, state);
    if (!condition) {
      detail::reportError(context, errMsg.format(ErrorMessageT(39), "do/while"), -1);
      break;
    }
    if (!unrolling->mayContinue(n)) break;
  }
  return std::move(frame.results);
}

std::shared_ptr<EvalResults> TarvRepeat::evaluate(const std::shared_ptr<Resources>& scope,
                                                  FrontendLoweringContext& context,
                                                  FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const AsmCommands& commands = *context.asmCommands;
  const std::shared_ptr<Resources> loopScope = scope->createSubScope("repeat");
  const std::shared_ptr<EvalResults> count = evaluateIn(cond(), loopScope, context, state);
  if (!count) {
    detail::reportError(context, errMsg.format(ErrorMessageT(39), "repeat"), -1);
    return std::move(frame.results);
  }
  // A count is one var, or one const or cvar that is not negative; anything else has no count to load.
  const EvalResultValue* value = single(*count);
  const bool runTimeCount = value != nullptr && value->varType == eVAR;
  if (!runTimeCount && (value == nullptr || !isCompileTimeNumber(value->varType) || value->value.toInt() < 0)) {
    detail::reportError(context, errMsg[ErrorMessageT(183)], -1);
    return std::move(frame.results);
  }
  detail::takeInstructions(results.asmList, count, context);
  results.text = detail::joined({"repeat(", count->text.view(), ")"});
  const AsmRegister counter(Resources::getRegisterNumber());
  const int32_t times = runTimeCount ? 0 : value->value.toInt();

  bool unrolled = !runTimeCount && times < 2;
  if (!runTimeCount && times >= 2 && times <= context.unrollLimit) {
    // Tried once: a body that emits no instructions is unrolled. The trial's writes to compile-time
    // variables store nothing, and its evaluations count against the budget (nested repeats would
    // otherwise evaluate their bodies twice per level).
    const int line = context.messages.getLineNr();
    std::shared_ptr<EvalResults> trial;
    {
      const RepeatedWork work(state);
      const detail::TrialFlag trialFlag(*loopScope, true);
      trial = evaluateOnce(body(), loopScope, detail::needsNoScopeOfItsOwn(body()), "maybe_unroll", context,
                           state);
    }
    context.messages.setLineNr(line);
    context.asmCommands->currentLine = line;
    context.wavetable->setLineNr(line);
    unrolled = !trial || trial->asmList.entries.empty();
  }

  if (unrolled) {
    const bool scopeless = detail::needsNoScopeOfItsOwn(body());
    Unrolling unrolling(*loopScope, context, state);
    for (int32_t n = 0; n < times; ++n) {
      if (n > 0 && !unrolling.mayContinue(n)) return std::move(frame.results);
      const std::shared_ptr<EvalResults> expansion =
          evaluateOnce(body(), loopScope, scopeless, "unroll", context, state);
      if (unrolling.add(results, expansion)) break;
    }
    unrolling.finish(results);
    return std::move(frame.results);
  }

  const std::string top = Resources::newLabel("loop");
  std::string end;
  if (runTimeCount) {
    commands.addi(results.asmList, counter, value->reg, Immediate(0));
    end = Resources::newLabel("end");
    results.addAssembler(commands.brz(counter, end, false));
  } else {
    commands.addi(results.asmList, counter, AsmRegister(0), Immediate(times));
  }
  results.addAssembler(commands.asmLabel(top));
  const std::shared_ptr<Node> loop = appendLoopNode(results, commands);
  loop->loopBodyRunsAtLeastOnce = !runTimeCount;
  loopScope->setState(Resources::Loop);
  const std::shared_ptr<EvalResults> bodyResults = evaluateIn(body(), loopScope, context, state);
  if (bodyResults) {
    detail::takeInstructions(results.asmList, bodyResults, context);
    results.setValue(bodyResults->getValue());
  }
  commands.addi(results.asmList, counter, counter, Immediate(-1));
  results.addAssembler(commands.brgz(counter, top, false));
  if (runTimeCount) results.addAssembler(commands.asmLabel(end));
  loopArgNodeAppend(loop, count->node);
  if (bodyResults) loopBodyNodeAppend(loop, bodyResults->node);
  results.returns = bodyResults && bodyResults->returns;
  return std::move(frame.results);
}

namespace {

// break and continue: parsed, reported, and compiled as if absent.
std::shared_ptr<EvalResults> unsupportedJump(const TarvAstNode& node, const char* statement,
                                             FrontendLoweringContext& context, FrontendLoweringState& state) {
  EvalFrame frame(node, context, state);
  detail::reportError(context, errMsg.format(ErrorMessageT(215), statement), node.line);
  return std::move(frame.results);
}

}  // namespace

std::shared_ptr<EvalResults> TarvBreakStatement::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                          FrontendLoweringContext& context,
                                                          FrontendLoweringState& state) const {
  return unsupportedJump(*this, "break", context, state);
}

std::shared_ptr<EvalResults> TarvContinueStatement::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                             FrontendLoweringContext& context,
                                                             FrontendLoweringState& state) const {
  return unsupportedJump(*this, "continue", context, state);
}

}  // namespace oxmira
