// Arithmetic operators through the compiler: folding of compile-time values, instructions for vars,
// joined strings and waveforms combined through the generator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

// The rows share one compiler, yet each expects its registers to start at R1 again, so a
// compilation must carry nothing over from the one before.
TEST(TarvAdditive, FoldsEmitsJoinsAndRefuses) {
  TestCompiler compiler;
  // A constant added to a var is cut to its whole part: x + 2.7 adds 2 and x - 2.7 adds -2. Since
  // addr and subr overwrite their first register, a var on the left is copied first, which keeps
  // R1 intact for the later - x. 5 - x loads the constant into that register instead, while 5 + x
  // swaps its operands and needs one addi.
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
      {"var x = 1;\nwave w;\nx + w;", {"addi R1, R0, 1", "setvar R1"}, {"wave __w_2_0"},
       {{3, "can't add variables of type var and wave"}}},
  });
  // The text keeps names and operators as written, although the value folds to 2.
  const Evaluated text = evaluateProgram("cvar k = 1;\nk + 2 - k;");
  EXPECT_EQ(text.text, "k = 1, k + 2 - k");
}

// Strings that double at every nested call end at their bound with a message, not in memory.
TEST(TarvAdditive, JoinedStringsEndAtTheirBound) {
  // The innermost string has one character, so 21 doublings would reach 2^21 = 2097152; the bound
  // must stay below that for this program to fail.
  std::string calls = "'a'";
  for (int i = 0; i < 21; ++i) calls = "twice(" + calls + ")";
  const Evaluated evaluated =
      evaluateProgram("string twice(string s) {\n  return s + s;\n}\nstring t = " + calls + ";");
  // Stops here if the compilation succeeded, because front() on an empty message list is
  // undefined.
  ASSERT_TRUE(evaluated.failed);
  EXPECT_EQ(evaluated.messages.front(),
            (LineMessage{2, fmt::format("a compile-time string may hold at most {} characters", kMaxCompileTimeString)}));
}

TEST(TarvAdditive, CombinesWaveformsThroughTheGenerator) {
  TestCompiler compiler;
  // The number ending each name counts new waveforms from 0, including the empty one a declaration
  // binds: w takes 0 and its rect 1, u takes 2, its rect 3 and its add 4. A repeated generator
  // call takes no number, so d takes 5 and goes straight on to scale 6 and add 7.
  const Evaluated evaluated = evaluateWith(
      compiler,
      "wave w = rect(100, 0.5);\nwave u = w + 0.25;\nwave d = 0.25 - w;\nwave e = w - w;\n"
      "cvar a = u[99];\ncvar b = d[0];\ncvar c = e[50];");
  EXPECT_TRUE(evaluated.messages.empty());
  // rect of the constant, then add; the difference adds the right waveform scaled by -1. Identical generator
  // calls (rect(100, 0.25), scale(w, -1)) hand out their first waveform again.
  EXPECT_EQ(evaluated.values, (std::vector<std::string>{"wave __rect_1_1", "wave __add_2_4", "wave __add_3_7",
                                                        "wave __add_4_9", "cvar 0.75", "cvar -0.25", "cvar 0"}));
  // Both counts are 2 because two lines made the same call: rect(100, 0.25) for u and d, scale(w,
  // -1) for d and e.
  EXPECT_EQ(compiler.wavetable().getWaveformByName("__rect_2_3")->usageCount, 2);
  EXPECT_EQ(compiler.wavetable().getWaveformByName("__scale_3_6")->usageCount, 2);
}

