// Evaluation of the simple nodes through the compiler: declarations and uses of variables, literals,
// statement lists and indexed wave access, with the values, text, play graph and messages they give.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"

namespace oxmira::testing {
namespace {

TEST(TarvEvaluation, DeclaresAndReadsVariables) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"var x;", {}, {"var R1"}, {}},
      {"var x;\nvar x;", {}, {"var R1"}, {{2, "tried to define 'x' but it is already defined"}}},
      {"const c;\nstring s;\ncvar k;", {}, {"const", "string", "cvar"}, {}},
      // One message per line, and evaluation goes on after it.
      {"y; y;\ny;\nvar z;", {}, {"var R1"},
       {{1, "tried to access unknown variable 'y'"}, {2, "tried to access unknown variable 'y'"}}},
      {"void v;", {}, {}, {{1, "can't assign the type-less variable 'v'"}}},
      {"var x;\nx;", {}, {"var R1"}, {{2, "tried to access uninitialized variable 'x'"}}},
      {"const c = 5;\nconst c = 6;\nc;", {}, {"const 5", "const 5"},
       {{2, "tried to define 'c' but it is already defined"}}},
  });
}

TEST(TarvEvaluation, LiteralsKeepTheirValueAndShortText) {
  const Evaluated evaluated = evaluateProgram("0.1;\n123456;\n\"abc\";\n\"\";\n2;");
  EXPECT_EQ(evaluated.values,
            (std::vector<std::string>{"const 0.1", "const 123456", "string abc", "string ", "const 2"}));
  EXPECT_EQ(evaluated.text, "0.1, 1.2346e+05, abc, , 2");
  EXPECT_EQ(evaluated.messages, std::vector<LineMessage>{});
}

// An empty statement is an absent entry of its list: the list ends there, with a message at the line of
// the statement evaluated last.
TEST(TarvEvaluation, EmptyStatementEndsItsList) {
  const Evaluated evaluated = evaluateProgram("var x;\n;\nvar y;");
  EXPECT_EQ(evaluated.values, std::vector<std::string>{"var R1"});
  EXPECT_EQ(evaluated.messages, (std::vector<LineMessage>{{1, "broken or empty statement list detected"}}));
}

TEST(TarvEvaluation, WaveDeclarationBindsANewEmptyWaveform) {
  TestCompiler compiler;
  const Evaluated evaluated = evaluateWith(compiler, "wave w;\nwave v;");
  EXPECT_EQ(evaluated.values, (std::vector<std::string>{"wave __w_1_0", "wave __v_2_1"}));
  EXPECT_TRUE(compiler.wavetable().waveformExists("__w_1_0"));
}

TEST(TarvEvaluation, StatementListChainsThePlayGraph) {
  const Evaluated evaluated = evaluateProgram("var x = 1;\nvar y;\ny = x;\nx = 3;");
  EXPECT_EQ(evaluated.graph, "setvar R1 -> setvar R2 -> setvar R1");
  EXPECT_EQ(evaluated.text, "x = 1, y, y = x, x = 3");
}

// A block within a block continues the instruction list of the block around it: what the statements before,
// within and after it give keeps their order, as if the braces were not there, at any depth and position.
TEST(TarvEvaluation, NestedBlocksGiveWhatTheirStatementsGiveInOrder) {
  const std::string flat = "var x = 1;\nx = x + 2;\nx = x + 3;\nx = x + 4;\nx = x + 5;";
  for (const std::string& nested : {
           std::string("var x = 1;\n{\n  x = x + 2;\n  {\n    x = x + 3;\n  }\n  x = x + 4;\n}\nx = x + 5;"),
           std::string("{\n  {\n    var x = 1;\n  }\n  x = x + 2;\n}\n{\n  x = x + 3;\n  {\n    {\n      x = x + "
                       "4;\n    }\n  }\n}\nx = x + 5;"),
       }) {
    SCOPED_TRACE(nested);
    const Evaluated expected = evaluateProgram(flat);
    const Evaluated evaluated = evaluateProgram(nested);
    ASSERT_FALSE(expected.listing.empty());
    EXPECT_EQ(evaluated.listing, expected.listing);
    EXPECT_EQ(evaluated.values, expected.values);
    EXPECT_EQ(evaluated.graph, expected.graph);
    EXPECT_EQ(evaluated.messages, expected.messages);
  }
}

