#pragma once
// Lowering: the compile step that turns the syntax tree into instructions and the play graph by evaluating
// its root against the program-level scope. The context gathers the services every node's evaluation
// needs; the state is what the evaluation of one program changes as it goes.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/fwd.h"

namespace oxmira {

// Fixed for one lowering, handed by reference to every evaluation.
struct FrontendLoweringContext {
  CompilerMessageCollection& messages;
  std::shared_ptr<AsmCommands> asmCommands;
  std::shared_ptr<CustomFunctions> customFunctions;
  std::shared_ptr<WaveformGenerator> waveformGenerator;
  std::shared_ptr<WavetableFront> wavetable;
  // Most iterations a loop is unrolled to at compile time.
  int32_t unrollLimit;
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
};

class FrontEndLoweringFacade {
 public:
  FrontEndLoweringFacade() = delete;

  // Evaluates `root` in `scope` once; returns the main node (null when no "main" was evaluated) and the
  // root's result, which holds the top level's instructions. Exceptions of the evaluation pass through.
  static std::pair<std::shared_ptr<Node>, std::shared_ptr<EvalResults>> lower(
      std::shared_ptr<Resources> scope, const TarvAstNode& root, CompilerMessageCollection& messages,
      std::shared_ptr<AsmCommands> asmCommands, std::shared_ptr<CustomFunctions> customFunctions,
      std::shared_ptr<WaveformGenerator> waveformGenerator, std::shared_ptr<WavetableFront> wavetable,
      int32_t unrollLimit);
};

}  // namespace oxmira
