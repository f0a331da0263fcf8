// Increment and decrement, bitwise and logical operators through the compiler.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

// A postfix step on a var must yield the old value, so x++ first copies R1 into R2 and then adds
// to R1, whereas --x changes R1 in place and yields R1 itself. A cvar is stepped without any
// instruction: from 3, k++ yields 3, ++k yields 5, k-- yields 5 and leaves 4 for c.
TEST(TarvIncrement, StepsVarsAtRunTimeAndCvarsWhileCompiling) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"var x = 1;\nx++;\n--x;", {"addi R1, R0, 1", "setvar R1", "addi R2, R1, 0", "addi R1, R1, 1", "addi R1, R1, -1"},
       {"var R2", "var R1"}, {}},
      {"cvar k = 3;\nk++;\n++k;\nk--;\nconst c = k;", {}, {"cvar 3", "cvar 3", "cvar 5", "cvar 5", "const 4"}, {}},
      {"const c = 1;\nc++;\nstring s = 'a';\n--s;", {}, {"const 1", "string a"},
       {{2, "can't increment const value c"}, {4, "can't decrement string value s"}}},
      {"cvar a = 1;\n(a + a)++;", {}, {"cvar 1", "cvar 2"}, {{2, "can't increment cvar value a + a"}}},
  });
  // Both forms share one text, so the prefix ++x also reads x++.
  EXPECT_EQ(evaluateProgram("var x = 1;\nx++;\n++x;").text, "x = 1, x++, x++");
}

TEST(TarvBitwise, FoldsEmitsAndRefuses) {
  TestCompiler compiler;
  // Operands lose their fraction before folding: 5.9 & 3 is 5 & 3, which gives 1, where rounding
  // up to 6 would give 2. A negative operand is reported but still folded. Between two vars, x is
  // copied to R5 first because andr overwrites its first register.
  expectRows(compiler, {
      {"12 & 10;\n12 | 3;\ncvar k = 6;\nk & 3;\n5.9 & 3;", {}, {"const 8", "const 15", "cvar 6", "cvar 2", "const 1"}, {}},
      {"-1 & 7;", {}, {"const 7"},
       {{1, "attempting to perform a bitwise operation on a negative operand. Operands supplied: -1 and 7."}}},
      {"var x = 1;\nvar y = 2;\nx & 255;\n255 | x;\nx & y;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2", "setvar R2", "andi R3, R1, 255", "ori R4, R1, 255",
        "addi R5, R1, 0", "andr R5, R2"},
       {"var R3", "var R4", "var R5"}, {}},
      {"var x = 1;\nstring s = 'a';\nx & s;", {"addi R1, R0, 1", "setvar R1"}, {"string a"},
       {{3, "can't apply bitwise AND on a var and a string variable"}}},
      // Exclusive or is not supported, and says so also inside a compound assignment.
      {"var x = 1;\nx ^= 3;\n3 ^ 5;", {"addi R1, R0, 1", "setvar R1"}, {},
       {{2, "^ statement is not supported"}, {3, "^ statement is not supported"}}},
  });
  // A truth constant beside a var keeps both operands' text.
  EXPECT_EQ(evaluateProgram("var a = 1;\nvar x = a & true;\nvar y = false | a;").text,
            "a = 1, x = a & true, y = false | a");
}

// Each var becomes 0 or 1 before the bitwise step, since 1 & 2 would be 0 although both operands
// are true.
TEST(TarvLogical, ConvertsToTruthValuesAndCombines) {
  // Registers and bool labels start again for each row, though the rows share one compiler.
  TestCompiler compiler;
  expectRows(compiler, {
      {"var x = 1;\nvar y = 2;\nx && y;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2", "setvar R2", "addi R3, R0, 0", "brz R1, bool0",
        "addi R3, R0, 1", "bool0:", "addi R4, R0, 0", "brz R2, bool1", "addi R4, R0, 1", "bool1:",
        "addi R5, R3, 0", "andr R5, R4"},
       {"var:bool R5"}, {}},
      {"var x = 1;\nx && 0.5;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 0", "brz R1, bool0", "addi R2, R0, 1", "bool0:",
        "andi R3, R2, 0"},
       {"var:bool R3"}, {}},
      {"3 && 0;\ncvar k = 2;\nk || 0;\n'a' && 1;\n\"\" || 0;", {}, {"const 0", "cvar 2", "cvar 1", "const 1", "const 0"}, {}},
      {"wave w;\nvar x = 1;\nw && x;", {"addi R1, R0, 1", "setvar R1"}, {"wave __w_1_0"},
       {{3, "can't interpret wave as boolean expression"}, {3, "can't apply bitwise AND on a notype and a var variable"}}},
  });
  // The text keeps the expression as written, not its folded value.
  EXPECT_EQ(evaluateProgram("1 && 0 || 1;").text, "1 && 0 || 1");
}

}  // namespace
}  // namespace oxmira::testing