// A compilation that leaves the program's text and values out lowers it as one that gathers them.
TEST(TarvEvaluation, LoweringWithoutTheProgramsTextGivesTheSameInstructionsGraphAndMessages) {
  for (const std::string program : {
           "var x = 1;\nvar y;\ny = x;\nx = 3;\nwait(4);",
           "var x = 1;\n{\n  var y = x + 1;\n  {\n    wait(y);\n  }\n}\nx = 2;",
           "cvar k = 2;\nfor (cvar i = 0; i < 3; i++) {\n  k = k + i;\n}\nif (k > 3) {\n  wait(k);\n}",
           "var f(var a) {\n  return a + 1;\n}\nvar b = f(2);\nwait(b);",
           "void main() {\n  var a = 1;\n  wait(a);\n}\nmain();",
           "var x;\ny = 2;\nx = 1;",
           // Statements that leave their own text out when nobody reads it, a call that makes a waveform
           // (which keeps the call's text) among them.
           "cvar k = 1;\nk++;\n--k;\nwave w = gauss(16, 8, 4) + rect(16, 0.5);\nplayWave(w);\nif (k > 1) {\n"
           "  wait(k);\n} else {\n  wait(1);\n}\nif (k < 3)\n  wait(2);\nfor (cvar i = 0; i < 2; i++) {\n"
           "  k = k + i;\n}\nvar r = 0;\nfor (r = 0; r < 2; r++) {\n  wait(r);\n}",
           // An increment that names its variable in a message, and waveforms made within expressions.
           "const c = 1;\nc++;\nvar v = 2;\nv--;\nwave w = gauss(16, 8, 4) * 0.5;\nplayWave(w + rect(16, 0.25));\n"
           "cvar s = 2 * (3 + 4) - -1;\nwait(s);",
           // Blocks within blocks of the program, which gather nothing either.
           "var g(var a) {\n  return a * 2;\n}\n{\n  var c = g(3);\n  {\n    wait(c);\n  }\n}",
           "cvar n = 1;\n{\n  for (cvar i = 0; i < 2; i++) {\n    n = n + i;\n  }\n  {\n    if (n > 1) {\n"
           "      wait(n);\n    }\n  }\n}",
       }) {
    SCOPED_TRACE(program);
    TestCompiler gathering;
    TestCompiler leaving;
    const Evaluated kept = evaluateWith(gathering, program);
    const Evaluated left = evaluateWith(leaving, program, false);
    EXPECT_FALSE(kept.text.empty());
    EXPECT_EQ(left.listing, kept.listing);
    EXPECT_EQ(left.graph, kept.graph);
    EXPECT_EQ(left.messages, kept.messages);
    EXPECT_EQ(left.failed, kept.failed);
    EXPECT_EQ(left.text, "");
    EXPECT_TRUE(left.values.empty());
  }
}

TEST(TarvEvaluation, IndexedWaveAccessReadsOneSample) {
  TestCompiler compiler;
  addRamp(compiler.wavetable());
  const std::string bind = "wave w = \"__ramp_0_0\";\n";
  expectRows(compiler, {
      {bind + "cvar a = w[3];\nw[1.9];", {}, {"wave __ramp_0_0", "cvar 0.75", "cvar 0.25"}, {}},
      {bind + "w[4];", {}, {"wave __ramp_0_0"}, {{2, "the array index is out of the array range"}}},
      {bind + "var x = 1;\nw[x];", {"addi R1, R0, 1", "setvar R1"}, {"wave __ramp_0_0"},
       {{3, "an array index always needs to be a const or cvar value"}}},
      {"const c = 1;\nc[0];", {}, {"const 1"}, {{2, "arrays are just supported with type wave"}}},
  });
}

