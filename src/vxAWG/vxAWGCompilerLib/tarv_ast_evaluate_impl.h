#pragma once
// What the evaluations of the syntax-tree nodes share; included by their source files only.

#include <cstddef>
#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/fwd.h"

namespace oxmira::detail {

// Opened first by every node's evaluation: stamps the node's line on the messages, the instruction
// builder and the wave table, makes the empty result the node fills, and counts the evaluation against
// kMaxEvaluationNesting (CompilerException beyond it) until it ends.
class EvalFrame {
 public:
  EvalFrame(const TarvAstNode& node, FrontendLoweringContext& context, FrontendLoweringState& state);
  EvalFrame(const EvalFrame&) = delete;
  EvalFrame& operator=(const EvalFrame&) = delete;
  ~EvalFrame();

  std::shared_ptr<EvalResults> results;

 private:
  FrontendLoweringState& state_;
};

// The one value of a result that has exactly one; null otherwise (no type).
const EvalResultValue* single(const EvalResults& results);
// Appends `text` to the result's text, after ", " unless it is the first element.
void appendText(EvalResults& results, std::size_t position, const std::string& text);
// Hangs `node` (a chain) after the last node of the result's chain, or makes it the chain.
void chainNode(EvalResults& results, const std::shared_ptr<Node>& node);
// An error of the program at `line` (-1: the current line); evaluation goes on.
void reportError(FrontendLoweringContext& context, const std::string& text, int line);

}  // namespace oxmira::detail
