// Arithmetic operators through the compiler: folding of compile-time values, instructions for vars,
// joined strings and waveforms combined through the generator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarv_eval_support.h"

namespace oxmira::testing {
namespace {

TEST(TarvAdditive, FoldsEmitsJoinsAndRefuses) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"1 + 2;\n2 - 0.5;\ncvar k = 1;\nconst c = 2;\nk + c;\nc - c;", {},
       {"const 3", "const 1.5", "cvar 1", "const 2", "cvar 3", "const 0"}, {}},
      {"var x = 1;\nx + 2.7;\nx - 2.7;\nx - 3;\n5 - x;\n5 + x;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R1, 2", "addi R3, R1, -2", "addi R4, R1, -3", "addi R5, R0, 5",
        "subr R5, R1", "addi R6, R1, 5"},
       {"var R2", "var R3", "var R4", "var R5", "var R6"}, {}},
      {"var x = 1;\nvar y = 2;\nx + y - x;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2", "setvar R2", "addi R3, R1, 0", "addr R3, R2",
        "addi R4, R3, 0", "subr R4, R1"},
       {"var R4"}, {}},
      {"string s = 'ab' + \"cd\";", {}, {"string abcd"}, {}},
      {"'ab' - 'cd';", {}, {}, {{1, "can't subtract variables of type string and string"}}},
      {"string s = 'a';\ns + 1;", {}, {"string a"}, {{2, "can't add variables of type string and const"}}},
      {"var x = 1;\nwave w;\nx + w;", {"addi R1, R0, 1", "setvar R1"}, {"wave __w_0_0"},
       {{3, "can't add variables of type var and wave"}}},
  });
  const Evaluated text = evaluateProgram("cvar k = 1;\nk + 2 - k;");
  EXPECT_EQ(text.text, "k = 1, k + 2 - k");
}

TEST(TarvAdditive, CombinesWaveformsThroughTheGenerator) {
  TestCompiler compiler;
  const Evaluated evaluated = evaluateWith(
      compiler,
      "wave w = rect(100, 0.5);\nwave u = w + 0.25;\nwave d = 0.25 - w;\nwave e = w - w;\n"
      "cvar a = u[99];\ncvar b = d[0];\ncvar c = e[50];");
  EXPECT_TRUE(evaluated.messages.empty());
  // rect of the constant, then add; the difference adds the right waveform scaled by -1. Identical generator
  // calls (rect(100, 0.25), scale(w, -1)) hand out their first waveform again.
  EXPECT_EQ(evaluated.values, (std::vector<std::string>{"wave __rect_0_1", "wave __add_0_4", "wave __add_0_7",
                                                        "wave __add_0_9", "cvar 0.75", "cvar -0.25", "cvar 0"}));
  EXPECT_EQ(compiler.wavetable().getWaveformByName("__rect_0_3")->usageCount, 2);
  EXPECT_EQ(compiler.wavetable().getWaveformByName("__scale_0_6")->usageCount, 2);
}

}  // namespace
}  // namespace oxmira::testing
