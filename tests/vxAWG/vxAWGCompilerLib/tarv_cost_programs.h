#pragma once
// Programs that make a compilation work hard, for the tests of its bounds and the benchmarks of its growth:
// long straight-line programs, long switches, long unrolled loops, loops within loops, calls that multiply
// and waveforms built by many steps. Each builder says what the program does; none depends on a test
// framework.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"

namespace oxmira::testing {

// Line `line` of a straight-line program: var arithmetic, constants, cvars, a branch on a var, a user
// register, a wait, a small waveform and a repeat loop, in blocks of ten lines with names of their own.
inline std::string straightLine(int line) {
  const int n = line / 10;
  switch (line % 10) {
    case 0:
      return fmt::format("var a{} = {} & 255;\n", n, n);
    case 1:
      return fmt::format("a{0} = (a{0} << 2) + 3 * a{0} - 1;\n", n);
    case 2:
      return fmt::format("const c{} = 0x1F + {} * 2.5e-3;\n", n, n);
    case 3:
      return fmt::format("cvar k{0} = c{0} * 2;\n", n);
    case 4:
      return fmt::format("if (a{0} > 3) a{0} = a{0} - 1; else a{0} += 2;\n", n);
    case 5:
      return fmt::format("setUserReg(0, a{});\n", n);
    case 6:
      return fmt::format("wait(k{});\n", n);
    case 7:
      return fmt::format("wave w{} = rect(32, 0.25) + 0.5 * rect(32, 0.5);\n", n);
    case 8:
      return fmt::format("playWave(w{});\n", n);
    default:
      return fmt::format("repeat (k{0}) a{0} += 1;\n", n);
  }
}

// `lines` lines of one statement each (straightLine), at the program's top level.
inline std::string straightLineProgram(int lines) {
  std::string text;
  text.reserve(static_cast<std::size_t>(lines) * 32);
  for (int line = 0; line < lines; ++line) text += straightLine(line);
  return text;
}

// The longest straight-line program of whole ten-line blocks within `bytes`.
inline std::string longestStraightLineProgram(std::size_t bytes) {
  std::string text;
  for (int block = 0;; ++block) {
    std::string lines;
    for (int line = block * 10; line < block * 10 + 10; ++line) lines += straightLine(line);
    if (text.size() + lines.size() > bytes) return text;
    text += lines;
  }
}

// The longest program within `bytes` of lines that each multiply a var by a constant (which the sequencer
// does with shifts and additions, many instructions a line).
inline std::string longestMultiplyingProgram(std::size_t bytes) {
  std::string text = "var a = getUserReg(0);\n";
  for (int line = 1;; ++line) {
    const std::string next = fmt::format("a = a + {} * a - (a >> 1);\n", line);
    if (text.size() + next.size() > bytes) return text;
    text += next;
  }
}

// A switch on a var over `cases` cases, one line each.
inline std::string switchProgram(int cases) {
  std::string text = "var s = getUserReg(0);\nswitch (s) {\n";
  for (int i = 0; i < cases; ++i) text += fmt::format("case {}: wait({});\n", i, i);
  return text + "}\n";
}

// One loop unrolled `iterations` times whose body adds 1 to a cvar `statements` times, then reports the
// cvar's value with `info`.
inline std::string singleLoopProgram(int iterations, int statements) {
  std::string text = fmt::format("cvar k = 0;\nfor (cvar i = 0; i < {}; i++) {{\n", iterations);
  for (int i = 0; i < statements; ++i) text += "  k = k + 1;\n";
  return text + "}\ninfo(\"%1%\", k);\n";
}

// Two unrolled loops, one within the other, each of `iterations` iterations.
inline std::string nestedLoopsProgram(int iterations) {
  return fmt::format(
      "cvar k = 0;\nfor (cvar i = 0; i < {0}; i++) {{\n  for (cvar j = 0; j < {0}; j++) {{\n    k = k + 1;\n  }}\n}}\n",
      iterations);
}

// `blocks` pairs of unrolled loops, one within the other, of `iterations` iterations each: a long program
// whose loops together pass any budget.
inline std::string manyNestedLoopsProgram(int blocks, int iterations) {
  std::string text = "cvar k = 0;\n";
  for (int block = 0; block < blocks; ++block) {
    text += fmt::format("for (cvar i = 0; i < {0}; i++) {{\n  for (cvar j = 0; j < {0}; j++) {{\n    k = k + 1;\n  }}\n}}\n",
                        iterations);
  }
  return text;
}

// Functions f0 to f`levels`, each calling the one before twice; the program calls the last, so that
// 2^levels calls of f0 are inlined.
inline std::string doublingCallsProgram(int levels) {
  std::string text = "void f0() {\n  var a = 1;\n}\n";
  for (int i = 1; i <= levels; ++i) text += fmt::format("void f{}() {{\n  f{}();\n  f{}();\n}}\n", i, i - 1, i - 1);
  return text + fmt::format("f{}();\n", levels);
}

// An unrolled loop of `iterations` iterations calling a function `calls` times each.
inline std::string callsInLoopProgram(int iterations, int calls) {
  std::string text = fmt::format("void f() {{\n  cvar c = 1;\n}}\nfor (cvar i = 0; i < {}; i++) {{\n", iterations);
  for (int i = 0; i < calls; ++i) text += "  f();\n";
  return text + "}\n";
}

// Repeat loops twelve deep (each tries its body before it runs it) and loops nested in unrolled loops: the
// nested_loops.tarv seed of the tarv_text fuzz target.
inline std::string repeatsAndLoopsProgram() {
  std::string text =
      "// Repeat loops twelve deep (each tries its body before it runs it) and loops nested in unrolled loops.\n"
      "var x = 0;\n";
  for (int level = 0; level < 12; ++level) text += "repeat (2) {\n";
  text += "x = x + 1;\n";
  for (int level = 0; level < 12; ++level) text += "}\n";
  return text +
         "for (cvar i = 0; i < 20; i = i + 1) {\n  for (cvar j = 0; j < 20; j = j + 1) {\n"
         "    repeat (3) { x = x + j; }\n  }\n}\n";
}

// Blocks nested `depth` deep, each with a statement before the next block.
inline std::string nestedBlocksProgram(int depth) {
  std::string text = "var a = 0;\n";
  for (int i = 0; i < depth; ++i) text += "{\n  a = a + 1;\n";
  for (int i = 0; i < depth; ++i) text += "}\n";
  return text;
}

// Run-time branches nested `depth` deep around an unrolled loop of `iterations` iterations that writes a
// user register: long code passed up through many levels.
inline std::string branchesAroundLoopProgram(int depth, int iterations) {
  std::string text = "var a = 0;\n";
  for (int i = 0; i < depth; ++i) text += "if (a) {\n  a = a + 1;\n";
  text += fmt::format("for (cvar i = 0; i < {}; i++) {{\n  setUserReg(0, a);\n}}\n", iterations);
  for (int i = 0; i < depth; ++i) text += "}\n";
  return text;
}

// A program that makes a compilation work hard, with the start of the first message the compilation must end
// with.
// One waveform built by many steps at compile time, each step's waveform taking the place of the one before
// (`kind`: "sums", 200 sums of a wave memory's sine each; "joins", a train of 2,000 pulses of 64 samples
// joined one by one; "scalings", a wave memory's sine scaled 300 times): on a KVTYS4 the steps make 79, 128
// and 59 M samples, beyond the 48 Mi a compilation holds, and end with one waveform that fits the wave
// memory.
inline std::string waveformStepsProgram(const std::string& kind) {
  constexpr int kWaveMemory = 196608;
  if (kind == "sums") {
    return fmt::format(
        "cvar i;\nwave w = zeros({0});\n"
        "for (i = 0; i < 200; i++) w = add(w, sine({0}, 0.004, 0, i + 1));\nplayWave(w);\n",
        kWaveMemory);
  }
  if (kind == "joins") {
    return "cvar i;\nwave w = gauss(64, 32, 8);\n"
           "for (i = 1; i < 2000; i++) w = join(w, gauss(64, 32, 8));\nplayWave(w);\n";
  }
  return fmt::format(
      "cvar i;\nwave w = sine({}, 1.0, 0, 10);\n"
      "for (i = 0; i < 300; i++) w = w * 0.999;\nplayWave(w);\n",
      kWaveMemory);
}

struct CostlyProgram {
  std::string name;
  std::function<std::string()> text;
  // Empty when the program compiles without messages.
  std::string message;
};

// Each ends, with its result or its message, within about two seconds and bounded memory, through every
// stage of a compilation into a program file.
inline std::vector<CostlyProgram> costlyPrograms() {
  const std::string budget =
      fmt::format(limitMessages::kRepeatedEvaluationBudget, int64_t{131072} * kRepeatedEvaluationsPerIteration);
  const std::string tooManyToPlan =
      fmt::format(limitMessages::kTooManyInstructions, kMaxPlannedInstructions, kLargestInstructionMemory);
  const std::string tooManyMoves = fmt::format(limitMessages::kTooManyInstructionMoves, kMaxInstructionMoves);
  const std::string tooManyCalls = fmt::format(limitMessages::kTooManyInlinedCalls, kMaxInlinedCalls);
  // The device's own check of the assembled program (message 12), whatever its count.
  const std::string tooLargeForTheDevice = "program is too large to fit into memory - has ";
  const std::string elevenMegabytes = straightLineProgram(370000);
  const std::string tooLong =
      fmt::format(limitMessages::kTextTooLarge, elevenMegabytes.size(), kMaxProgramTextBytes);
  return {
      // Its one message is its own info line.
      {"a loop of 20000 iterations of 30 statements", [] { return singleLoopProgram(20000, 30); }, "600000"},
      {"calls doubling 20 levels deep", [] { return doublingCallsProgram(20); }, tooManyCalls},
      {"three calls in a loop of 131072 iterations", [] { return callsInLoopProgram(131072, 3); },
       tooManyCalls},
      {"loops of 131072 iterations within one another", [] { return nestedLoopsProgram(131072); }, budget},
      {"repeat loops twelve deep and loops within loops", repeatsAndLoopsProgram, ""},
      // 55,000 lines, as many as the longest text holds.
      {"the longest text of loops within loops", [] { return manyNestedLoopsProgram(11000, 100); }, budget},
      // As many cases as the longest text holds.
      {"a switch of 40000 cases", [] { return switchProgram(40000); }, tooManyToPlan},
      {"the longest text", [] { return longestStraightLineProgram(kMaxProgramTextBytes); }, tooManyToPlan},
      // Some 130,000 entries, just within kMaxPlannedInstructions: the most the planner and the assembler
      // get.
      {"the longest list planned and assembled", [] { return straightLineProgram(27800); },
       tooLargeForTheDevice},
      // Its lowering ends as soon as its list passes what the cache planner takes.
      {"the longest text of multiplications", [] { return longestMultiplyingProgram(kMaxProgramTextBytes); },
       tooManyToPlan},
      {"11 MB of statements", [elevenMegabytes] { return elevenMegabytes; }, tooLong},
      {"blocks nested 4000 deep", [] { return nestedBlocksProgram(4000); }, ""},
      // Its loop's list passes what the cache planner takes before it has moved up far.
      {"branches nested 400 deep around a long loop", [] { return branchesAroundLoopProgram(400, 80000); },
       tooManyToPlan},
      // The same code moved up through many levels ends at the bound on moves, with a list the planner takes.
      {"branches nested 1000 deep around a loop", [] { return branchesAroundLoopProgram(1000, 20000); },
       tooManyMoves},
      // Each holds one step's waveforms at a time.
      {"a waveform of 200 sums", [] { return waveformStepsProgram("sums"); }, ""},
      {"a train of 2000 joined pulses", [] { return waveformStepsProgram("joins"); }, ""},
      {"a waveform scaled 300 times", [] { return waveformStepsProgram("scalings"); }, ""},
  };
}

}  // namespace oxmira::testing
