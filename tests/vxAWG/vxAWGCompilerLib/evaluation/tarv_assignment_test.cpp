// Assignments through the compiler: register moves into vars, compile-time writes, wave bindings and
// element writes, and the pairings of types that are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

TEST(TarvAssignment, MovesIntoVarsAndWritesCompileTimeValues) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"var x;\nx = 5;", {"addi R1, R0, 5", "setvar R1"}, {"var R1"}, {}},
      {"var x = 600000;", {"addi R1, R0, @1984", "addiu R1, R1, @146", "setvar R1"}, {}, {}},
      {"var y = 1;\nvar x = y;", {"addi R1, R0, 1", "setvar R1", "addi R2, R1, 0", "setvar R2"}, {}, {}},
      {"cvar a;\ncvar b;\nb = a = 1;\nconst c = b;", {}, {"cvar", "cvar", "cvar 1", "const 1"}, {}},
      {"string s = 'a';\nstring t = s;", {}, {"string a", "string a"}, {}},
      {"const c = 3;\nc = 4;", {}, {"const 3", "const 4"}, {{2, "tried to modify const value"}}},
  });
}

TEST(TarvAssignment, RefusesPairingsOfTypes) {
  TestCompiler compiler;
  addRamp(compiler.wavetable());
  const std::string bind = "wave w = \"__ramp_0_0\";\n";
  expectRows(compiler, {
      {"var x;\nstring s = \"a\";\nx = s;", {}, {"var R1", "string a"},
       {{3, "can't assign a string to a var variable"}}},
      // The inner assignment to a var leaves nothing to assign (and its instructions with it).
      {"var x;\nvar y;\ny = x = 1;", {}, {"var R1", "var R2"},
       {{3, "can't assign a notype to a var variable"}}},
      // Only a variable or a wave element is a target.
      {"1 = 2;", {}, {}, {{1, "can't assign a const to a const variable"}}},
      {"wave w = \"nowhere\";", {}, {}, {{1, "no waveform with the name 'nowhere' found"}}},
      {bind + "w = 1;", {}, {"wave __ramp_0_0"}, {{2, "can't assign a const to a wave variable"}}},
      {bind + "wave v = \"__ramp_0_0\";\nw[1] = v;", {}, {"wave __ramp_0_0", "wave __ramp_0_0"},
       {{3, "can't assign a wave to a const variable"}}},
      {bind + "string s = \"x\";\nw[1] = s;", {}, {"wave __ramp_0_0", "string x"},
       {{3, "can't assign a string to a const variable"}}},
      {bind + "var x = 1;\nw[1] = x;", {"addi R1, R0, 1", "setvar R1"}, {"wave __ramp_0_0"},
       {{3, "can't assign a var to a wave variable"}}},
  });
}

// A write that fails leaves a variable without a value of its own failed: its reads, and the operators,
// assignments and calls that take what they give, fail in silence, so that the mistake is reported once. A
// variable that keeps an earlier value, or that a later write gives one, is read as usual, and a waveform
// declared and never given samples is still refused where it is read.
TEST(TarvAssignment, AWriteThatFailsIsItsOneError) {
  const LineMessage unknown{1, "calling unknown function 'guass'"};
  struct Row {
    std::string program;
    std::vector<LineMessage> messages;
  };
  for (const Row& row : {
           Row{"wave w = guass(1000, 500, 100);\nplayWave(w);", {unknown}},
           Row{"wave w = gauss(1000);\nplayWave(w);",
               {{1, "function 'gauss' expects 3 argument(s), 1 argument(s) given"}}},
           Row{"wave w = gauss(-1000, 500, 100);\nplayWave(w);",
               {{1, "argument 1 (length) of gauss must be positive"}}},
           Row{"wave w = \"nosuchfile\";\nplayWave(w);",
               {{1, "no waveform with the name 'nosuchfile' found"}}},
           Row{"wave v = nope * 0.5;\nplayWave(v);", {{1, "tried to access unknown variable 'nope'"}}},
           Row{"var x = guass(1);\nvar y = x + 1;\nsetUserReg(0, y);", {unknown}},
           Row{"wave w = guass(1);\nwave v = -(w * 0.5);\nw += ones(32);\nplayWave(add(v, w));", {unknown}},
           Row{"void f(wave x) {\n  playWave(x);\n}\nwave w = guass(1);\nf(w);", {{4, unknown.second}}},
           Row{"wave w = guass(1);\nw = zeros(64);\nplayWave(w);\nplayWave(nope);",
               {unknown, {4, "tried to access unknown variable 'nope'"}}},
           Row{"wave w = zeros(64);\nw = guass(1);\nplayWave(w);\nplayWave(nope);",
               {{2, unknown.second}, {4, "tried to access unknown variable 'nope'"}}},
           Row{"wave w;\nplayWave(w);", {{2, "tried to access uninitialized waveform"}}},
       }) {
    SCOPED_TRACE(row.program);
    EXPECT_EQ(evaluateProgram(row.program).messages, row.messages);
  }
}

TEST(TarvAssignment, ClampsAVarConstantBeyond32BitsWithAWarning) {
  const Evaluated evaluated = evaluateProgram("var x = 5000000000;");
  EXPECT_FALSE(evaluated.failed);
  EXPECT_EQ(evaluated.listing, (std::vector<std::string>{"addi R1, R0, @4095", "addiu R1, R1, @524287", "setvar R1"}));
  EXPECT_EQ(evaluated.messages, (std::vector<LineMessage>{{1, "value 5e+09 is out of range for 32 bits"}}));
}

TEST(TarvAssignment, ElementWriteCopiesASharedWaveformFirst) {
  for (const int usageCount : {1, 2}) {
    SCOPED_TRACE(usageCount);
    TestCompiler compiler;
    const auto ramp = addRamp(compiler.wavetable(), usageCount);
    const Evaluated evaluated =
        evaluateWith(compiler, "wave w = \"__ramp_0_0\";\nw[2] = 0.125;\ncvar a = w[2];\ncvar b = w[1];");
    EXPECT_TRUE(evaluated.messages.empty());
    EXPECT_EQ(evaluated.values,
              (std::vector<std::string>{"wave __ramp_0_0", "cvar 0.125", "cvar 0.25"}));
    const bool copied = usageCount == 2;
    EXPECT_EQ(ramp->signal.samples[2], copied ? 0.5 : 0.125);
    EXPECT_EQ(ramp->modified, !copied);
    EXPECT_EQ(ramp->usageCount, 1);
    const auto written = compiler.wavetable().getWaveformByName(copied ? "____ramp_0_0_2_2" : "__ramp_0_0");
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->signal.markers, (std::vector<uint8_t>{1, 1, 0, 1}));
  }
}

}  // namespace
}  // namespace oxmira::testing
