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

// An unrolled for loop whose condition only reads leaves out the second evaluation of its initialisation;
// a condition that writes (here `(i = i) < n`, writing what it reads) keeps it. Both give the same code,
// values, play graph, messages and source lines, also when the initialisation reports or draws a register.
TEST(TarvFor, AnInitialisationEvaluatedOnceGivesWhatTwoEvaluationsGive) {
  struct Pair {
    std::string once;
    std::string twice;
  };
  const auto pair = [](const std::string& before, const std::string& condition, const std::string& after) {
    const std::size_t comparison = condition.find(' ');
    const std::string name = condition.substr(0, comparison);
    return Pair{before + condition + after,
                before + "(" + name + " = " + name + ")" + condition.substr(comparison) + after};
  };
  const std::vector<Pair> pairs = {
      pair("for (cvar i = 0; ", "i < 3", "; i++) {\n  var a = i;\n}"),
      pair("for (cvar i = 0, j = i + 2; ", "i < j", "; i++) {\n  var a = i * j;\n}\nconst after = 1;"),
      pair("cvar i = 5;\nfor (i = 0; ", "i < 2", "; i = i + 1) {\n  var a = i;\n}\nconst after = i;"),
      pair("cvar i = 5;\nfor (i = -1; ", "i < 1", "; i++) {\n  var a = i;\n}\nconst after = i;"),
      pair("for (cvar s = 'a', i = 1;\n", "i < 1", ";\ni++) {\n  var a = i;\n}\nif (1) {\n  var b = 2;\n}"),
      pair("for (cvar i = missing; ", "i < 2", "; i++) {\n  var a = i;\n}"),
      pair("for (cvar i = AWG_MONITOR_TRIGGER * 0; ", "i < 2", "; i++) {\n  var a = i;\n}"),
      pair("var x = 1;\nfor (cvar i = x; ", "i < 2", "; i++) {\n  var a = i;\n}"),
      pair("cvar i = 0;\nfor (i = 0, i = 1; ", "i < 2", "; i++) {\n  var a = i;\n}"),
      pair("void f() {\n  for (cvar i = 0; ", "i < 2", "; i++) {\n    var a = i;\n  }\n}\nf();\nf();"),
      pair("for (cvar k = 0; k < 3; k++) {\n  for (cvar i = 0; ", "i < 3", "; i++) {\n    var a = i + k;\n  }\n}"),
      // The code after a loop that ends at once takes the line the loop's last evaluation left.
      pair("var n = 2;\nfor (var k = 0; k < n; k = k + 1) {\n  cvar i = 0;\n  for (;\n  ", "i < 0",
           ";\n  i++) {\n  }\n}"),
      pair("var n = 2;\nfor (var k = 0; k < n; k = k + 1) {\n  cvar i = 0;\n  for (cvar j = 0;\n  ", "i < 0",
           ";\n  i++) {\n  }\n}"),
  };
  const auto sourceLines = [](TestCompiler& compiler) {
    std::vector<int32_t> lines;
    if (const auto& result = compiler->getLoweringResult()) {
      for (const AsmList::Asm& entry : result->asmList.entries) lines.push_back(entry.sourceLine);
    }
    return lines;
  };
  for (const Pair& row : pairs) {
    SCOPED_TRACE(row.once);
    TestCompiler once;
    TestCompiler twice;
    const Evaluated fewer = evaluateWith(once, row.once);
    const Evaluated more = evaluateWith(twice, row.twice);
    EXPECT_EQ(fewer.listing, more.listing);
    EXPECT_EQ(fewer.values, more.values);
    EXPECT_EQ(fewer.graph, more.graph);
    EXPECT_EQ(fewer.messages, more.messages);
    EXPECT_EQ(fewer.failed, more.failed);
    EXPECT_EQ(sourceLines(once), sourceLines(twice));
  }
}

// The initialisation evaluated once still counts twice against the budget of repeated evaluations: nested
// unrolled loops end where they ended when it was evaluated twice, at every budget from before the first
// inner initialisation to past the last one ("budget:line" of the message, "ok" without one).
TEST(TarvFor, AnInitialisationEvaluatedOnceCountsTwiceAgainstTheBudget) {
  const std::string program =
      "for (cvar k = 0; k < 2; k++) {\n  for (cvar i = 0;\n  i < 2; i++) {\n    var a = i + k;\n  }\n}";
  std::string outcomes;
  for (int64_t budget = 1; budget <= 71; ++budget) {
    TestCompiler compiler;
    compiler.config().repeatedEvaluationBudget = budget;
    const Evaluated evaluated = evaluateWith(compiler, program);
    outcomes += " " + std::to_string(budget) + ":" +
                (evaluated.messages.empty() ? std::string("ok") : std::to_string(evaluated.messages.front().first));
  }
  EXPECT_EQ(outcomes,
            " 1:2 2:2 3:2 4:3 5:3 6:3 7:2 8:2 9:2 10:4 11:4 12:4 13:4 14:4 15:3 16:3 17:3 18:3 19:3 20:4 21:4 22:4"
            " 23:4 24:4 25:3 26:3 27:3 28:3 29:3 30:1 31:1 32:1 33:1 34:1 35:5 36:2 37:2 38:2 39:3 40:3 41:3 42:2"
            " 43:2 44:2 45:4 46:4 47:4 48:4 49:4 50:3 51:3 52:3 53:3 54:3 55:4 56:4 57:4 58:4 59:4 60:3 61:3 62:3"
            " 63:3 64:3 65:1 66:1 67:1 68:1 69:1 70:ok 71:ok");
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
