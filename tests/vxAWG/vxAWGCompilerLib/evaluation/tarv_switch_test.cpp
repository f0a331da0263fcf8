// switch through the compiler: the one case a compile-time selector keeps (the others tried with their
// writes suppressed), the dispatch of a run-time selector, and the refusals of bad cases.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

// The trigger wait every case of a run-time switch starts with, into register `reg`.
std::vector<std::string> triggerWait(const std::string& reg) {
  return {"addi " + reg + ", R0, @0", "addiu " + reg + ", " + reg + ", @131072", "wtrig " + reg + ", " + reg};
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(TarvSwitch, KeepsTheSelectedCaseWhileCompiling) {
  TestCompiler compiler;
  expectRows(compiler, {
      // Cases 1 and the default are tried: their registers are drawn, their code dropped.
      {"switch (2) {\n  case 1: var a = 1;\n  case 2: var b = 2;\n  default: var c = 3;\n}",
       {"addi R2, R0, 2", "setvar R2"}, {}, {}},
      // A default before the matching case is taken too; the statements after a taken case write k, those
      // of a case not taken do not.
      {"cvar k = 0;\nswitch (2) {\n  default: k = 3;\n  case 2: k = k + 5; k = k + 1;\n  case 1: k = 7;\n}\n"
       "const r = k;",
       {}, {"cvar 0", "const 9"}, {}},
      // A label is any expression that folds to a const.
      {"const C = 2;\nswitch (2) {\n  case C: var a = 1;\n  case 1: var b = 2;\n}", {"addi R1, R0, 1", "setvar R1"},
       {"const 2"}, {}},
      {"const h(const c) {\n  switch (c) {\n    case 1: return 10;\n    default: return 20;\n  }\n}\n"
       "const h1 = h(1);\nconst h2 = h(2);",
       {}, {"const 10", "const 20"}, {}},
  });
}

TEST(TarvSwitch, DispatchesOnARunTimeSelector) {
  TestCompiler compiler;
  const Evaluated cases = evaluateWith(compiler, "var x = 1;\nswitch (x) {\n  case 1: var a = 1;\n  case 2: var b = 2;\n}");
  EXPECT_EQ(cases.listing,
            joined({{"addi R1, R0, 1", "setvar R1", "branch", "addi R4, R0, 8", "st R4, @26", "addi R5, R1, -1",
                     "brz R5, case1", "addi R7, R1, -2", "brz R7, case2", "nop", "jmp end0", "case1:"},
                    triggerWait("R6"),
                    {"addi R2, R0, 1", "setvar R2", "jmp end0", "case2:"},
                    triggerWait("R8"),
                    {"addi R3, R0, 2", "setvar R3", "jmp end0", "end0:"}}));
  EXPECT_EQ(cases.graph, "setvar R1 -> branch?(setvar R2 | setvar R3)");
  EXPECT_TRUE(cases.messages.empty());

  const Evaluated fallback =
      evaluateWith(compiler, "var x = 1;\nswitch (x) {\n  case 1: var a = 1;\n  default: var b = 2;\n}");
  EXPECT_EQ(fallback.listing,
            joined({{"addi R1, R0, 1", "setvar R1", "branch", "addi R4, R0, 8", "st R4, @26", "addi R5, R1, -1",
                     "brz R5, case1", "nop", "jmp default2", "case1:"},
                    triggerWait("R6"),
                    {"addi R2, R0, 1", "setvar R2", "jmp end0", "default2:"},
                    triggerWait("R7"),
                    {"addi R3, R0, 2", "setvar R3", "jmp end0", "end0:"}}));
  EXPECT_EQ(fallback.graph, "setvar R1 -> branch(setvar R2 | setvar R3)");

  // Every case returns (one in a statement after its entry), so the function does.
  const Evaluated returning = evaluateWith(
      compiler, "var f(var v) {\n  switch (v) {\n    case 1: var a = 1; return a;\n    default: return 0;\n  }\n}\n"
                "var g = f(1);");
  EXPECT_TRUE(returning.messages.empty());
  EXPECT_FALSE(returning.failed);
}

TEST(TarvSwitch, ReportsBadCases) {
  TestCompiler compiler;
  const Evaluated labels = evaluateWith(
      compiler, "var x = 1;\nswitch (x) {\n  case 2.5: var a = 1;\n  case -1: var b = 2;\n  case 3: var c = 3;\n"
                "  case 3: var d = 4;\n  default: var e = 5;\n  default: var f = 6;\n}");
  EXPECT_EQ(labels.messages, (std::vector<LineMessage>{{3, "case should be a natural number, gets rounded from 2.5 to 2"},
                                                       {4, "case has to be a positive natural number, -1 not valid"},
                                                       {6, "redefined case 3"},
                                                       {8, "redefined default case"}}));
  // The dispatch compares with 2 and twice with 3; the entry of -1 is dropped, its statement joins case 2.
  EXPECT_EQ(labels.graph, "setvar R1 -> branch(setvar R2 -> setvar R3 | setvar R4 | setvar R5 | setvar R6 | setvar R7)");

  expectRows(compiler, {
      {"var x = 1;\nswitch (x) {\n  var y = 2;\n  case 1: var a = 1;\n}",
       {"addi R1, R0, 1", "setvar R1", "branch", "addi R2, R0, 0", "st R2, @26", "nop", "jmp end0", "end0:"}, {},
       {{2, "required to define a case before any statement"}}},
      {"case 1: var a = 1;", {}, {}, {{1, "case should only be called out of a switch statment"}}},
      {"switch ('a') {\n  case 1: var a = 1;\n}", {}, {}, {{1, "switch expects a var or const argument"}}},
      // The entry is dropped, so its statement comes before any case.
      {"switch (2) {\n  case x: var b = 2;\n}", {}, {},
       {{2, "tried to access unknown variable 'x'"},
        {2, "case needs to be a const"},
        {2, "required to define a case before any statement"}}},
  });

  const Evaluated empty = evaluateWith(compiler, "switch (1) {\n}");
  EXPECT_FALSE(empty.failed);
  EXPECT_TRUE(empty.listing.empty());
  EXPECT_EQ(empty.messages,
            (std::vector<LineMessage>{{1, "switch statement contains no case statements and will, therefore, be ignored"}}));
}

}  // namespace
}  // namespace oxmira::testing
