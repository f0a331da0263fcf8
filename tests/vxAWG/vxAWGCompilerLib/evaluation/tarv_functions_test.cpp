// User functions through the compiler: definitions, inlined calls with their parameter bindings and return
// labels, return statements, the built-in route and the bounds on inlining.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/front_end_lowering_facade.h"
#include "vxAWG/vxAWGCompilerLib/tarv_eval_support.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira::testing {
namespace {

TEST(TarvFunctions, CallsInlineAFreshCopyOfTheBody) {
  TestCompiler compiler;
  // The definition's check pass draws R1 (a) and R2 (b); each call draws its own registers and label.
  const std::string set = "void set(var a) {\n  var b = a;\n}\n";
  expectRows(compiler, {
      {set + "set(5);\nset(7);",
       {"addi R3, R0, 5", "addi R4, R3, 0", "setvar R4", "ret0:", "addi R5, R0, 7", "addi R6, R5, 0",
        "setvar R6", "ret1:"},
       {"void 0 R0", "void 0 R0"},
       {}},
      {set + "var x = 2;\nset(x);", {"addi R3, R0, 2", "setvar R3", "addi R4, R3, 0", "addi R5, R4, 0", "setvar R5",
                                    "ret0:"},
       {"void 0 R0"}, {}},
      {"const twice(const c) {\n  return c;\n}\nconst d = twice(4);", {}, {"const 4"}, {}},
      // x is declared (R1) before the call draws the return register (R2); a return branches to the label.
      {"var one() {\n  return 1;\n}\nvar x = one();",
       {"addi R2, R0, 1", "jmp ret0", "ret0:", "addi R1, R2, 0", "setvar R1"}, {}, {}},
      // A function defined at program level is seen from another one's inlined body.
      {"const k() {\n  return 3;\n}\nconst outer() {\n  return k();\n}\ncvar v = outer();", {}, {"cvar 3"}, {}},
  });
}

TEST(TarvFunctions, ChoosesOverloadsAndRefusesBadCalls) {
  TestCompiler compiler;
  expectRows(compiler, {
      {"void f(var a) {\n  var b = a;\n}\nvoid f(string s) {\n  string t = s;\n}\nwave w;\nf(w);", {},
       {"wave __w_7_0"},
       {{8, "function 'f(wave)' not found, possible alternatives are"}, {8, "\tf(var)"}, {8, "\tf(string)"}}},
      {"void g() {\n  var b;\n}\ng(1);", {}, {}, {{4, "function 'g' expects 0 argument(s), 1 argument(s) given"}}},
      {"void h(cvar c) {\n  cvar d = c;\n}\nvar x = 1;\nh(x);", {"addi R1, R0, 1", "setvar R1"}, {},
       {{5, "invalid argument type var in function 'h'; expects argument 'c' to be const"}}},
      // A definition's own messages stand at its last line, where the parser finished it.
      {"var r(const a) {\n  return a;\n}\nvar r(var b) {\n  return b;\n}", {}, {},
       {{6, "tried to define 'r' but it is already defined"}}},
      {"void add() {\n  var a;\n}", {}, {}, {{3, "function 'add' is a predefined function and cannot be overwritten"}}},
      {"var n() {\n  var a;\n}", {}, {}, {{3, "function 'n' reaches end without returning a var"}}},
      {"const c() {\n  return 'a';\n}", {}, {},
       {{2, "expected a return value of type const, string given"}, {3, "function 'c' reaches end without returning a const"}}},
      {"void e() {\n  return 1;\n}", {}, {}, {{2, "expected no return value but value of type const given"}}},
      {"const e() {\n  return;\n}", {}, {},
       {{2, "expected a return value of type const but no value given"}, {3, "function 'e' reaches end without returning a const"}}},
      // Calls of main and of a function defined without a body have nothing to inline.
      {"void empty()\n{\n}\nempty();", {}, {},
       {{3, "function 'void empty' is empty"}, {4, "function 'empty' has no body that a call could inline"}}},
      {"void main() {\n  var a = 1;\n}\nmain();", {"addi R1, R0, 1", "setvar R1"}, {},
       {{4, "function 'main' has no body that a call could inline"}}},
      {"return 1;", {}, {}, {{1, "return statement not in a function"}}},
  });
}

// An argument that fails to give its value (an unknown name) is the call's one message: the call is not made,
// so that neither a built-in nor a user function refuses it again for an argument missing or of no type.
// A call that the program gives too few arguments is refused as before.
TEST(TarvFunctions, AnArgumentThatFailsIsReportedAloneNotAsAMissingOne) {
  const std::string unknown = "tried to access unknown variable 'nope'";
  struct Row {
    std::string program;
    std::vector<LineMessage> messages;
  };
  for (const Row& row : {
           Row{"playWave(nope);", {{1, unknown}}},
           Row{"wave w = zeros(32);\nplayWave(w, nope);", {{2, unknown}}},
           Row{"wave w = zeros(32);\nplayWave(add(w, nope));", {{2, unknown}}},
           Row{"setUserReg(nope, 1);", {{1, unknown}}},
           Row{"void f(wave x) {\n  playWave(x);\n}\nf(nope);", {{4, unknown}}},
           Row{"cvar i;\nfor (i = 0; i < 3; i++) {\n  playWave(nope);\n}", {{3, unknown}}},
           Row{"playWave();", {{1, "function 'playWave' expects at least 1 argument(s), 0 arguments given"}}},
       }) {
    SCOPED_TRACE(row.program);
    EXPECT_EQ(evaluateProgram(row.program).messages, row.messages);
  }
}

TEST(TarvFunctions, StatementsAfterAReturnAreNotEvaluated) {
  const Evaluated evaluated =
      evaluateProgram("var f() {\n  return 1;\n  var unreached = 2;\n}\nvar x = f();");
  EXPECT_EQ(evaluated.listing, (std::vector<std::string>{"addi R2, R0, 1", "jmp ret0", "ret0:", "addi R1, R2, 0",
                                                         "setvar R1"}));
  EXPECT_EQ(evaluated.messages, (std::vector<LineMessage>{{3, "this command will never be reached"}}));
}

TEST(TarvFunctions, MainEmitsItsCodeWhereItIsDefined) {
  const Evaluated evaluated = evaluateProgram("var x = 1;\nvoid main() {\n  var y = 2;\n}\nvar z = 3;");
  EXPECT_EQ(evaluated.listing, (std::vector<std::string>{"addi R1, R0, 1", "setvar R1", "addi R2, R0, 2",
                                                         "setvar R2", "addi R3, R0, 3", "setvar R3"}));
  EXPECT_TRUE(evaluated.messages.empty());
}

TEST(TarvFunctions, BuiltInCallsMakeWaveforms) {
  // Each declared wave takes a name of the table first ("__a_1_0": base, line, counter), then the call makes its
  // waveform.
  const Evaluated sum = evaluateProgram("wave a = rect(4, 0.5);\nwave b = add(a, a);\ncvar s = b[3];");
  EXPECT_EQ(sum.values, (std::vector<std::string>{"wave __rect_1_1", "wave __add_2_3", "cvar 1"}));
  EXPECT_TRUE(sum.messages.empty());
  const Evaluated limited = evaluateProgram("wave a = rect(4, 0.5);\nwave b = add(a, a, a);\ncvar s = b[3];");
  // Samples beyond 1.0 are kept; they are limited when they are packed.
  EXPECT_EQ(limited.values, (std::vector<std::string>{"wave __rect_1_1", "wave __add_2_3", "cvar 1.5"}));
  EXPECT_EQ(limited.messages, (std::vector<LineMessage>{
                                  {2, "add has a higher amplitude than 1.0, waveform amplitude will be "
                                      "limited to 1.0"}}));

  TestCompiler compiler;
  expectRows(compiler, {
      {"foo(1);", {}, {}, {{1, "calling unknown function 'foo'"}}},
      {"wave a = rect(2, 1);\nwave m = multiply(a, 2);", {}, {"wave __rect_1_1"},
       {{2, "function 'multiply' expects just waveforms (string or wave) as arguments"}}},
      {"wave r = rect(1, 1, 1);", {}, {}, {{1, "function 'rect' expects 2 argument(s), 3 argument(s) given"}}},
      {"wave r = rect(100000000, 1);", {}, {}, {{1, "argument 1 (length) of rect out of range, positive overflow"}}},
  });
  const auto rect = compiler.wavetable().getWaveformByName("__rect_1_1");
  ASSERT_NE(rect, nullptr);
  EXPECT_EQ(rect->functionArgs, "rect(2, 1)");
  EXPECT_EQ(rect->type, Waveform::File::Type::gen);
  // The same call again hands out the same waveform.
  const Evaluated again = evaluateWith(compiler, "wave a = rect(2, 1);\nwave b = rect(2, 1);");
  EXPECT_EQ(again.values, (std::vector<std::string>{"wave __rect_1_1", "wave __rect_1_1"}));
  EXPECT_EQ(rect->usageCount, 3);
}

TEST(TarvFunctions, ValueErrorsAreReportedAtTheOutermostCallThatSuppliedTheValue) {
  const Evaluated evaluated = evaluateProgram(
      "void inner(const c) {\n  sine(c, 0, 1);\n}\nvoid outer(const k) {\n  inner(k);\n}\nconst z = -3;\n"
      "outer(z);");
  // The check passes of the two definitions see a parameter, whose value a generator does not have yet,
  // and report nothing; the call reports at the line of the outermost call that supplied the value.
  EXPECT_EQ(evaluated.messages,
            (std::vector<LineMessage>{{8, "argument 1 (length) of sine must be positive"}}));
  // A refusal of the call itself, not of one value, stays at the call.
  const Evaluated plain =
      evaluateProgram("void inner(const c) {\n  multiply(c, c);\n}\nconst z = 3;\ninner(z);");
  EXPECT_EQ(plain.messages,
            (std::vector<LineMessage>{
                {2, "function 'multiply' expects just waveforms (string or wave) as arguments"}}));
}

// A function's check pass gives its parameters no value: what a call it makes gives back from such a
// parameter (a waveform, a number) has no value either, and every use of it waits for the call that binds
// the parameter, as a use of the parameter itself does. So a function that hands its parameter on to another
// compiles, silently, to the program written out; before, the check pass took the callee's value for a
// waveform without a name ("tried to 'scale' the unknown waveform ''") or for a number 0 (a pulse of length
// 0 whose position lies beyond it).
TEST(TarvFunctions, AFunctionThatHandsItsParameterOnCompilesAsTheProgramWrittenOut) {
  const std::string functions =
      "wave inner(const n) {\n  return gauss(64 * n, 32 * n, 8);\n}\n"
      "const twice(const n) {\n  return 2 * n;\n}\n"
      "wave half(wave w) {\n  return w * 0.5;\n}\n";
  struct Row {
    std::string definition;
    std::string call;
    std::string writtenOut;
  };
  const Row rows[] = {
      {"wave outer(const k) {\n  wave v = inner(k);\n  return v * 0.5;\n}\n", "playWave(outer(3));",
       "playWave(gauss(192, 96, 8) * 0.5);"},
      {"wave outer(const k) {\n  return inner(k + 1) * 0.5;\n}\n", "playWave(outer(2));",
       "playWave(gauss(192, 96, 8) * 0.5);"},
      {"wave outer(const k) {\n  return half(inner(k));\n}\n", "playWave(outer(3));",
       "playWave(gauss(192, 96, 8) * 0.5);"},
      {"void outer(const k) {\n  playWave(inner(k));\n}\n", "outer(3);", "playWave(gauss(192, 96, 8));"},
      {"wave outer(const k) {\n  const length = 32 * twice(k);\n  return gauss(length, 16, 8);\n}\n",
       "playWave(outer(3));", "playWave(gauss(192, 16, 8));"},
      {"wave outer(const k) {\n  return join(inner(k), inner(k + 1));\n}\n", "playWave(outer(1));",
       "playWave(join(gauss(64, 32, 8), gauss(128, 64, 8)));"},
      // A wave parameter handed on.
      {"wave outer(wave w) {\n  return half(w) * 0.5;\n}\n", "playWave(outer(gauss(192, 96, 8)));",
       "playWave(gauss(192, 96, 8) * 0.5 * 0.5);"},
      // What a branch or a case returns, which the check pass chooses by the parameter's value.
      {"wave pick(const k) {\n  if (k < 100) {\n    return inner(k);\n  }\n  return inner(1);\n}\n"
       "wave outer(const k) {\n  return pick(k) * 0.5;\n}\n",
       "playWave(outer(3));", "playWave(gauss(192, 96, 8) * 0.5);"},
      {"wave pick(const k) {\n  switch (k) {\n    case 0:\n      return inner(k + 3);\n    default:\n"
       "      return inner(k);\n  }\n}\n"
       "wave outer(const k) {\n  return pick(k) * 0.5;\n}\n",
       "playWave(outer(3));", "playWave(gauss(192, 96, 8) * 0.5);"},
      // The forms that compiled before.
      {"wave outer(const k) {\n  wave v = inner(k);\n  return v;\n}\n", "playWave(outer(3));",
       "playWave(gauss(192, 96, 8));"},
      {"wave outer(const k) {\n  wave v = inner(3);\n  return v * 0.5;\n}\n", "playWave(outer(3));",
       "playWave(gauss(192, 96, 8) * 0.5);"},
  };
  // The code and the played waveforms' samples.
  const auto compiled = [](const std::string& program) {
    TestCompiler compiler;
    std::pair<std::vector<std::string>, std::vector<std::vector<double>>> result;
    try {
      compiler->compile(program);
    } catch (const CompilerException&) {
    }
    EXPECT_EQ(compiler.messages(), std::vector<LineMessage>{});
    for (const Assembler& command : compiler->getAssemblerCommands())
      result.first.push_back(command.str(true));
    if (const auto& table = compiler->getWavetableIR()) {
      for (const auto& used : table->usedWaveforms())
        result.second.emplace_back(used->signal.samples.begin(), used->signal.samples.end());
    }
    return result;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.definition + row.call);
    const auto [code, played] = compiled(functions + row.definition + row.call);
    const auto [expectedCode, expectedPlayed] = compiled(row.writtenOut);
    EXPECT_EQ(code, expectedCode);
    EXPECT_EQ(played, expectedPlayed);
    EXPECT_EQ(played.size(), 1u);
  }
}

TEST(TarvFunctions, InliningEndsAtItsBounds) {
  // A recursion that nothing ends.
  const Evaluated endless = evaluateProgram("void f() {\n  f();\n}");
  ASSERT_TRUE(endless.failed);
  EXPECT_EQ(endless.messages,
            (std::vector<LineMessage>{
                {2, "function 'f' inlined more than 256 calls deep; is its recursion never ended?"}}));

}

}  // namespace
}  // namespace oxmira::testing
