// Evaluation of the syntax tree: the frame every node's evaluation shares, the simple nodes (variables,
// literals, lists, indexed wave access) and the assignment.

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <unordered_set>

#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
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

namespace detail {

// The throws are kept out of the constructor, which every evaluation opens: their messages' locals would
// otherwise make its stack frame large (and costly to prepare in instrumented builds) on every call.
void NodeFrame::throwNestedTooDeeply() {
  throw CompilerException(
      fmt::format("program nested too deeply: more than {} evaluations within one another, inlined "
                  "function bodies included",
                  kMaxEvaluationNesting));
}

void NodeFrame::throwOverBudget(int64_t budget) {
  throw CompileLimitException(fmt::format(limitMessages::kRepeatedEvaluationBudget, budget));
}

TrialFlag::TrialFlag(Resources& scope, bool trial) : scope_(scope), earlier_(scope.valuesFrozen) {
  scope.valuesFrozen = trial;
}

TrialFlag::~TrialFlag() {
  scope_.valuesFrozen = earlier_;
}

namespace {

enum class PureKind { other, leaf, binary, unary, list, call, element };

// The classes whose evaluation touches its scope only through lookups and writes of existing variables
// and sub-scopes it lets go of itself (a declaration among them is told by its type). In line in both of
// its callers, which ask it for every node they walk.
[[gnu::always_inline]] inline PureKind pureKindOf(const TarvAstNode& node) {
  const std::type_info* type = &typeid(node);
  if (type == &typeid(TarvVariable) || type == &typeid(TarvValue)) return PureKind::leaf;
  static const std::type_info* const binaries[] = {
      &typeid(TarvAssign), &typeid(TarvPlus),   &typeid(TarvMinus),   &typeid(TarvMult),   &typeid(TarvDiv),
      &typeid(TarvMod),    &typeid(TarvInc),    &typeid(TarvDec),     &typeid(TarvGreater), &typeid(TarvLower),
      &typeid(TarvLEqual), &typeid(TarvGEqual), &typeid(TarvEqual),   &typeid(TarvNEqual), &typeid(TarvAndExpr),
      &typeid(TarvOrExpr), &typeid(TarvXorExpr), &typeid(TarvLogAnd), &typeid(TarvLogOr), &typeid(TarvShiftR),
      &typeid(TarvShiftL), &typeid(TarvNoOp)};
  for (const std::type_info* binary : binaries) {
    if (type == binary) return PureKind::binary;
  }
  if (type == &typeid(TarvFunctionCall)) return PureKind::call;
  if (type == &typeid(TarvArgList) || type == &typeid(TarvStmtList)) return PureKind::list;
  if (type == &typeid(TarvNeg) || type == &typeid(TarvPos) || type == &typeid(TarvInv) ||
      type == &typeid(TarvNotExpr)) {
    return PureKind::unary;
  }
  if (type == &typeid(TarvArray)) return PureKind::element;
  return PureKind::other;
}

// The nodes of a small tree one by one, those still to visit on the stack. A tree of more than kMostNodes
// nodes is refused (push says false): the tests that walk it answer "no" for it, the answer that is always
// safe, without a walk of a long program's whole body.
class BoundedWalk {
 public:
  bool push(const TarvAstNode* child) {
    if (child == nullptr) return true;
    if (count_ == kMostNodes || ++seen_ > kMostNodes) return false;
    pending_[count_++] = child;
    return true;
  }
  // The next node to visit; null when none is left.
  const TarvAstNode* next() { return count_ > 0 ? pending_[--count_] : nullptr; }

