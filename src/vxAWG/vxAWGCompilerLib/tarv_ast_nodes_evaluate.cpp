// Evaluation of the syntax tree: the frame every node's evaluation shares, the simple nodes (variables,
// literals, lists, indexed wave access) and the assignment.

#include <fmt/format.h>

#include "vxAWG/vxAWGCompilerLib/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/resources.h"
#include "vxAWG/vxAWGCompilerLib/tarv_ast_evaluate_impl.h"
#include "vxAWG/vxAWGCompilerLib/tarv_ast_nodes.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {

namespace detail {

// The line is stamped before the nesting check, so a refusal is tied to the node that went too
// deep. The count goes up only after the check: a constructor that throws gets no destructor call,
// so an earlier increment would never be taken back and the nesting would stay one too high.
EvalFrame::EvalFrame(const TarvAstNode& node, FrontendLoweringContext& context, FrontendLoweringState& state)
    : results(std::make_shared<EvalResults>()), state_(state) {
  context.messages.setLineNr(node.line);
  context.asmCommands->currentLine = node.line;
  context.wavetable->setLineNr(node.line);
  if (state.nesting >= kMaxEvaluationNesting) {
    throw CompilerException(
        fmt::format("program nested too deeply: more than {} evaluations within one another, inlined "
                    "function bodies included",
                    kMaxEvaluationNesting));
  }
  ++state.nesting;
  // Only evaluations made while a loop is being unrolled add to this total. Unlike the nesting, it
  // is not lowered when the frame ends.
  if (state.unrolling > 0) ++state.unrolledEvaluations;
}

// Runs on a normal return and while an exception unwinds, so the nesting is back at its old value
// either way.
EvalFrame::~EvalFrame() {
  --state_.nesting;
}

// Remembers the flag's old value before setting the new one, so trials can lie within one another:
// the end of an inner trial puts back the outer one's setting instead of plain false.
// TarvVariable::evaluate reads the flag to decide whether it may call checkVar.
TrialFlag::TrialFlag(Resources& scope, bool trial) : scope_(scope), earlier_(scope.valuesFrozen) {
  scope.valuesFrozen = trial;
}

TrialFlag::~TrialFlag() {
  scope_.valuesFrozen = earlier_;
}

// A missing node gives a null result, not an empty one, so the caller has to test the pointer
// before using it.
std::shared_ptr<EvalResults> evaluateIn(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                                        FrontendLoweringContext& context, FrontendLoweringState& state) {
  return node != nullptr ? node->evaluate(scope, context, state) : nullptr;
}

// The pointer leads into the result's own vector: it holds only while the result lives and its
// values are not changed.
const EvalResultValue* single(const EvalResults& results) {
  return results.values.size() == 1 ? &results.values.front() : nullptr;
}

// The separator depends on the element's position, not on whether there is text already. An empty
// first element followed by "b" therefore gives ", b", which keeps the count of elements visible.
void appendText(EvalResults& results, std::size_t position, const std::string& text) {
  if (position > 0) results.text += ", ";
  results.text += text;
}

// Keeps the buffer of the longer text and copies the shorter one into it, so a long chain of
// operators does not copy its growing text into a new string at each step. One of the two operands
// loses its text this way, and which one depends on the lengths, so the caller must treat both
// texts as spent.
std::string joinText(EvalResults& left, std::string_view separator, EvalResults& right) {
  if (right.text.size() > left.text.size()) {
    std::string text = std::move(right.text);
    // The separator goes in first and the left text in front of it after that: "b" becomes "+b",
    // then "a+b".
    text.insert(0, separator);
    text.insert(0, left.text);
    return text;
  }
  std::string text = std::move(left.text);
  text += separator;
  text += right.text;
  return text;
}

// Moves the instructions out when the caller's pointer is the only one, and copies them when
// someone else holds the result too and would find it emptied. The pointer has to come in by
// reference: a parameter taken by value would itself raise the count to 2, and the move would
// never happen. It must not be null.
void takeInstructions(AsmList& into, const std::shared_ptr<EvalResults>& from) {
  if (from.use_count() == 1) {
    into.append(std::move(from->asmList));
  } else {
    into.append(from->asmList);
  }
}

// Walks from the head to the end of the chain on each call, which suits a few nodes; a long run of
// them is better gathered with NodeChain.
void chainNode(EvalResults& results, const std::shared_ptr<Node>& node) {
  if (!node) return;
  if (!results.node) {
    results.node = node;
  } else {
    Node::last(results.node)->next = node;
  }
}

// Remembers the tail, so adding a node does not walk the nodes already gathered. This holds only
// while nothing else hangs nodes behind the tail: the next append would overwrite that link and
// cut them off.
void NodeChain::append(const std::shared_ptr<Node>& node) {
  if (!node) return;
  if (!head_) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  // The node may bring a chain of its own, so the new tail is that chain's last node and not the
  // node itself.
  tail_ = Node::last(node);
}

void reportError(FrontendLoweringContext& context, const std::string& text, int line) {
  context.messages.errorMessage(text, line);
}

}  // namespace detail

