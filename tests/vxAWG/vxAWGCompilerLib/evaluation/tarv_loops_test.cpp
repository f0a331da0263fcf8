// for, while, do-while and repeat through the compiler: unrolling on cvar conditions and its limits, run-time
// loops with their labels, registers and loop nodes, and the unsupported jumps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

const std::string kTooMany =
    "too many iterations to unroll this loop, use a const variable for infinite loop or a var variable for this "
    "many iterations";
const std::string kFixedInLoop = "can't modify a cvar variable depending on a var or inside of a repeat loop";

TEST(TarvFor, UnrollsOnACvarAndLoopsOtherwise) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"for (cvar i = 0; i < 3; i = i + 1) {\n  var a = i;\n}",
       {"addi R1, R0, 0", "setvar R1", "addi R2, R0, 1", "setvar R2", "addi R3, R0, 2", "setvar R3"}, {}, {}},
      // Without an initialisation the step still runs after each body only.
      {"cvar i = 0;\nfor (; i < 3; i = i + 1) {\n  var a = i;\n}\nconst after = i;",
       {"addi R1, R0, 0", "setvar R1", "addi R2, R0, 1", "setvar R2", "addi R3, R0, 2", "setvar R3"},
       {"cvar 0", "const 3"}, {}},
      {"for (var i = 0; i < 3; i = i + 1) {\n  var a = 5;\n}",
       {"addi R1, R0, 0", "setvar R1", "for0:", "addi R2, R1, -2", "addi R3, R0, 0", "brgz R2, false1",
        "addi R3, R0, 1", "false1:", "brz R3, end3", "body2:", "loop", "addi R5, R0, 5", "setvar R5",
        "addi R4, R1, 1", "addi R1, R4, 0", "setvar R1", "jmp for0", "end3:"},
       {}, {}},
      {"var x = 1;\nfor (; 1; ) {\n  x = 2;\n}",
       {"addi R1, R0, 1", "setvar R1", "for0:", "body1:", "loop", "addi R1, R0, 2", "setvar R1", "jmp for0", "end2:"},
       {}, {}},
      {"var x = 1;\ncvar k = 0;\nfor (; x; ) {\n  k = 1;\n}",
       {"addi R1, R0, 1", "setvar R1", "for0:", "brz R1, end2", "body1:", "loop", "jmp for0", "end2:"}, {"cvar 0"},
       {{4, kFixedInLoop}}},
      {"const f() {\n  for (cvar i = 0; i < 5; i = i + 1) {\n    if (i == 2) {\n      return i;\n    }\n  }\n"
       "  return 9;\n}\nconst r = f();",
       {}, {"const 2"}, {}},
  });
  // The loop node holds the initialisation's, the step's and the body's nodes; an unrolled loop chains its
  // copies.
  EXPECT_EQ(evaluateWith(compiler, "for (var i = 0; i < 3; i = i + 1) {\n  var a = 5;\n}").graph,
            "loop{setvar R1 -> setvar R1 -> setvar R5}");
  EXPECT_EQ(evaluateWith(compiler, "for (;;) {\n}").graph, "loop+{}");
  const Evaluated unrolled = evaluateWith(compiler, "for (cvar i = 0; i < 3; i = i + 1) {\n  var a = i;\n}");
  EXPECT_EQ(unrolled.graph, "setvar R1 -> setvar R2 -> setvar R3");
  EXPECT_EQ(unrolled.text, "for (i = 0; i < 3; i = i + 1)");
}

TEST(TarvWhile, UnrollsOnACvarAndLoopsOtherwise) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"cvar k = 3;\nwhile (k) {\n  var a = k;\n  k = k - 1;\n}",
       {"while0:", "addi R1, R0, 3", "setvar R1", "addi R2, R0, 2", "setvar R2", "addi R3, R0, 1", "setvar R3"},
       {"cvar 3"}, {}},
      // The unrolled while tests its condition as an integer.
      {"cvar k = 0.5;\nwhile (k) {\n  var a = 1;\n}", {"while0:"}, {"cvar 0.5"}, {}},
      {"while (1) {\n  var a = 1;\n}", {"while0:", "loop", "loop1:", "addi R1, R0, 1", "setvar R1", "jmp while0", "end2:"},
       {}, {}},
      {"var x = 2;\nwhile (x) {\n  x = x - 1;\n}",
       {"addi R1, R0, 2", "setvar R1", "while0:", "brz R1, end2", "loop", "loop1:", "addi R2, R1, -1",
        "addi R1, R2, 0", "setvar R1", "jmp while0", "end2:"},
       {}, {}},
      {"while (1) {\n  break;\n  continue;\n}", {"while0:", "loop", "loop1:", "jmp while0", "end2:"}, {},
       {{2, "break statement is not supported"}, {3, "continue statement is not supported"}}},
  });
  EXPECT_EQ(evaluateWith(compiler, "while (1) {\n  var a = 1;\n}").graph, "loop+{setvar R1}");
  EXPECT_EQ(evaluateWith(compiler, "var x = 2;\nwhile (x) {\n  x = x - 1;\n}").graph, "setvar R1 -> loop{setvar R1}");
}