 private:
  static constexpr int kMostNodes = 32;
  const TarvAstNode* pending_[kMostNodes];
  int count_ = 0;
  int seen_ = 0;
};

}  // namespace

bool needsNoScopeOfItsOwn(const TarvAstNode* node) {
  BoundedWalk walk;
  const auto push = [&walk](const TarvAstNode* child) { return walk.push(child); };
  if (!push(node)) return false;
  while (const TarvAstNode* pending = walk.next()) {
    const TarvAstNode& next = *pending;
    const PureKind kind = pureKindOf(next);
    if (kind == PureKind::other) return false;
    // A declaration carries its type (an initialised one on its assignment, which gives it to the name).
    if (static_cast<const TarvOperation&>(next).varType != eNOTYPE) return false;
    switch (kind) {
      case PureKind::binary: {
        const auto& binary = static_cast<const TarvOperator&>(next);
        if (!push(binary.lhs()) || !push(binary.rhs())) return false;
        break;
      }
      case PureKind::unary:
        // TarvNeg, TarvPos, TarvInv and TarvNotExpr are each a TarvUnaryCommand of one operand.
        for (const TarvAstNode* child : next.children()) {
          if (!push(child)) return false;
        }
        break;
      case PureKind::list:
        for (const TarvAstNode* child : next.children()) {
          if (!push(child)) return false;
        }
        break;
      case PureKind::call:
        // The name is no evaluation of its own.
        if (!push(static_cast<const TarvFunctionCall&>(next).arguments())) return false;
        break;
      case PureKind::element: {
        const auto& element = static_cast<const TarvArray&>(next);
        if (!push(element.array()) || !push(element.index())) return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

namespace {

// The operand of a unary operator; null for a node that is none.
const TarvAstNode* unaryOperand(const TarvAstNode& node) {
  if (isSurely<TarvNeg>(node)) return static_cast<const TarvNeg&>(node).expr();
  if (isSurely<TarvPos>(node)) return static_cast<const TarvPos&>(node).expr();
  if (isSurely<TarvInv>(node)) return static_cast<const TarvInv&>(node).expr();
  if (isSurely<TarvNotExpr>(node)) return static_cast<const TarvNotExpr&>(node).expr();
  return nullptr;
}

}  // namespace

bool readsOnly(const TarvAstNode* node) {
  BoundedWalk walk;
  const auto push = [&walk](const TarvAstNode* child) { return walk.push(child); };
  if (!push(node)) return false;
  while (const TarvAstNode* pending = walk.next()) {
    const TarvAstNode& next = *pending;
    if (isSurely<TarvValue>(next)) continue;
    const std::type_info* type = &typeid(next);
    if (type == &typeid(TarvAssign) || type == &typeid(TarvInc) || type == &typeid(TarvDec)) return false;
    const PureKind kind = pureKindOf(next);
    // A name given a type declares it.
    if (static_cast<const TarvOperation&>(next).varType != eNOTYPE) return false;
    switch (kind) {
      case PureKind::leaf:
        break;
      case PureKind::binary: {
        const auto& binary = static_cast<const TarvOperator&>(next);
        if (!push(binary.lhs()) || !push(binary.rhs())) return false;
        break;
      }
      case PureKind::unary: {
        const TarvAstNode* operand = unaryOperand(next);
        if (operand == nullptr || !push(operand)) return false;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

std::shared_ptr<EvalResults> evaluateInScopeFor(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                                                std::string_view name, FrontendLoweringContext& context,
                                                FrontendLoweringState& state) {
  if (node == nullptr) return nullptr;
  if (needsNoScopeOfItsOwn(node)) return node->evaluate(scope, context, state);
  const std::shared_ptr<Resources> own = scope->createSubScope(name);
  return node->evaluate(own, context, state);
}

std::shared_ptr<EvalResults> evaluateIn(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                                        FrontendLoweringContext& context, FrontendLoweringState& state) {
  return node != nullptr ? node->evaluate(scope, context, state) : nullptr;
}

void appendText(EvalResults& results, std::size_t position, EvalText&& text) {
  if (position > 0) results.text += ", ";
  if (results.text.empty()) {
    results.text = std::move(text);
  } else {
    results.text += text.view();
  }
}

EvalText joinText(const FrontendLoweringContext& context, EvalResults& left, std::string_view separator,
                  EvalResults& right) {
  if (context.textsUnread) return EvalText();
  // A text that fits in the object (most do) is written once, in the caller's place; a longer one takes
  // the longer operand's buffer.
  if (left.text.size() + separator.size() + right.text.size() <= EvalText::kInline) {
    EvalText text;
    text.assign(left.text.view(), separator, right.text.view());
    return text;
  }
  // One text returned on both ways, built in the caller's place rather than moved there.
  const bool rightLonger = right.text.size() > left.text.size();
  EvalText text = std::move(rightLonger ? right.text : left.text);
  if (rightLonger) {
    text.prepend(separator);
    text.prepend(left.text.view());
  } else {
    text.reserve(text.size() + separator.size() + right.text.size());
    text += separator;
    text += right.text.view();
  }
  return text;
}

EvalText joined(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  EvalText text;
  text.reserve(size);
  for (const std::string_view piece : pieces) text.append(piece);
  return text;
}

void checkInstructionCount(std::size_t instructions, const FrontendLoweringContext& context) {
  if (instructions <= context.maxInstructions) return;
  std::string message =
      fmt::format(limitMessages::kTooManyInstructions, context.maxInstructions, kLargestInstructionMemory);
  if (context.maxInstructions < kMaxProgramInstructions) throw PlannedListTooLong(std::move(message));
  throw CompileLimitException(std::move(message));
}

namespace {

void countMoves(FrontendLoweringContext& context, std::size_t moved, std::size_t length) {
  context.instructionMoves += static_cast<int64_t>(moved);
  if (context.instructionMoves > kMaxInstructionMoves) {
    throw CompileLimitException(fmt::format(limitMessages::kTooManyInstructionMoves, kMaxInstructionMoves));
  }
  checkInstructionCount(length, context);
}

}  // namespace

void takeInstructions(AsmList& into, AsmList&& from, FrontendLoweringContext& context) {
  const std::size_t moved = appendTaken(into.entries, std::move(from.entries));
  countMoves(context, moved, into.entries.size());
}

void takeInstructions(AsmList& into, const std::shared_ptr<EvalResults>& from, FrontendLoweringContext& context) {
  if (from.use_count() == 1) {
    takeInstructions(into, std::move(from->asmList), context);
    return;
  }
  into.append(from->asmList);
  countMoves(context, from->asmList.entries.size(), into.entries.size());
}

void takeInstructions(AsmList& into, const Operand& from, FrontendLoweringContext& context) {
  if (!from.copied()) {
    takeInstructions(into, std::move(from->asmList), context);
    return;
  }
  into.append(from->asmList);
  countMoves(context, from->asmList.entries.size(), into.entries.size());
}

void takeValues(EvalValues& into, const std::shared_ptr<EvalResults>& from) {
  if (from.use_count() == 1 && from->values.size() == 1) {
    into.push_back(std::move(from->values.front()));
    from->values.clear();
  } else if (from.use_count() == 1) {
    appendTaken(into, std::move(from->values));
  } else {
    into.insert(into.end(), from->values.begin(), from->values.end());
  }
}

void NodeChain::append(const std::shared_ptr<Node>& node) {
  if (!node) return;
  if (!head_) {
    head_ = node;
  } else {
    tail_->next = node;
  }
  // Walked through plain pointers: copies of the shared ones would cost two atomic updates a step.
  tail_ = node.get();
  while (tail_->next) tail_ = tail_->next.get();
}

void reportError(FrontendLoweringContext& context, const std::string& text, int line) {
  context.messages.errorMessage(text, line);
}

void releaseUnnamedWaveforms(const Resources& scope, FrontendLoweringContext& context,
                             const FrontendLoweringState& state, const EvalResults* finished) {
  std::unordered_set<std::string_view> names;
  scope.collectTexts(names);
  if (finished != nullptr) {
    for (const EvalResultValue& value : finished->values) {
      if (const std::string* text = value.value.stringIf()) names.insert(*text);
    }
  }
  context.wavetable->releaseUnreferenced(names, state.waveformFence);
}

}  // namespace detail

using detail::EvalFrame;
using detail::single;

namespace {

// An integer below 100,000 in size (most literals), whose text is its digits.
bool isShortInteger(double number) {
  // Whole within that range when it converts to an int and back unchanged (a NaN fails the range).
  return std::abs(number) < 100000 && static_cast<double>(static_cast<int32_t>(number)) == number &&
         !(number == 0 && std::signbit(number));
}

// A literal's text as "{:.5g}" writes it; a short integer written without the formatter.
std::string shortNumberText(double number) {
  if (isShortInteger(number)) {
    char digits[8];
    const auto written = std::to_chars(digits, digits + sizeof digits, static_cast<int32_t>(number));
    return std::string(digits, written.ptr);
  }
  return fmt::format("{:.5g}", number);
}

// A number literal or a string literal: their results and text (into a fresh result, whose text an empty
// `text`, or no `withText`, leaves empty).
void numberInto(double number, std::string_view text, EvalResults& results) {
  results.setValue(number);
  if (!text.empty()) results.text = text;
}

void textInto(std::string text, EvalResults& results, bool withText) {
  if (text.size() >= 2 && text.front() == text.back() && (text.front() == '"' || text.front() == '\'')) {
    text = text.substr(1, text.size() - 2);
  } else if (text.size() == 1 && (text == "\"" || text == "'")) {
    text.clear();
  }
  results.setValue(eSTRING, text);
  if (withText) results.text = std::move(text);
}

}  // namespace

namespace detail {

void evaluateVariableInto(const TarvVariable& variable, EvalResults& results,
                          const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context) {
  const std::string& name = variable.name;
  const int line = variable.line;
  try {
    switch (variable.varType) {
      case eNOTYPE:
        // An unknown name, repeated all over a faulty program, is reported without an exception: each
        // throw from deep in a long expression costs as much as the stack below it in instrumented builds.
        switch (scope->readVariableInto(name, variable.direction, results.values)) {
          case Resources::ReadOutcome::unknown:
            detail::reportError(context, errMsg.format(ErrorMessageT::unknownVariable, name), line);
            break;
          case Resources::ReadOutcome::failed:
            ++context.failedReads;
            break;
          case Resources::ReadOutcome::read:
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
        results.setValue(eWAVE, Value(waveform->name));
        break;
      }
      default:
        detail::reportError(context, errMsg.format(ErrorMessageT(226), name), line);
        break;
    }
  } catch (const ResourcesException& failure) {
    detail::reportError(context, failure.what(), line);
  }
  if (!context.textsUnread) results.text = name;
}

Operand::Operand(const TarvAstNode* node, const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
                 FrontendLoweringState& state) {
  const std::size_t failuresBefore = failureCount(context);
  evaluate(node, scope, context, state);
  failed_ = results_ != nullptr && failureCount(context) != failuresBefore && typeOf(*results_) == eNOTYPE;
}

void Operand::evaluate(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                       FrontendLoweringContext& context, FrontendLoweringState& state) {
  if (node == nullptr) {
    results_ = &local_.emplace();
  } else if (isSurely<TarvVariable>(*node)) {
    const auto& variable = static_cast<const TarvVariable&>(*node);
    const detail::NodeFrame frame(variable, context, state);
    results_ = &local_.emplace();
    evaluateVariableInto(variable, *results_, scope, context);
  } else if (const auto* value = isSurely<TarvValue>(*node) ? static_cast<const TarvValue*>(node) : nullptr;
             value != nullptr && value->value.index() == 1 && isShortInteger(std::get<double>(value->value))) {
    // Other literals take their text from the node, which keeps it from the first evaluation.
    const detail::NodeFrame frame(*value, context, state);
    const double number = std::get<double>(value->value);
    results_ = &local_.emplace();
    if (context.textsUnread) {
      numberInto(number, {}, *results_);
    } else {
      char digits[8];
      const auto written = std::to_chars(digits, digits + sizeof digits, static_cast<int32_t>(number));
      numberInto(number, std::string_view(digits, static_cast<std::size_t>(written.ptr - digits)), *results_);
    }
  } else {
    held_ = node->evaluate(scope, context, state);
    // The operator takes instructions and text out of its operands; a result someone else holds as well is
    // copied first.
    if (held_.use_count() > 1) {
      held_ = makeEvalResults(*held_);
      copied_ = true;
    }
    results_ = held_.get();
  }
}

}  // namespace detail

std::shared_ptr<EvalResults> TarvOperator::evaluate(const std::shared_ptr<Resources>& scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  const detail::NodeFrame frame(*this, context, state);
  if (varType != eNOTYPE && exactly<TarvAssign>(this) != nullptr) {
    TarvAstNode* declared = lhs();
    // A name mostly, told without a cast through the classes.
    auto* target = declared != nullptr && detail::isSurely<TarvVariable>(*declared)
                       ? static_cast<TarvOperation*>(static_cast<TarvVariable*>(declared))
                       : dynamic_cast<TarvOperation*>(declared);
    if (target != nullptr) target->varType = varType;
  }
  // An increment or decrement names its variable by its operand's text.
  const bool stepsText =
      context.textsUnread && (detail::isSurely<TarvInc>(*this) || detail::isSurely<TarvDec>(*this));
  std::optional<detail::TextsUnread> read;
  if (stepsText) read.emplace(context, false);
  detail::Operand left(lhs(), scope, context, state);
  detail::Operand right(rhs(), scope, context, state);
  if (!left || !right) return makeEvalResults();
  // An operand that failed has had its error: the operator fails in silence, and an assignment leaves the
  // variable it writes failed as well.
  if (left.failed() || right.failed()) {
    if (const auto* assignment = exactly<TarvAssign>(this); assignment != nullptr && right.failed()) {
      detail::assignmentFailed(*assignment, *scope, context);
    }
    return makeEvalResults();
  }
  return evaluate(scope, context, state, *left, *right);
}

std::shared_ptr<EvalResults> TarvVariable::evaluate(const std::shared_ptr<Resources>& scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  const detail::NodeFrame frame(*this, context, state);
  auto results = makeEvalResults();
  detail::evaluateVariableInto(*this, *results, scope, context);
  return results;
}


std::shared_ptr<EvalResults> TarvValue::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                 FrontendLoweringContext& context,
                                                 FrontendLoweringState& state) const {
  const detail::NodeFrame frame(*this, context, state);
  auto results = makeEvalResults();
  if (const auto* number = std::get_if<double>(&value)) {
    if (context.textsUnread) {
      results->setValue(*number);
      return results;
    }
    if (numberTextSize_ != kNoNumberText && numberTextOf_ == *number) {
      numberInto(*number, std::string_view(numberText_, numberTextSize_), *results);
      return results;
    }
    const std::string text = shortNumberText(*number);
    if (text.size() <= kNumberTextRoom) {
      std::copy(text.begin(), text.end(), numberText_);
      numberTextSize_ = static_cast<uint8_t>(text.size());
      numberTextOf_ = *number;
    }
    numberInto(*number, text, *results);
  } else {
    textInto(std::get<std::string>(value), *results, !context.textsUnread);
  }
  return results;
}

std::shared_ptr<EvalResults> TarvVariableType::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                        FrontendLoweringContext& context,
                                                        FrontendLoweringState& state) const {
  return EvalFrame(*this, context, state).results;
}

std::shared_ptr<EvalResults> TarvNoCmd::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                 FrontendLoweringContext& context,
                                                 FrontendLoweringState& state) const {
  return EvalFrame(*this, context, state).results;
}

std::shared_ptr<EvalResults> TarvLabel::evaluate(const std::shared_ptr<Resources>& /*scope*/,
                                                 FrontendLoweringContext& /*context*/,
                                                 FrontendLoweringState& /*state*/) const {
  return makeEvalResults();
}

std::shared_ptr<EvalResults> TarvParamList::evaluate(const std::shared_ptr<Resources>& /*scope*/,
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
    if (elements[i] == nullptr) {
      detail::reportError(context, errMsg.format(ErrorMessageT(18), kind), -1);
      break;
    }
    const detail::Operand element(elements[i], scope, context, state);
    if (!element) {
      detail::reportError(context, errMsg.format(ErrorMessageT(18), kind), -1);
      break;
    }
    detail::takeInstructions(results.asmList, element, context);
    if (results.values.empty()) {
      results.values.swap(element->values);
    } else {
      results.values.insert(results.values.end(), std::make_move_iterator(element->values.begin()),
                            std::make_move_iterator(element->values.end()));
    }
    results.returns = results.returns || element->returns;
    detail::appendText(results, i, std::move(element->text));
  }
  return std::move(frame.results);
}

}  // namespace

std::shared_ptr<EvalResults> TarvArgList::evaluate(const std::shared_ptr<Resources>& scope,
                                                   FrontendLoweringContext& context,
                                                   FrontendLoweringState& state) const {
  return evaluateList(*this, params(), "argument", scope, context, state);
}

std::shared_ptr<EvalResults> TarvDeclList::evaluate(const std::shared_ptr<Resources>& scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  return evaluateList(*this, decls(), "declaration", scope, context, state);
}

namespace {

// The instructions of a statement list and of the blocks that continue it: each statement's own list is
// kept as it comes, and all are put together once, when the list ends, so that a long list is not moved
// each time it grows. The moves counted against kMaxInstructionMoves, and the room the list ends with, are
// those of one list that takes each statement's list in turn (appendTaken): a program passes the bound
// where it did, and the constructs around the list take it as they did.
class ListAssembly {
 public:
  // Appends the statement's instructions; `shared` when someone else holds the statement as well, whose
  // instructions are then copied.
  void take(EvalResults& statement, bool shared, FrontendLoweringContext& context) {
    AsmList::Entries& from = statement.asmList.entries;
    const std::size_t needed = size_ + from.size();
    std::size_t moved = 0;
    if (shared) {
      // As a vector grows when a range is inserted.
      if (from.size() > capacity_ - size_) capacity_ = size_ + std::max(size_, from.size());
      moved = from.size();
      if (!from.empty()) pieces_.emplace_back(from.begin(), from.end());
    } else {
      if (size_ == 0) {
        capacity_ = from.capacity();
      } else if (capacity_ >= needed) {
        moved = from.size();
      } else if (from.capacity() >= needed) {
        moved = needed;
        capacity_ = from.capacity();
      } else {
        moved = needed;
        capacity_ = std::max(needed, 2 * std::max(capacity_, from.capacity()));
      }
      if (!from.empty()) {
        // A short list goes into the room the last piece has left, whose buffer then stays full instead
        // of every statement's buffer staying held, mostly empty, until the list ends.
        if (!pieces_.empty() && from.size() <= kIntoRoom &&
            pieces_.back().capacity() - pieces_.back().size() >= from.size()) {
          pieces_.back().insert(pieces_.back().end(), std::make_move_iterator(from.begin()),
                                std::make_move_iterator(from.end()));
        } else {
          pieces_.push_back(std::move(from));
        }
      }
      from.clear();
    }
    size_ = needed;
    detail::countMoves(context, moved, size_);
  }

  // The list: every entry moved once.
  AsmList finish() {
    AsmList list;
    if (pieces_.size() == 1 && pieces_.front().capacity() == capacity_) {
      list.entries.swap(pieces_.front());
      return list;
    }
    list.entries.reserve(capacity_);
    for (AsmList::Entries& piece : pieces_) {
      list.entries.insert(list.entries.end(), std::make_move_iterator(piece.begin()),
                          std::make_move_iterator(piece.end()));
    }
    return list;
  }

 private:
  static constexpr std::size_t kIntoRoom = 16;
  std::vector<AsmList::Entries> pieces_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The statements of `list` in order. A block that stands as a statement of a block continues the list of
// the block around it (`outer`), so blocks nested deeply build one list instead of putting each level's
// instructions in front of the whole list of the levels within; the outermost puts the list together.
// `gather`: the result gathers the statements' texts and values. A block within a list that does not
// gather them (the program's root mostly, whose statements are often one block) gathers none either, as
// nobody reads them; only the values of a statement that returns, which become the list's value.
// `releasing`: the list belongs to the one whose statements go once evaluated, as it does itself.
std::shared_ptr<EvalResults> evaluateStatements(const TarvStmtList& list, ListAssembly* outer, bool gather,
                                                const std::shared_ptr<Resources>& scope,
                                                FrontendLoweringContext& context, FrontendLoweringState& state,
                                                bool releasing = false) {
  releasing = releasing || &list == context.releasedAsEvaluated;
  EvalFrame frame(list, context, state);
  EvalResults& results = *frame.results;
  std::optional<ListAssembly> own;
  ListAssembly& assembly = outer != nullptr ? *outer : own.emplace();
  // Walked in place: a copy of a long program's statements would be a list as long, made afresh each time.
  const std::size_t count = list.elementCount();
  // A statement has a value or none mostly: the values then grow without moving.
  if (gather) results.values.reserve(count);
  detail::NodeChain nodes;
  for (std::size_t i = 0; i < count; ++i) {
    TarvAstNode* const current = list.element(i);
    const std::size_t scopes = scope->getChildren().size();
    std::shared_ptr<EvalResults> statement;
    // A block's instructions are in the assembly already. (A block not told by its type's record would be
    // evaluated as any statement, with the same result.)
    const auto* block = current != nullptr && detail::isSurely<TarvStmtList>(*current)
                            ? static_cast<const TarvStmtList*>(current)
                            : nullptr;
    if (block != nullptr) {
      statement = evaluateStatements(*block, &assembly, gather, scope, context, state, releasing);
    } else if (current != nullptr) {
      if (gather) {
        statement = current->evaluate(scope, context, state);
      } else {
        const detail::TextsUnread unread(context, true);
        state.unreadStatement = current;
        statement = current->evaluate(scope, context, state);
        state.unreadStatement = nullptr;
      }
    }
    scope->releaseSubScopesAfter(scopes);
    detail::releaseWaveformsWhenDue(*scope, context, state, statement.get());
    if (!statement) {
      detail::reportError(context, errMsg.format(ErrorMessageT(18), "statement"), -1);
      break;
    }
    if (block == nullptr) assembly.take(*statement, statement.use_count() > 1, context);
    if (statement->returns) {
      const Value returned = statement->getValue();
      const VarSubType returnedSubType = statement->getSubType();
      // A block's value is read by the list around it when it returns.
      if (gather || outer != nullptr) detail::takeValues(results.values, statement);
      if (exactly<TarvReturnStatement>(current) != nullptr && i + 1 < count &&
          list.element(i + 1) != nullptr) {
        context.messages.warningMessage(errMsg[ErrorMessageT(34)], list.element(i + 1)->line);
      }
      scope->setReturnValue(returned, returnedSubType);
      results.returns = true;
      break;
    }
    if (gather) {
      detail::takeValues(results.values, statement);
      if (i == 0 && statement.use_count() == 1) {
        results.text = std::move(statement->text);
      } else {
        // As appendText, without a copy of the statement's text on the way.
        if (i > 0) results.text += ", ";
        results.text += statement->text.view();
      }
    }
    nodes.append(statement->node);
    // Nothing refers to the statement's tree once it is evaluated: its results own their texts and values,
    // and a function definition keeps a copy of its body.
    if (releasing) const_cast<TarvStmtList&>(list).releaseStatement(i);
  }
  if (own) results.asmList = own->finish();
  results.node = nodes.head();
  return std::move(frame.results);
}

}  // namespace

std::shared_ptr<EvalResults> TarvStmtList::evaluate(const std::shared_ptr<Resources>& scope,
                                                    FrontendLoweringContext& context,
                                                    FrontendLoweringState& state) const {
  return evaluateStatements(*this, nullptr, this != context.listWithoutText, scope, context, state);
}

std::shared_ptr<EvalResults> TarvArray::evaluate(const std::shared_ptr<Resources>& scope,
                                                 FrontendLoweringContext& context,
                                                 FrontendLoweringState& state) const {
  EvalFrame frame(*this, context, state);
  if (index() == nullptr) return std::move(frame.results);
  const std::shared_ptr<EvalResults> variable =
      array() != nullptr ? array()->evaluate(scope, context, state) : makeEvalResults();
  const std::shared_ptr<EvalResults> position = index()->evaluate(scope, context, state);
  const EvalResultValue* wave = single(*variable);
  if (wave == nullptr || wave->varType != eWAVE) {
    detail::reportError(context, errMsg[ErrorMessageT(13)], -1);
    return std::move(frame.results);
  }
  const EvalResultValue* at = position ? single(*position) : nullptr;
  if (at == nullptr || (at->varType != eCONST && at->varType != eCVAR)) {
    detail::reportError(context, errMsg[ErrorMessageT(14)], -1);
    return std::move(frame.results);
  }
  const std::string waveName = wave->value.toString();
  const std::shared_ptr<WaveformFront> waveform = context.wavetable->getWaveformByName(waveName);
  if (!waveform) {
    detail::reportError(context, errMsg.format(ErrorMessageT(235), waveName), -1);
    return std::move(frame.results);
  }
  const int32_t k = at->value.toInt();
  waveform->signal.checkAllocation();
  if (k < 0 || static_cast<std::size_t>(k) >= waveform->signal.samples.size()) {
    detail::reportError(context, errMsg[ErrorMessageT(15)], -1);
    return std::move(frame.results);
  }
  auto element = makeEvalResults();
  element->setValue(eWAVE, eSUBVECT, Value(k));
  element->waveform = waveform;
  frame.results->arrayElement = std::move(element);
  frame.results->setValue(eCVAR, Value(waveform->signal.samples[static_cast<std::size_t>(k)]));
  return std::move(frame.results);
}

}  // namespace oxmira
