#pragma once
// What the evaluations of the syntax-tree nodes share; included by their source files only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_commands.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/syntax/var_type.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
// Internal to the library: calls to these within it go straight to them instead of through the library's
// table of exported functions.
namespace [[gnu::visibility("hidden")]] detail {

// Opened first by every node's evaluation: counts a step of the context's cancel poll (whose cancellation
// it throws), stamps the node's line on the messages, the instruction builder and the wave table, and
// counts the evaluation against kMaxEvaluationNesting (CompilerException beyond it) until it ends, and,
// within an unrolled loop, a repeat trial or an inlined body, against the budget of repeated evaluations
// (CompileLimitException beyond it). In line, being the one step every evaluation takes. A NodeFrame is the
// frame of a node whose result comes from elsewhere (an operator's); an EvalFrame also makes the empty
// result the node fills.
class NodeFrame {
 public:
  [[gnu::always_inline]] NodeFrame(const TarvAstNode& node, FrontendLoweringContext& context,
                                   FrontendLoweringState& state)
      : state_(state) {
    if (context.cancel != nullptr) context.cancel->step();
    const int line = node.line;
    context.messages.setLineNr(line);
    context.asmCommands->currentLine = line;
    context.wavetable->setLineNr(line);
    if (state.nesting >= kMaxEvaluationNesting) throwNestedTooDeeply();
    // Both counts are never negative: one test tells whether either is under way.
    if ((state.unrolling | state.inliningDepth) != 0 &&
        ++state.repeatedEvaluations > context.repeatedEvaluationBudget) {
      throwOverBudget(context.repeatedEvaluationBudget);
    }
    ++state.nesting;
  }
  NodeFrame(const NodeFrame&) = delete;
  NodeFrame& operator=(const NodeFrame&) = delete;
  [[gnu::always_inline]] ~NodeFrame() { --state_.nesting; }

 private:
  [[noreturn, gnu::noinline]] static void throwNestedTooDeeply();
  [[noreturn, gnu::noinline]] static void throwOverBudget(int64_t budget);

  FrontendLoweringState& state_;
};

class EvalFrame : public NodeFrame {
 public:
  EvalFrame(const TarvAstNode& node, FrontendLoweringContext& context, FrontendLoweringState& state)
      : NodeFrame(node, context, state), results(makeEvalResults()) {}

  std::shared_ptr<EvalResults> results;
};

// Sets or clears the context's textsUnread until the end of the C++ scope, when its earlier state comes back.
class TextsUnread {
 public:
  TextsUnread(FrontendLoweringContext& context, bool unread) : context_(context), earlier_(context.textsUnread) {
    context.textsUnread = unread;
  }
  TextsUnread(const TextsUnread&) = delete;
  TextsUnread& operator=(const TextsUnread&) = delete;
  ~TextsUnread() { context_.textsUnread = earlier_; }
  bool earlier() const noexcept { return earlier_; }

 private:
  FrontendLoweringContext& context_;
  bool earlier_;
};

// Sets or clears the trial flag of a scope (its writes to compile-time variables then store nothing) until
// the end of the C++ scope, when the flag's earlier state comes back.
class TrialFlag {
 public:
  TrialFlag(Resources& scope, bool trial);
  TrialFlag(const TrialFlag&) = delete;
  TrialFlag& operator=(const TrialFlag&) = delete;
  ~TrialFlag();

 private:
  Resources& scope_;
  bool earlier_;
};

// Whether `node` is a `T` (a final class), by the address of its type's record: the classes of the tree
// live in one library, whose records the linker makes one each. A node that is a `T` all the same
// answers no at worst, which only sends it the general way; exactly() answers for sure.
template <class T>
bool isSurely(const TarvAstNode& node) noexcept {
  static_assert(std::is_final_v<T>);
  return &typeid(node) == &typeid(T);
}

// A variable's evaluation into `results` (empty), within a frame its caller opened.
void evaluateVariableInto(const TarvVariable& variable, EvalResults& results,
                          const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context);

// The failures of the evaluation so far: the errors reported and the reads of variables whose value failed,
// which stand for the error reported where it failed. A construct compares the counts before and after one
// of its parts to learn whether that part failed, so that what depends on a failed part fails in silence.
inline std::size_t failureCount(const FrontendLoweringContext& context) noexcept {
  return context.messages.errorCount() + context.failedReads;
}

// An evaluated operand that the operator (or list) may take instructions, values and text out of: a
// variable or a short integer literal evaluated into the operand itself, with a frame of its own (operands
// are the most numerous evaluations, and these need no result record); any other node's result, copied
// when someone else holds it as well; none when the node answers null. An absent node is an empty result.
class Operand {
 public:
  Operand(const TarvAstNode* node, const std::shared_ptr<Resources>& scope, FrontendLoweringContext& context,
          FrontendLoweringState& state);
  Operand(const Operand&) = delete;
  Operand& operator=(const Operand&) = delete;