TEST(TarvDoWhile, RunsTheBodyFirst) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"cvar k = 0;\ndo {\n  var a = 1;\n} while (k);", {"do0:", "addi R1, R0, 1", "setvar R1", "while1:"}, {"cvar 0"},
       {}},
      {"cvar k = 2;\ndo {\n  var a = k;\n  k = k - 1;\n} while (k);",
       {"do0:", "addi R1, R0, 2", "setvar R1", "while1:", "addi R2, R0, 1", "setvar R2"}, {"cvar 2"}, {}},
      {"var x = 2;\ndo {\n  x = x - 1;\n} while (x);",
       {"addi R1, R0, 2", "setvar R1", "do0:", "addi R2, R1, -1", "addi R1, R2, 0", "setvar R1", "while1:", "loop",
        "brnz R1, do0", "end2:"},
       {}, {}},
  });
  const Evaluated runTime = evaluateWith(compiler, "var x = 2;\ndo {\n  x = x - 1;\n} while (x);");
  EXPECT_EQ(runTime.graph, "setvar R1 -> loop+{setvar R1}");
  EXPECT_EQ(runTime.text, "x = 2, while (x)");
  EXPECT_EQ(evaluateWith(compiler, "cvar k = 2;\ndo {\n  var a = k;\n  k = k - 1;\n} while (k);").graph,
            "setvar R1 -> setvar R2");
}

TEST(TarvRepeat, UnrollsShortOrEmptyBodiesAndCountsOtherwise) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"repeat (0) {\n  var a = 1;\n}\nrepeat (1) {\n  var b = 2;\n}", {"addi R3, R0, 2", "setvar R3"}, {}, {}},
      // A body without instructions is tried once, then unrolled: the trial's write stored nothing.
      {"cvar k = 0;\nrepeat (5) {\n  k = k + 1;\n}\nconst r = k;", {}, {"cvar 0", "const 5"}, {}},
      {"repeat (5) {\n  var a = 1;\n}",
       {"addi R1, R0, 5", "loop0:", "loop", "addi R3, R0, 1", "setvar R3", "addi R1, R1, -1", "brgz R1, loop0"},
       {"const"}, {}},
      {"var n = 3;\nrepeat (n) {\n  var a = 1;\n}",
       {"addi R1, R0, 3", "setvar R1", "addi R2, R1, 0", "brz R2, end1", "loop0:", "loop", "addi R3, R0, 1",
        "setvar R3", "addi R2, R2, -1", "brgz R2, loop0", "end1:"},
       {"const"}, {}},
      {"repeat (-1) {\n  var a = 1;\n}", {}, {}, {{1, "repeat only accepts non-negative number of repetitions"}}},
      // A count that is no number has no register to count in.
      {"repeat ('a') {\n  var a = 1;\n}", {}, {}, {{1, "repeat only accepts non-negative number of repetitions"}}},
      // The run-time body is evaluated in the repeat's own scope: a cvar declared there is fixed too.
      {"cvar k = 0;\nvar x = 1;\nrepeat (3) {\n  cvar j = 0;\n  x = x + 1;\n  k = 1;\n  j = 2;\n}",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 3", "loop0:", "loop", "addi R4, R1, 1", "addi R1, R4, 0",
        "setvar R1", "addi R2, R2, -1", "brgz R2, loop0"},
       {"cvar 0", "const 2"}, {{4, kFixedInLoop}, {6, kFixedInLoop}, {7, kFixedInLoop}}},
  });
  EXPECT_EQ(evaluateWith(compiler, "repeat (5) {\n  var a = 1;\n}").graph, "loop+{setvar R3}");
  EXPECT_EQ(evaluateWith(compiler, "var n = 3;\nrepeat (n) {\n  var a = 1;\n}").graph, "setvar R1 -> loop{setvar R3}");
}

// Each unrolled loop expands at most limit + 2 times: with a limit of 3, five copies and message 123.
TEST(TarvUnrolling, StopsAtTheLimit) {
  TestCompiler compiler;
  compiler.config().loopUnrollLimit = 3;
  const std::vector<std::string> five = {"addi R1, R0, 1", "setvar R1", "addi R2, R0, 1", "setvar R2",
                                         "addi R3, R0, 1", "setvar R3", "addi R4, R0, 1", "setvar R4",
                                         "addi R5, R0, 1", "setvar R5"};
  const auto withLabel = [&](const std::string& label) {
    std::vector<std::string> listing{label};
    listing.insert(listing.end(), five.begin(), five.end());
    return listing;
  };
  std::vector<std::string> doWhile = {"do0:", "addi R1, R0, 1", "setvar R1", "while1:"};
  doWhile.insert(doWhile.end(), five.begin() + 2, five.end());
  doWhile.insert(doWhile.end(), {"addi R6, R0, 1", "setvar R6"});
  expectRows(compiler, {
      {"cvar i = 1;\nwhile (i) {\n  var a = 1;\n}", withLabel("while0:"), {"cvar 1"}, {{2, kTooMany}}},
      {"for (cvar i = 0; i >= 0; i = i + 1) {\n  var a = 1;\n}", five, {}, {{1, kTooMany}}},
      // The first pass does not count: one copy more.
      {"cvar i = 1;\ndo {\n  var a = 1;\n} while (i);", doWhile, {"cvar 1"}, {{4, kTooMany}}},
      // A repeat count above the limit loops at run time, without a message.
      {"repeat (4) {\n}", {"addi R1, R0, 4", "loop0:", "loop", "addi R1, R1, -1", "brgz R1, loop0"}, {}, {}},
  });
}

}  // namespace
}  // namespace oxmira::testing