TEST(TarvEvaluation, TwoThreadsCompileAtOnce) {
  const std::string program = "var x = 1;\nvar y = 600000;\ny = x;\ncvar k = 2;\nconst c = k;";
  const Evaluated expected = evaluateProgram(program);
  ASSERT_EQ(expected.listing.size(), 7u);
  std::vector<Evaluated> seen(2);
  std::vector<std::thread> threads;
  for (auto& result : seen) {
    threads.emplace_back([&result, &program] {
      TestCompiler compiler;
      for (int i = 0; i < 20; ++i) result = evaluateWith(compiler, program);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& result : seen) {
    EXPECT_EQ(result.listing, expected.listing);
    EXPECT_EQ(result.values, expected.values);
  }
}


// Short expressions (conditions, a call's arguments, an unrolled body, a branch of a compile-time choice)
// are evaluated in the scope around them rather than in a sub-scope of their own, with what a sub-scope
// gives: a loop's or branch's mark on a write within, a trial branch whose writes store nothing, a
// declaration that lives for one iteration only, registers drawn in the order of evaluation.
TEST(TarvEvaluation, ExpressionsWithoutAScopeOfTheirOwnKeepTheScopesRules) {
  const std::string fixed = "can't modify a cvar variable depending on a var or inside of a repeat loop";
  TestCompiler compiler;
  expectRows(compiler, {
      {"cvar c = 0;\nfor (cvar i = 0; i < 4; i++) {\n  c = c + i;\n}\nconst r = c;", {}, {"cvar 0", "const 6"},
       {}},
      {"for (cvar i = 0; i < 2; i++) {\n  cvar d = i;\n}\nconst e = d;", {}, {},
       {{4, "tried to access unknown variable 'd'"}}},
      {"cvar c = 0;\nif (1) {\n  c = 1;\n} else {\n  c = 2;\n}\nconst r = c;", {},
       {"cvar 0", "const 1", "const 1"}, {}},
      {"cvar c = 0;\nif (0) {\n  c = 1;\n} else {\n  c = 2;\n}\nconst r = c;", {},
       {"cvar 0", "const 2", "const 2"}, {}},
      {"if (0) {\n  wait(4);\n} else {\n  wait(8);\n}", {"addi R2, R0, 8", "st R2, @105"}, {"const"}, {}},
      {"var x = getUserReg(1);\ncvar k = 0;\nwhile (x) {\n  if (1) {\n    k = 1;\n  }\n}",
       {"ld R2, @1", "addi R1, R2, 0", "setvar R1", "while0:", "brz R1, end2", "loop", "loop1:", "jmp while0",
        "end2:"},
       {"cvar 0"}, {{5, fixed}}},
      {"var x = getUserReg(1);\ncvar k = 0;\nif (x) {\n  wait(k = 3);\n}\nconst r = k;",
       {"ld R2, @1", "addi R1, R2, 0", "setvar R1", "branch", "brz R1, end0", "if1:", "addi R3, R0, 3",
        "st R3, @105", "end0:"},
       {"cvar 0", "const 0"}, {{4, fixed}}},
      {"cvar k = 2;\nif (k = k - 2) {\n  wait(1);\n}\nconst r = k;", {}, {"cvar 2", "const 0"}, {}},
      {"var a = 1;\nsetUserReg(2, a + 1);\nwait(a);",
       {"addi R1, R0, 1", "setvar R1", "addi R2, R1, 1", "st R2, @2", "addi R3, R0, 11", "st R3, @16",
        "addi R3, R0, 2", "st R3, @17", "trap", "st R1, @105"},
       {"void", "void"}, {}},
  });
  // The bodies of run-time loops and branches take the loop's or branch's mark without a scope between.
  expectRows(compiler, {
      {"var x = getUserReg(1);\ncvar k = 0;\nfor (var i = 0; i < x; i = i + 1) {\n  k = 1;\n}",
       {"ld R2, @1", "addi R1, R2, 0", "setvar R1", "addi R3, R0, 0", "setvar R3", "for0:", "addi R4, R1, 0",
        "subr R4, R3", "addi R5, R0, 1", "brgz R4, true1", "addi R5, R0, 0", "true1:", "brz R5, end3", "body2:",
        "loop", "addi R6, R3, 1", "addi R3, R6, 0", "setvar R3", "jmp for0", "end3:"},
       {"cvar 0"}, {{4, fixed}}},
      {"var x = getUserReg(1);\ncvar k = 0;\nif (x) {\n  k = 1;\n} else {\n  k = 2;\n}",
       {"ld R2, @1", "addi R1, R2, 0", "setvar R1", "branch", "brz R1, else1", "if0:", "jmp end2", "else1:",
        "end2:"},
       {"cvar 0"}, {{4, fixed}, {6, fixed}}},
      {"cvar k = 0;\ndo {\n  k = k + 1;\n} while (k < 3);\nconst r = k;", {"do0:", "while1:"},
       {"cvar 0", "const 3"}, {}},
  });
}

}  // namespace
}  // namespace oxmira::testing