TEST(TarvMultiplicative, FoldsShiftsAndRefuses) {
  TestCompiler compiler;
  // Constants divide without rounding, and a remainder takes the sign of its dividend. For a var
  // each ssl doubles the register, so the factor must be whole: 8 * x takes three shifts, 4.0
  // counts as 4 and takes two, and x * 0 just loads 0. A refused expression leaves no value, but
  // declarations before it keep their instructions.
  expectRows(compiler, {
      {"6 * 7;\n7 / 2;\n7 % 3;\n-7 % 3;\ncvar k = 2;\nk * 3;", {},
       {"const 42", "const 3.5", "const 1", "const -1", "cvar 2", "cvar 6"}, {}},
      // Horner's scheme from the highest set bit: x * 5 is ((x << 1) << 1) + x.
      {"var x = 1;\nx * 5;\n8 * x;\nx * 0;\nx * 4.0;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R1, 0", "ssl R2, R0", "ssl R2, R0", "addr R2, R1",
        "addi R3, R1, 0", "ssl R3, R0", "ssl R3, R0", "ssl R3, R0", "addi R4, R0, 0", "addi R5, R1, 0",
        "ssl R5, R0", "ssl R5, R0"},
       {"var R2", "var R3", "var R4", "var R5"}, {}},
      {"var x = 1;\nx * 2.5;", {"addi R1, R0, 1", "setvar R1"}, {},
       {{2, "a var variable can just be multiplied with a natural number"}}},
      {"var x = 1;\nvar y = 1;\nx * y;", {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 1", "setvar R2"}, {},
       {{3, "can't multiply a var and a var variable"}}},
      {"var x = 1;\nx / 2;", {"addi R1, R0, 1", "setvar R1"}, {}, {{2, "division is not supported for var, only for const"}}},
      {"1 / 0;\n1 / -0.0;", {}, {}, {{1, "division by zero"}, {2, "division by zero"}}},
      // A zero divisor of a modulo is refused as a division's.
      {"5 % 0;", {}, {}, {{1, "division by zero"}}},
      {"var x = 1;\nx % 2;", {"addi R1, R0, 1", "setvar R1"}, {},
       {{2, "can't apply modulo on a var with a const variable"}}},
      {"wave w = rect(4, 0.5);\n2 / w;", {}, {"wave __rect_1_1"}, {{2, "can't divide a const by a wave"}}},
  });
  // A refused division by zero leaves no text, while a refused var multiplication keeps its own.
  EXPECT_EQ(evaluateProgram("1 / 0;").text, "");
  EXPECT_EQ(evaluateProgram("var x = 1;\nx * 2.5;").text, "x = 1, x * 2.5");
}

TEST(TarvMultiplicative, ScalesAndMultipliesWaveforms) {
  // The sum reads one sample of each kind of result: 0.25 from the scale by 0.5, 0.125 from the
  // division by 4 and 0.25 from the product, 0.625 together.
  const Evaluated evaluated = evaluateProgram(
      "wave w = rect(4, 0.5);\nwave a = w * 0.5;\nwave b = 0.5 * w;\nwave c = w / 4;\nwave d = w * w;\n"
      "cvar s = a[0] + c[1] + d[2];");
  EXPECT_TRUE(evaluated.messages.empty());
  // w * 0.5 and 0.5 * w are one generator call: the second hands out the first's waveform.
  EXPECT_EQ(evaluated.values, (std::vector<std::string>{"wave __rect_1_1", "wave __scale_2_3", "wave __scale_2_3",
                                                        "wave __scale_4_6", "wave __multiply_5_8", "cvar 0.625"}));
}

TEST(TarvUnary, NegatesInvertsAndNots) {
  TestCompiler compiler;
  // A fraction is cut before ~ and !, so ~2.7 is -3 and !0.5 is 1. For a var, -x is computed as 0
  // - x and ~x as -1 - x, which gives -2 for x = 1. Unlike a refused binary operator, a refused
  // unary one still passes on its operand: -'a' lists string a.
  expectRows(compiler, {
      {"-3;\ncvar k = 2;\n-k;\n~5;\n~0;\n~2.7;\n!0;\n!3;\n!0.5;\n!\"\";\n!'a';\n+'s';", {},
       {"const -3", "cvar 2", "const -2", "const -6", "const -1", "const -3", "const 1", "const 0", "const 1",
        "const 1", "const 0", "string s"},
       {}},
      {"var x = 1;\n-x;\n~x;\n!x;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 0", "subr R2, R1", "addi R3, R0, -1", "subr R3, R1",
        "addi R4, R0, 0", "brz R1, nzero0", "jmp end1", "nzero0:", "addi R4, R0, 1", "end1:"},
       {"var R2", "var R3", "var R4"}, {}},
      {"~(-1);", {}, {"const 0"},
       {{1, "attempting to perform a bitwise operation on a negative operand. Operand supplied: -1."}}},
      // The message of !f() stands at the line evaluated last: inside f's inlined body.
      {"-'a';\nwave w;\n~w;\nvoid f() {\n  var a;\n}\n!f();", {"ret0:"},
       {"string a", "wave __w_2_0", "wave __w_2_0", "void 0 R0"},
       {{1, "only const or var types can be negated, string given"},
        {3, "only const or var types can be inverted, wave given"},
        {5, "const or var types can be logically inverted, void given"}}},
  });
  const Evaluated negated = evaluateProgram("wave w = rect(2, 0.5);\nwave n = -w;\ncvar s = n[1];");
  EXPECT_EQ(negated.values, (std::vector<std::string>{"wave __rect_1_1", "wave __scale_2_3", "cvar -0.5"}));
}

}  // namespace
}  // namespace oxmira::testing
