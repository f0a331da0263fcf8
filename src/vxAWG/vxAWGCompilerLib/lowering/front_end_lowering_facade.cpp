#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"

#include <algorithm>

#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"

namespace oxmira {
namespace {

std::pair<std::shared_ptr<Node>, std::shared_ptr<EvalResults>> lowerRoot(
    std::shared_ptr<Resources> scope, const TarvAstNode& root, TarvStmtList* releasedAsEvaluated,
    CompilerMessageCollection& messages, std::shared_ptr<AsmCommands> asmCommands,
    std::shared_ptr<CustomFunctions> customFunctions, std::shared_ptr<WaveformGenerator> waveformGenerator,
    std::shared_ptr<WavetableFront> wavetable, int32_t unrollLimit, int64_t repeatedEvaluationBudget,
    std::size_t plannedInstructions, CancelPoll* cancel, bool rootText) {
  FrontendLoweringContext context{messages,
                                  std::move(asmCommands),
                                  std::move(customFunctions),
                                  std::move(waveformGenerator),
                                  std::move(wavetable),
                                  unrollLimit,
                                  repeatedEvaluationBudget > 0
                                      ? repeatedEvaluationBudget
                                      : std::max<int64_t>(unrollLimit, 1) * kRepeatedEvaluationsPerIteration};
  context.maxInstructions = std::min(plannedInstructions, kMaxProgramInstructions);
  context.cancel = cancel;
  if (!rootText) context.listWithoutText = &root;
  context.releasedAsEvaluated = releasedAsEvaluated;
  FrontendLoweringState state;
  std::shared_ptr<EvalResults> result = root.evaluate(std::move(scope), context, state);
  return {std::move(state.mainNode), std::move(result)};
}

}  // namespace

std::pair<std::shared_ptr<Node>, std::shared_ptr<EvalResults>> FrontEndLoweringFacade::lower(
    std::shared_ptr<Resources> scope, const TarvAstNode& root, CompilerMessageCollection& messages,
    std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<CustomFunctions> customFunctions,
    std::shared_ptr<WaveformGenerator> waveformGenerator, std::shared_ptr<WavetableFront> wavetable,
    int32_t unrollLimit, int64_t repeatedEvaluationBudget, std::size_t plannedInstructions, CancelPoll* cancel,
    bool rootText) {
  return lowerRoot(std::move(scope), root, nullptr, messages, std::move(asmCommands), std::move(customFunctions),
                   std::move(waveformGenerator), std::move(wavetable), unrollLimit, repeatedEvaluationBudget,
                   plannedInstructions, cancel, rootText);
}

std::pair<std::shared_ptr<Node>, std::shared_ptr<EvalResults>> FrontEndLoweringFacade::lower(
    std::shared_ptr<Resources> scope, std::unique_ptr<TarvAstNode> root, CompilerMessageCollection& messages,
    std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<CustomFunctions> customFunctions,
    std::shared_ptr<WaveformGenerator> waveformGenerator, std::shared_ptr<WavetableFront> wavetable,
    int32_t unrollLimit, int64_t repeatedEvaluationBudget, std::size_t plannedInstructions, CancelPoll* cancel,
    bool rootText) {
  if (!root) return {};
  auto* list = dynamic_cast<TarvStmtList*>(root.get());
  return lowerRoot(std::move(scope), *root, list, messages, std::move(asmCommands), std::move(customFunctions),
                   std::move(waveformGenerator), std::move(wavetable), unrollLimit, repeatedEvaluationBudget,
                   plannedInstructions, cancel, rootText);
}

}  // namespace oxmira
