#pragma once
// Lowering: the compile step that turns the syntax tree into instructions and the play graph by evaluating
// its root against the program-level scope. The context gathers the services every node's evaluation
// needs; the state is what the evaluation of one program changes as it goes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/fwd.h"

namespace oxmira {

// Longest text a string expression may build while compiling (joining strings that are themselves joined
// strings doubles them at every level).
inline constexpr std::size_t kMaxCompileTimeString = std::size_t{1} << 20;

// Evaluations nested in one another (a node within its parents, an inlined body within its call), bounded
// so that any program ends with an error rather than beyond the compile thread's stack: the deepest tree
// the parser builds fits with room for inlined bodies.
inline constexpr int32_t kMaxEvaluationNesting = 16384;
// User-function calls inlined within one another (a recursion that no compile-time condition ends).
inline constexpr int32_t kMaxInliningDepth = 256;
// User-function calls inlined in one compilation: as many as a loop unrolled to the limit makes with a call
// an iteration. A program whose calls multiply (each function calling the one before twice) ends here
// within about a second rather than after minutes.
inline constexpr int64_t kMaxInlinedCalls = int64_t{1} << 17;
// Longest instruction list a compilation makes: sixteen times what the largest sequencer's instruction
// memory (32768) holds, and more than a loop unrolled to the limit (131074 copies) makes of a body of
// three instructions; some 130 MB, made within about two seconds.
inline constexpr std::size_t kMaxProgramInstructions = std::size_t{1} << 19;
// Instructions moved while a compilation puts the lists of the nested constructs together. Each list
// moves about once a level it is passed up (and once in all when pieces are added one by one), so this
// ends only much code inside deeply nested statements, or unrolled loops and calls that multiply it,
// within a few seconds; blocks nested as deeply as the parser takes them, each with a statement, stay
// within it.
inline constexpr int64_t kMaxInstructionMoves = int64_t{1} << 25;
// The name of the largest instruction memory in the message of kMaxProgramInstructions.
inline constexpr int64_t kLargestInstructionMemory = 32768;

// Fixed for one lowering, handed by reference to every evaluation.
struct FrontendLoweringContext {
  CompilerMessageCollection& messages;
  std::shared_ptr<AsmCommands> asmCommands;
  std::shared_ptr<CustomFunctions> customFunctions;
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<WavetableFront> wavetable;
  // Most iterations a loop is unrolled to at compile time.
  int32_t unrollLimit;
  // Most evaluations of unrolled loops, repeat trials and inlined function bodies in one compilation.
  int64_t repeatedEvaluationBudget;
  // Instructions moved so far while the lists are put together (kMaxInstructionMoves); counted here, where
  // every construct that joins lists reaches it.
  int64_t instructionMoves = 0;
  // The longest list the compilation goes on with: kMaxProgramInstructions, or the shorter list the cache
  // planner takes (AWGCompilerConfig::maxPlannedInstructions), which a longer list would be refused by once
  // lowered. A list that passes it ends the lowering at once: what came after would only be thrown away.
  std::size_t maxInstructions = kMaxProgramInstructions;
  // Counts every evaluation (null: never cancelled); its cancellation ends the lowering with its exception.
  CancelPoll* cancel = nullptr;
  // Reads of variables whose value failed where it was given (its error reported there): each stands for
  // that error, so that what the read would have made fails in silence (detail::failureCount).
  std::size_t failedReads = 0;
  // The statement list whose text and values nobody reads (the program's root, unless asked for them): it
  // does not gather its statements' texts and values.
  const TarvAstNode* listWithoutText = nullptr;
  // Set while a statement of such a list is evaluated: the expressions within leave out the texts that only
  // the texts around them read. A call (whose text a waveform it makes keeps) and an increment or decrement
  // (which names its variable by its operand's text) clear it for their operands.
  bool textsUnread = false;
  // The statement list whose statements are deleted as soon as each is evaluated (the program's root when
  // the lowering owns the tree), and so the statements of the blocks that stand as its statements: the
  // lowering of a long program then works in the memory its tree leaves instead of memory of its own.
  TarvStmtList* releasedAsEvaluated = nullptr;
};

// Changed by the evaluation of one program; every flag and the label stack are back to their start when an
// evaluation that set them ends.
struct FrontendLoweringState {
  // The play graph of the body of "main", once its definition is evaluated.
  std::shared_ptr<Node> mainNode;
  // While the body of a function other than "main" is evaluated at its definition.
  bool definingFunction = false;
  // The return label of each user-function call being inlined, the innermost last.
  std::vector<std::string> returnLabels;
  // While the body of a called user function is evaluated.
  bool inliningCall = false;
  // While the body of a switch is evaluated.
  bool inSwitch = false;
  // Evaluations under way, the current one included.
  int32_t nesting = 0;
  // Unrolled loops and repeat trials under way.
  int32_t unrolling = 0;
  // User-function bodies being inlined, and those inlined so far.
  int32_t inliningDepth = 0;
  int64_t inlinedCalls = 0;
  // The wave table's charge mark when the innermost call being inlined began (0 outside every call): values
  // of the calls around it may name waveforms counted before, so that only those counted since may be given
  // back while its body is evaluated.
  uint64_t waveformFence = 0;
  // Evaluations made within unrolled loops, repeat trials and inlined bodies so far.
  int64_t repeatedEvaluations = 0;
  // The statement being evaluated whose own text and values nobody reads (one of a list that gathers
  // none, which reads its return mark, instructions and play nodes only): the common statements then leave
  // their text out, an assignment its value too.
  const TarvAstNode* unreadStatement = nullptr;
};

class FrontEndLoweringFacade {
 public:
  FrontEndLoweringFacade() = delete;

  // Evaluates `root` in `scope` once; returns the main node (null when no "main" was evaluated) and the
  // root's result, which holds the top level's instructions. Exceptions of the evaluation pass through. A
  // budget of 0 or less is the unroll limit times kRepeatedEvaluationsPerIteration. A list longer than
  // `plannedInstructions` (when it is below kMaxProgramInstructions) throws PlannedListTooLong. Every
  // evaluation is a step of `cancel` (when given). Without `rootText` a root statement list leaves the text
  // and values of its result empty.
  static std::pair<std::shared_ptr<Node>, std::shared_ptr<EvalResults>> lower(
      std::shared_ptr<Resources> scope, const TarvAstNode& root, CompilerMessageCollection& messages,
      std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<CustomFunctions> customFunctions,
      std::shared_ptr<WaveformGenerator> waveformGenerator, std::shared_ptr<WavetableFront> wavetable,
      int32_t unrollLimit, int64_t repeatedEvaluationBudget = 0,
      std::size_t plannedInstructions = kMaxProgramInstructions, CancelPoll* cancel = nullptr,
      bool rootText = true);
  // As above for a tree the lowering takes over: a root statement list loses each top-level statement once
  // it is evaluated (a user function keeps a copy of its body), and the rest of the tree goes at the end.
  static std::pair<std::shared_ptr<Node>, std::shared_ptr<EvalResults>> lower(
      std::shared_ptr<Resources> scope, std::unique_ptr<TarvAstNode> root, CompilerMessageCollection& messages,
      std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<CustomFunctions> customFunctions,
      std::shared_ptr<WaveformGenerator> waveformGenerator, std::shared_ptr<WavetableFront> wavetable,
      int32_t unrollLimit, int64_t repeatedEvaluationBudget = 0,
      std::size_t plannedInstructions = kMaxProgramInstructions, CancelPoll* cancel = nullptr,
      bool rootText = true);

};

}  // namespace oxmira