using detail::EvalFrame;
using detail::single;

// Evaluates both operands and hands them to the operator's own overload, which may empty them. The
// frame stays open during that call, so the operator's work counts as nested within this node.
std::shared_ptr<EvalResults> TarvOperator::evaluate(std::shared_ptr<Resources> scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  // In a declaration with an assignment the type sits on the assignment. The target has to receive
  // it before the operands are evaluated, because TarvVariable::evaluate declares the name when it
  // has a type and looks it up when it has none.
  if (varType != eNOTYPE && dynamic_cast<const TarvAssign*>(this) != nullptr) {
    if (auto* target = dynamic_cast<TarvOperation*>(lhs())) target->varType = varType;
  }
  // An absent operand, such as the missing side of a unary operator, becomes an empty result, so
  // the null test below catches only operands whose evaluation itself gave nothing.
  const auto operand = [&](const TarvAstNode* node) {
    return node != nullptr ? node->evaluate(scope, context, state) : std::make_shared<EvalResults>();
  };
  // Left goes before right, so a name declared on the left is already in the scope when the right
  // side is evaluated.
  std::shared_ptr<EvalResults> left = operand(lhs());
  std::shared_ptr<EvalResults> right = operand(rhs());
  if (!left || !right) return frame.results;
  // The operator takes instructions and text out of its operands; a result someone else holds as well is
  // copied first.
  if (left.use_count() > 1) left = std::make_shared<EvalResults>(*left);
  // If both operands were one and the same result, left has just let go of it for its copy, so
  // right is the sole holder by now and needs no copy.
  if (right.use_count() > 1) right = std::make_shared<EvalResults>(*right);
  return evaluate(scope, context, state, *left, *right);
}

// Without a type the name is looked up and its value read; with one it is declared in the scope. A
// failure ends as a message, not an exception: the result then has its text but no value, and
// single() returns null for it further up.
std::shared_ptr<EvalResults> TarvVariable::evaluate(std::shared_ptr<Resources> scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  try {
    switch (varType) {
      case eNOTYPE:
        // An unknown name, repeated all over a faulty program, is reported without an exception: each
        // throw from deep in a long expression costs as much as the stack below it in instrumented builds.
        if (!scope->variableExists(name)) {
          detail::reportError(context, errMsg.format(ErrorMessageT::unknownVariable, name), line);
          break;
        }
        switch (scope->getVariableType(name)) {
          case eVAR:
            // A variable that is not merely read goes through checkVar, except in a trial
            // evaluation, where TrialFlag has frozen the values.
            if (direction != eIN && !scope->valuesFrozen) scope->checkVar(name);
            results.setValue(eVAR, scope->getRegister(name));
            break;
          case eSTRING:
            results.values = {scope->readString(name, direction)};
            break;
          case eCONST:
            results.values = {scope->readConst(name, direction)};
            break;
          case eWAVE:
            results.values = {scope->readWave(name, direction)};
            break;
          case eCVAR:
            results.values = {scope->readCvar(name, direction)};
            break;
          default:
            break;
        }
        break;
      case eVAR:
        scope->addVar(name, eSUBNONE);
        results.setValue(eVAR, scope->getRegister(name));
        break;
      case eSTRING:
        scope->addString(name, eSUBNONE);
        results.setValue(eSTRING);
        break;
      case eCONST:
        scope->addConst(name, eSUBNONE);
        results.setValue(eCONST);
        break;
      case eCVAR:
        scope->addCvar(name, eSUBNONE);
        results.setValue(eCVAR);
        break;
      case eWAVE: {
        const std::shared_ptr<WaveformFront> waveform = context.wavetable->newEmptyWaveform(name);
        scope->addWave(name, waveform->name);
        // The value is the name the wave table gave the waveform, not the variable's name; later
        // lookups by getWaveformByName depend on it.
        results.setValue(eWAVE, Value(waveform->name));
        break;
      }
      default:
        detail::reportError(context, errMsg.format(ErrorMessageT(226), name), line);
        break;
    }
  } catch (const ResourcesException& failure) {
    // Covers the lookups and the declarations alike, so one bad name does not end the evaluation
    // of the whole program.
    detail::reportError(context, failure.what(), line);
  }
  results.text = name;
  return frame.results;
}

