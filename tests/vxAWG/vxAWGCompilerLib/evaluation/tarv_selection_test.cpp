// if and if-else through the compiler: selection while compiling, trial of the branch not taken, and
// run-time branches with their labels and branch nodes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

TEST(TarvIf, SelectsCompileTimeConditionsWhileCompiling) {
  TestCompiler compiler;
  expectRows(compiler, {
      // The taken body's last value stands for the if: none here, so an unspecified const.
      {"if (1) {\n  var a = 1;\n}\nif (0) {\n  var b = 2;\n}", {"addi R1, R0, 1", "setvar R1"}, {"const"}, {}},
      // The branch not taken is tried: its messages stand, its writes to k store nothing.
      {"cvar k = 1;\nif (1) {\n  k = 2;\n} else {\n  k = 3;\n  y;\n}\nconst c = k;", {}, {"cvar 1", "const 2", "const 2"},
       {{6, "tried to access unknown variable 'y'"}}},
      {"cvar k = 1;\nif (0) {\n  k = 2;\n} else {\n  k = 3;\n}\nconst c = k;", {}, {"cvar 1", "const 3", "const 3"}, {}},
      {"if ('a') {\n  var a = 1;\n}", {}, {}, {{1, "if expects a var or const argument"}}},
  });
}

TEST(TarvIf, BranchesAtRunTime) {
  TestCompiler compiler;
  const Evaluated single = evaluateWith(compiler, "var x = 1;\nif (x) {\n  var a = 2;\n}");
  EXPECT_EQ(single.listing, (std::vector<std::string>{"addi R1, R0, 1", "setvar R1", "branch", "brz R1, end0", "if1:",
                                                      "addi R2, R0, 2", "setvar R2", "end0:"}));
  EXPECT_EQ(single.graph, "setvar R1 -> branch?(setvar R2)");

  const Evaluated both = evaluateWith(compiler, "var x = 1;\nif (x) {\n  var a = 2;\n} else {\n  var b = 3;\n}");
  EXPECT_EQ(both.listing, (std::vector<std::string>{"addi R1, R0, 1", "setvar R1", "branch", "brz R1, else1", "if0:",
                                                    "addi R2, R0, 2", "setvar R2", "jmp end2", "else1:",
                                                    "addi R3, R0, 3", "setvar R3", "end2:"}));
  EXPECT_EQ(both.graph, "setvar R1 -> branch(setvar R2 | setvar R3)");

  const Evaluated emptyThen = evaluateWith(compiler, "var x = 1;\nif (x) {\n} else {\n  var b = 3;\n}");
  EXPECT_EQ(emptyThen.graph, "setvar R1 -> branch?(setvar R2)");

  // A compile-time variable declared outside a run-time branch is fixed inside it.
  const Evaluated fixed =
      evaluateWith(compiler, "var x = 1;\ncvar k = 0;\nif (x) {\n  k = 1;\n  cvar j = 0;\n  j = 2;\n}");
  EXPECT_EQ(fixed.messages,
            (std::vector<LineMessage>{{4, "can't modify a cvar variable depending on a var or inside of a repeat loop"}}));
}

TEST(TarvIf, FunctionsReturnOnEveryPathOfAnIfElse) {
  const Evaluated evaluated = evaluateProgram(
      "const f(const c) {\n  if (c) {\n    return 1;\n  } else {\n    return 2;\n  }\n}\n"
      "var g(var v) {\n  if (v) {\n    return 1;\n  }\n}\nconst a = f(0);");
  EXPECT_EQ(evaluated.messages, (std::vector<LineMessage>{{12, "function 'g' reaches end without returning a var"}}));
  EXPECT_EQ(evaluated.values, std::vector<std::string>{"const 2"});
}

TEST(TarvConditionalExpression, SelectsOrMovesIntoARegister) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"1 ? 5 : 7;\ncvar k = 0;\nk ? 'a' : 'b';", {}, {"const 5", "cvar 0", "string b"}, {}},
      {"var x = 1;\nvar y = 2;\nx ? y : 7;",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2", "setvar R2", "branch", "brz R1, else0",
        "addi R3, R2, 0", "jmp end1", "else0:", "addi R3, R0, 7", "end1:"},
       {"var R3"}, {}},
      {"var x = 1;\nx ? 'a' : 'b';", {"addi R1, R0, 1", "setvar R1"}, {},
       {{2, "can't modify a string variable depending on a var or inside of a repeat loop"}}},
      {"'c' ? 1 : 2;", {}, {}, {{1, "conditional expression expects a var, cvar or const argument"}}},
  });
  EXPECT_EQ(evaluateProgram("1 ? 5 : 7;").text, "(1) ? 5 : 7");
}

}  // namespace
}  // namespace oxmira::testing