  explicit operator bool() const noexcept { return results_ != nullptr; }
  EvalResults& operator*() const noexcept { return *results_; }
  EvalResults* operator->() const noexcept { return results_; }
  // The node's result was held elsewhere as well: the operand is a copy of it.
  bool copied() const noexcept { return copied_; }
  // Its evaluation failed (failureCount grew) and gave no typed value: what takes it fails in silence.
  bool failed() const noexcept { return failed_; }

 private:
  void evaluate(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                FrontendLoweringContext& context, FrontendLoweringState& state);

  std::optional<EvalResults> local_;
  std::shared_ptr<EvalResults> held_;
  EvalResults* results_ = nullptr;
  bool copied_ = false;
  bool failed_ = false;
};

// Whether `node` (null: nothing) evaluated in a fresh sub-scope would leave that scope as it was made: no
// declaration, no mark, no return value, no sub-scope left behind. Such a node is evaluated in the scope
// itself, which it then leaves as the sub-scope would have (lookups pass an unmarked, empty scope
// unchanged). Told for short expressions and statement lists of them only: variables, literals, unary and
// binary operators other than declarations, wave elements, argument lists and calls; anything else, or
// more than a few dozen nodes, answers no.
bool needsNoScopeOfItsOwn(const TarvAstNode* node);

// Whether evaluating `node` (null: nothing) changes no variable: names, literals, and unary and binary
// operators other than assignments, increments and decrements; no declaration, call, wave element, or more
// than a few dozen nodes. Such a node, evaluated twice in the same state, finds the same values.
bool readsOnly(const TarvAstNode* node);

// The node evaluated in a new sub-scope `name` of `scope`, or in `scope` itself (no share of it taken) when
// it needs no scope of its own; null for no node.
std::shared_ptr<EvalResults> evaluateInScopeFor(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                                                std::string_view name, FrontendLoweringContext& context,
                                                FrontendLoweringState& state);

// The node evaluated in `scope`; null for no node.
std::shared_ptr<EvalResults> evaluateIn(const TarvAstNode* node, const std::shared_ptr<Resources>& scope,
                                        FrontendLoweringContext& context, FrontendLoweringState& state);
// The one value of a result that has exactly one; null otherwise (no type).
inline const EvalResultValue* single(const EvalResults& results) {
  return results.values.size() == 1 ? &results.values.front() : nullptr;
}
// Appends the elements of `from`, which is not needed any more, to `into` (a list of instructions or
// values), moving each element at most once: into the storage that has room for both (after
// `into`'s elements, or before `from`'s, shifting them in place), or, when neither has, into new storage
// of twice the larger's. A long list passed up through many levels (blocks within blocks, calls within
// calls) then moves about once a level, and the pieces a loop adds one by one about once in all.
// Returns the elements moved (those shifted included).
template <class Sequence>
std::size_t appendTaken(Sequence& into, Sequence&& from) {
  const std::size_t needed = into.size() + from.size();
  std::size_t moved = 0;
  if (into.empty()) {
    into.swap(from);
  } else if (into.capacity() >= needed) {
    moved = from.size();
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  } else if (from.capacity() >= needed) {
    moved = needed;
    from.insert(from.begin(), std::make_move_iterator(into.begin()), std::make_move_iterator(into.end()));
    into.swap(from);
  } else {
    moved = needed;
    Sequence joined;
    joined.reserve(std::max(needed, 2 * std::max(into.capacity(), from.capacity())));
    joined.insert(joined.end(), std::make_move_iterator(into.begin()), std::make_move_iterator(into.end()));
    joined.insert(joined.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    into.swap(joined);
  }
  from.clear();
  return moved;
}
// Appends `text` to the result's text, after ", " unless it is the first element.
void appendText(EvalResults& results, std::size_t position, EvalText&& text);
// The text of `left separator right`, built from the left operand's own text, which it takes: a chain
// a + a + ... costs its length once. A right operand's text longer than the left's is taken instead. None
// while the context's texts are unread.
EvalText joinText(const FrontendLoweringContext& context, EvalResults& left, std::string_view separator,
                  EvalResults& right);
// The pieces one after the other.
EvalText joined(std::initializer_list<std::string_view> pieces);
// Appends `from`, which is not needed any more, to `into` (appendTaken), counting the instructions moved
// against kMaxInstructionMoves and the length of the list against the context's maxInstructions
// (CompileLimitException beyond either).
void takeInstructions(AsmList& into, AsmList&& from, FrontendLoweringContext& context);
// The same with a result's instructions: taken when no one else holds `from`, copied otherwise.
void takeInstructions(AsmList& into, const std::shared_ptr<EvalResults>& from, FrontendLoweringContext& context);
// The same with an operand's, counted as a copy when the operand copied its node's result.
void takeInstructions(AsmList& into, const Operand& from, FrontendLoweringContext& context);
// CompileLimitException when a list of `instructions` would pass the context's maxInstructions
// (PlannedListTooLong when that is the cache planner's bound).
void checkInstructionCount(std::size_t instructions, const FrontendLoweringContext& context);
// Appends the values of `from` to `into` in the same way.
void takeValues(EvalValues& into, const std::shared_ptr<EvalResults>& from);
// A chain of play nodes built by appending chains, its last node kept so that a long statement list or
// unrolling appends without walking what it holds already.
class NodeChain {
 public:
  // Hangs `node` (itself a chain, or null) after the last node; the first one appended is the head.
  void append(const std::shared_ptr<Node>& node);
  const std::shared_ptr<Node>& head() const noexcept { return head_; }

 private:
  std::shared_ptr<Node> head_;
  // Owned through the chain from head_.
  Node* tail_ = nullptr;
};
// An error of the program at `line` (-1: the current line); evaluation goes on.
void reportError(FrontendLoweringContext& context, const std::string& text, int line);
// `message` with the type names of both operands ("notype" for one without exactly one value).
void reportTypes(FrontendLoweringContext& context, ErrorMessageT message, const EvalResults& left,
                 const EvalResults& right);

// const or cvar: a value known while compiling.
inline bool isCompileTimeNumber(VarType type) {
  return type == eCONST || type == eCVAR;
}
// The type of the result's one value; notype without exactly one.
inline VarType typeOf(const EvalResults& results) {
  const EvalResultValue* value = single(results);
  return value != nullptr ? value->varType : eNOTYPE;
}

// A write of the variable `name` failed (its error reported): a variable it leaves without a value of its
// own (never given one; a wave variable whose waveform is the one its declaration made, without samples) is
// marked failed (Resources::Variable::failed), so that its reads fail in silence; one that keeps an earlier
// value is left as it is.
void writeFailed(Resources& scope, const FrontendLoweringContext& context, const std::string& name);
// The same for the variable an assignment writes as a whole (none for an element).
void assignmentFailed(const TarvAssign& assignment, Resources& scope, const FrontendLoweringContext& context);

// Waveform arithmetic through the generator. A generator's refusal is reported at the current line and
// gives an empty result; a wave parameter (sub-type arg) is passed through as it is.
// `function` ("add", "multiply") of the two waveforms.
std::shared_ptr<EvalResults> combineWaveforms(const std::string& function, const EvalResults& a,
                                              const EvalResults& b, FrontendLoweringContext& context);
// `samples` samples of `amplitude`.
std::shared_ptr<EvalResults> constWaveform(int32_t samples, double amplitude, FrontendLoweringContext& context);
// The waveform with every sample multiplied by the factor.
std::shared_ptr<EvalResults> scaleWaveform(const EvalResults& factor, std::shared_ptr<EvalResults> waveform,
                                           FrontendLoweringContext& context);
std::shared_ptr<EvalResults> scaleWaveform(int32_t factor, std::shared_ptr<EvalResults> waveform,
                                           FrontendLoweringContext& context);
// The operand as a truth value: a bool value as it is, a var tested against zero into a fresh register, a
// const, cvar or string as 1 or 0; anything else is refused (message 17) and has no value.
std::shared_ptr<EvalResults> valueToBool(std::shared_ptr<EvalResults> value, FrontendLoweringContext& context);
// The same for an operand that is not needed any more: the truth value as a new result that takes the
// operand's instructions, or null when the operand is a bool value already and stands for itself.
std::shared_ptr<EvalResults> truthOf(EvalResults& value, FrontendLoweringContext& context);
// The branch to `label` taken when the condition is zero: brz on a var, br for a zero constant, nothing
// for a non-zero one; message 126 for a condition of another type or with several values.
AsmList jumpIfZero(const EvalResults& condition, const std::string& label, FrontendLoweringContext& context);
// The same appended to `into`.
void appendJumpIfZero(AsmList& into, const EvalResults& condition, const std::string& label,
                      FrontendLoweringContext& context);
// Samples of the waveform a wave result names (the wave table's errors pass through).
int32_t waveformLength(const EvalResults& waveform, FrontendLoweringContext& context);

// The wave table gives back the samples of the waveforms made (or made again) within the innermost call
// being inlined (since state.waveformFence) that nothing names: no variable of `scope` or of the scopes
// around it, no return value there, no value of `finished` (the statement just evaluated, or null). Called at
// the end of a statement or of an unrolled copy of a loop body: statements lie within expressions only as the
// bodies of called functions, so no other value under way names one of those waveforms.
void releaseUnnamedWaveforms(const Resources& scope, FrontendLoweringContext& context,
                             const FrontendLoweringState& state, const EvalResults* finished);
// The same once the budget is due (a test in line; the walk over the names costs little beside the samples
// made since the last).
[[gnu::always_inline]] inline void releaseWaveformsWhenDue(const Resources& scope,
                                                           FrontendLoweringContext& context,
                                                           const FrontendLoweringState& state,
                                                           const EvalResults* finished) {
  if (context.wavetable->releaseDue()) releaseUnnamedWaveforms(scope, context, state, finished);
}

}  // namespace detail
}  // namespace oxmira