std::shared_ptr<EvalResults> TarvValue::evaluate(std::shared_ptr<Resources> /*scope*/,
                                                 FrontendLoweringContext& context,
                                                 FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  if (const auto* number = std::get_if<double>(&value)) {
    results.setValue(*number);
    // The text is rounded to five significant digits, so 0.123456789 reads "0.12346" while the
    // value keeps full precision. The number must not be read back from the text.
    results.text = fmt::format("{:.5g}", *number);
    return frame.results;
  }
  std::string text = std::get<std::string>(value);
  // Takes off one pair of matching quotes. The length test is needed because in a string of one
  // character the front and the back are the same character, and a lone quote would count as a
  // pair.
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
    text = text.substr(1, text.size() - 2);
  } else if (text.size() == 1 && (text == "\"" || text == "'")) {
    text.clear();
  }
  results.setValue(eSTRING, text);
  // The move comes last, since the value above is made from the same string.
  results.text = std::move(text);
  return frame.results;
}

std::shared_ptr<EvalResults> TarvVariableType::evaluate(std::shared_ptr<Resources> /*scope*/,
                                                        FrontendLoweringContext& context,
                                                        FrontendLoweringState& state) const {
  // The frame lives only for this statement: it stamps the line, counts the evaluation and hands
  // out its empty result.
  return EvalFrame(*this, context, state).results;
}

std::shared_ptr<EvalResults> TarvNoCmd::evaluate(std::shared_ptr<Resources> /*scope*/,
                                                 FrontendLoweringContext& context,
                                                 FrontendLoweringState& state) const {
  return EvalFrame(*this, context, state).results;
}

// Opens no frame, so the current line and the counters stay as the node before left them.
std::shared_ptr<EvalResults> TarvLabel::evaluate(std::shared_ptr<Resources> /*scope*/,
                                                 FrontendLoweringContext& /*context*/,
                                                 FrontendLoweringState& /*state*/) const {
  return std::make_shared<EvalResults>();
}

std::shared_ptr<EvalResults> TarvParamList::evaluate(std::shared_ptr<Resources> /*scope*/,
                                                     FrontendLoweringContext& /*context*/,
                                                     FrontendLoweringState& /*state*/) const {
  throw CompilerException("Internal compiler error: type param list should never need to be evaluated.");
}

namespace {

// An argument or declaration list: every child's instructions, values and text in order.
std::shared_ptr<EvalResults> evaluateList(const TarvAstNode& list, const std::vector<TarvAstNode*>& elements,
                                          const char* kind, const std::shared_ptr<Resources>& scope,
                                          FrontendLoweringContext& context, FrontendLoweringState& state) {
  EvalFrame frame(list, context, state);
  EvalResults& results = *frame.results;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::shared_ptr<EvalResults> element =
        elements[i] != nullptr ? elements[i]->evaluate(scope, context, state) : nullptr;
    // The first element without a result ends the list; what the earlier elements gave stays in
    // the result.
    if (!element) {
      detail::reportError(context, errMsg.format(ErrorMessageT(18), kind), -1);
      break;
    }
    // Only the instructions may be moved out here; the values and the text are still read below.
    detail::takeInstructions(results.asmList, element);
    results.values.insert(results.values.end(), element->values.begin(), element->values.end());
    results.returns = results.returns || element->returns;
    detail::appendText(results, i, element->text);
  }
  return frame.results;
}

}  // namespace

