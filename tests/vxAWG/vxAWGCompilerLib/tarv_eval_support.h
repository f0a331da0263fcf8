#pragma once
// Helpers of the evaluation tests: a compilation of program text through the compiler, with its
// instruction list, values, play graph and messages rendered as text, so that a test compares lines.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarv_test_support.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGCompilerLib/lowering/eval_results.h"
#include "vxAWG/vxAWGCompilerLib/lowering/node.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::testing {

inline std::string renderRegister(const AsmRegister& reg) {
  return reg.isValid() ? fmt::format("R{}", reg.number()) : "R?";
}

inline std::string renderImmediate(const Immediate& immediate) {
  switch (immediate.kind()) {
    case Immediate::Kind::address:
      return fmt::format("@{}", immediate.asUnsigned());
    case Immediate::Kind::integer:
      return fmt::format("{}", immediate.asInt());
    case Immediate::Kind::text:
      break;
  }
  return fmt::format("\"{}\"", immediate.text());
}

inline std::string nodeTypeName(Node::NodeType type) {
  return Node::type2str(type);
}

// "addi R1, R0, 5", "addiu R1, R1, @127", "brz R2, label3", "label3:", "setvar R1" (a placeholder).
inline std::string renderEntry(const AsmList::Asm& entry) {
  const Assembler& instruction = entry.instruction;
  if (instruction.command == Assembler::none) {
    if (!entry.node) return "none";
    std::string text = nodeTypeName(entry.node->type);
    if (entry.node->indexOffsetReg.isValid()) text += " " + renderRegister(entry.node->indexOffsetReg);
    return text;
  }
  if (instruction.command == Assembler::label) return instruction.labelName.str() + ":";
  std::vector<std::string> operands;
  for (const AsmRegister* reg : {&instruction.destReg, &instruction.firstReg, &instruction.srcReg}) {
    if (reg->isValid()) operands.push_back(renderRegister(*reg));
  }
  for (const Immediate& immediate : instruction.immediates) operands.push_back(renderImmediate(immediate));
  if (!instruction.labelName.empty()) operands.push_back(instruction.labelName);
  std::string text = Assembler::commandToString(instruction.command);
  if (!operands.empty()) text += " " + fmt::format("{}", fmt::join(operands, ", "));
  return text;
}

inline std::vector<std::string> renderListing(const AsmList& list) {
  std::vector<std::string> lines;
  for (const auto& entry : list.entries) lines.push_back(renderEntry(entry));
  return lines;
}

// "var R1", "const 5", "cvar:bool 1", "string abc", "wave:vect 3", "cvar" (no compile-time value).
inline std::string renderValue(const EvalResultValue& value) {
  std::string text = str(value.varType);
  if (value.varSubType != eSUBNONE) text += ":" + str(value.varSubType);
  switch (value.value.type()) {
    case ValueType::Unspecified:
      break;
    case ValueType::Double:
      text += fmt::format(" {}", value.value.toDouble());
      break;
    default:
      text += " " + value.value.toString();
      break;
  }
  if (value.reg.isValid()) text += " " + renderRegister(value.reg);
  return text;
}

inline std::vector<std::string> renderValues(const EvalValues& values) {
  std::vector<std::string> lines;
  for (const auto& value : values) lines.push_back(renderValue(value));
  return lines;
}

// A chain as "a -> b"; a branch node as "branch(first | second)" ("branch?(...)" when control may pass
// by every branch), a loop node as "loop{chain}" ("loop+{...}" when its body runs at least once).
inline std::string renderGraph(const std::shared_ptr<Node>& first) {
  std::vector<std::string> parts;
  for (auto node = first; node; node = node->next) {
    std::string text = nodeTypeName(node->type);
    if (node->indexOffsetReg.isValid()) text += " " + renderRegister(node->indexOffsetReg);
    if (node->type == Node::branch) {
      std::vector<std::string> branches;
      for (const auto& branch : node->branches) branches.push_back(renderGraph(branch));
      text += fmt::format("{}({})", node->branchMaySkipAllBodies ? "?" : "", fmt::join(branches, " | "));
    }
    if (node->type == Node::loopNode) {
      text += (node->loopBodyRunsAtLeastOnce ? "+{" : "{") + renderGraph(node->loop) + "}";
    }
    parts.push_back(std::move(text));
  }
  return fmt::format("{}", fmt::join(parts, " -> "));
}

struct Evaluated {
  std::vector<std::string> listing;
  std::vector<std::string> values;
  std::string graph;
  // The program's text as evaluation rebuilt it, statements joined by ", ".
  std::string text;
  std::vector<LineMessage> messages;
  // The compilation ended with CompilerException (errors were reported, or a bound was passed).
  bool failed = false;
};

// Compiles `text` with `compiler` and renders what its lowering gave (the graph as the cache planner found
// it, before it put its loads in); the program's text and values only with `keepText`.
inline Evaluated evaluateWith(TestCompiler& compiler, const std::string& text, bool keepText = true) {
  Evaluated evaluated;
  compiler.config().keepLoweringText = keepText;
  std::optional<std::string> lowered;
  compiler->setPlannerObserver([&](const Prefetch&, Compiler::PlannerStage stage) {
    if (stage == Compiler::PlannerStage::created && compiler->getLoweringResult()) {
      lowered = renderGraph(compiler->getLoweringResult()->node);
    }
  });
  try {
    compiler->compile(text);
  } catch (const CompilerException&) {
    evaluated.failed = true;
  }
  compiler->setPlannerObserver({});
  evaluated.messages = compiler.messages();
  if (const auto& result = compiler->getLoweringResult()) {
    evaluated.listing = renderListing(result->asmList);
    evaluated.values = renderValues(result->values);
    evaluated.graph = lowered.value_or(renderGraph(result->node));
    evaluated.text = result->text;
  }
  return evaluated;
}

inline Evaluated evaluateProgram(const std::string& text) {
  TestCompiler compiler;
  return evaluateWith(compiler, text);
}

}  // namespace oxmira::testing

namespace oxmira::testing {

// A waveform of four samples named "__ramp_0_0", which programs bind to by name.
inline std::shared_ptr<WaveformFront> addRamp(WavetableFront& wavetable, int usageCount = 1) {
  auto ramp = wavetable.newEmptyWaveform("ramp");
  ramp->signal = Signal({0.0, 0.25, 0.5, 0.75}, {1, 1, 1, 1}, MarkerBitsPerChannel{1});
  ramp->usageCount = usageCount;
  return ramp;
}

// A program and what its evaluation must give.
struct EvalRow {
  std::string text;
  std::vector<std::string> listing;
  std::vector<std::string> values;
  std::vector<LineMessage> messages;
};

// Each row compiled in turn by one compiler; a row with messages expects errors, so the compilation fails
// (warnings: see the row's own test).
inline void expectRows(TestCompiler& compiler, const std::vector<EvalRow>& rows) {
  for (const EvalRow& row : rows) {
    SCOPED_TRACE(row.text);
    const Evaluated evaluated = evaluateWith(compiler, row.text);
    EXPECT_EQ(evaluated.listing, row.listing);
    EXPECT_EQ(evaluated.values, row.values);
    EXPECT_EQ(evaluated.messages, row.messages);
    EXPECT_EQ(evaluated.failed, !row.messages.empty());
  }
}

}  // namespace oxmira::testing