std::shared_ptr<EvalResults> TarvArgList::evaluate(std::shared_ptr<Resources> scope,
                                                   FrontendLoweringContext& context,
                                                   FrontendLoweringState& state) const {
  return evaluateList(*this, params(), "argument", scope, context, state);
}

std::shared_ptr<EvalResults> TarvDeclList::evaluate(std::shared_ptr<Resources> scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  return evaluateList(*this, decls(), "declaration", scope, context, state);
}

// Evaluates the statements in order and stops at the first one that returns, so the statements
// after it produce neither instructions nor messages.
std::shared_ptr<EvalResults> TarvStmtList::evaluate(std::shared_ptr<Resources> scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  EvalResults& results = *frame.results;
  const std::vector<TarvAstNode*> statements = stmts();
  detail::NodeChain nodes;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const std::shared_ptr<EvalResults> statement =
        statements[i] != nullptr ? statements[i]->evaluate(scope, context, state) : nullptr;
    if (!statement) {
      detail::reportError(context, errMsg.format(ErrorMessageT(18), "statement"), -1);
      break;
    }
    results.asmList.append(statement->asmList);
    results.values.insert(results.values.end(), statement->values.begin(), statement->values.end());
    if (statement->returns) {
      // The warning about unreachable code is given only after a plain return statement; a
      // compound statement that returns inside ends the list silently.
      if (dynamic_cast<const TarvReturnStatement*>(statements[i]) != nullptr && i + 1 < statements.size() &&
          statements[i + 1] != nullptr) {
        context.messages.warningMessage(errMsg[ErrorMessageT(34)], statements[i + 1]->line);
      }
      // The value goes to the scope, while the returns flag goes up with the result and makes the
      // enclosing statement lists stop as well.
      scope->setReturnValue(statement->getValue());
      results.returns = true;
      break;
    }
    detail::appendText(results, i, statement->text);
    nodes.append(statement->node);
  }
  results.node = nodes.head();
  return frame.results;
}

// Reads one sample of a wave at an index known at compile time. A missing index gives an empty
// result without a message; other failures are reported and leave the result without a value.
std::shared_ptr<EvalResults> TarvArray::evaluate(std::shared_ptr<Resources> scope,
                                                 FrontendLoweringContext& context,
                                                 FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  if (index() == nullptr) return frame.results;
  const std::shared_ptr<EvalResults> variable =
      array() != nullptr ? array()->evaluate(scope, context, state) : std::make_shared<EvalResults>();
  const std::shared_ptr<EvalResults> position = index()->evaluate(scope, context, state);
  const EvalResultValue* wave = single(*variable);
  if (wave == nullptr || wave->varType != eWAVE) {
    detail::reportError(context, errMsg[ErrorMessageT(13)], -1);
    return frame.results;
  }
  const EvalResultValue* at = position ? single(*position) : nullptr;
  if (at == nullptr || (at->varType != eCONST && at->varType != eCVAR)) {
    detail::reportError(context, errMsg[ErrorMessageT(14)], -1);
    return frame.results;
  }
  const std::string waveName = wave->value.toString();
  const std::shared_ptr<WaveformFront> waveform = context.wavetable->getWaveformByName(waveName);
  if (!waveform) {
    detail::reportError(context, errMsg.format(ErrorMessageT(235), waveName), -1);
    return frame.results;
  }
  const int32_t k = at->value.toInt();
  // Has to come before the size is read, as the samples of a waveform with deferred allocation may
  // not be there yet.
  waveform->signal.checkAllocation();
  // The index counts samples, not frames: in a wave of two channels, index 3 is the second channel
  // of frame 1 (1 * 2 + 1).
  if (k < 0 || static_cast<std::size_t>(k) >= waveform->signal.samples.size()) {
    detail::reportError(context, errMsg[ErrorMessageT(15)], -1);
    return frame.results;
  }
  // The node gives two things: the sample's value as a eCVAR for reading, and in arrayElement the
  // index with its waveform, from which the place of the sample can still be found.
  auto element = std::make_shared<EvalResults>();
  element->setValue(eWAVE, eSUBVECT, Value(k));
  element->waveform = waveform;
  frame.results->arrayElement = std::move(element);
  frame.results->setValue(eCVAR, Value(waveform->signal.samples[static_cast<std::size_t>(k)]));
  return frame.results;
}

}  // namespace oxmira
