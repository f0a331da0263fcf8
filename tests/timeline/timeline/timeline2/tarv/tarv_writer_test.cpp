// The writer of generated programs: lines, frames and their layout, counters, and frames of the wrong kind.

#include <gtest/gtest.h>

#include <functional>

#include "support/exception_message.h"
#include "tarv_test_support.h"
#include "timeline/timeline/timeline2/tarv/expressions/statements.h"

namespace oxmira::timelinelib::tarv {
namespace {

using oxmira::testing::messageOf;
using testing::program;
using Op = BinaryExpression::Operation;

// The text of this expression carries its own semicolon, as in "playZero(32);", so the tests
// compare it with whole program lines.
PlayZero playZero(uint64_t samples) {
  return PlayZero().setNumberSamples(Samples(samples));
}

// Both operands are plain text, so a name, a constant or a number goes in unchanged: ("d",
// subtractAssign, "LOOP_PZ") stands in the program as "d -= LOOP_PZ;".
BinaryExpression binary(const std::string& lhs, Op operation, const std::string& rhs) {
  return BinaryExpression().setLhs(lhs).setOperation(operation).setRhs(rhs);
}

// The text is the definitions, a newline, the main program and a newline, so two empty parts leave
// "\n\n". The variable and waveform counters run apart: after two variable indices the first
// waveform index is still 0, and taking it does not disturb the next variable index, 2.
TEST(TarvWriterTest, AFreshWriterWritesTwoNewlines) {
  TarvWriter writer;
  EXPECT_EQ(writer.code(), "\n\n");
  EXPECT_FALSE(writer.hasOpenFrame());
  EXPECT_EQ(writer.nextVariableIndex(), 0u);
  EXPECT_EQ(writer.nextVariableIndex(), 1u);
  EXPECT_EQ(writer.nextWaveformIndex(), 0u);
  EXPECT_EQ(writer.nextVariableIndex(), 2u);
}

// Lines added to a loop do not all land where they are added. Initializers and preambles go ahead
// of the "repeat", increments to the end of the body, and a closed inner loop becomes part of the
// outer body together with its own leading lines.
TEST(TarvWriterTest, NestedLoopsStandWholeInTheirOuterBody) {
  TarvWriter writer;
  writer.addInstruction(WaitOnGrid());
  writer.beginRepeatLoop(3u);
  // Although added after the loop was opened, "i0 = 0;" is expected before "repeat(3)", since
  // inside the braces it would reset the counter on every pass.
  writer.addLoopInitializer("i0", 0);
  writer.addInstruction(playZero(32));
  writer.beginRepeatLoop(std::string_view("n"));
  // The inner loop's preamble and initializer stand before "repeat(n)" but within the braces of
  // "repeat(3)", so they run again on each pass of the outer loop.
  writer.addLoopPreamble(IntegerDefinition().setVariable("x").setValue(1));
  writer.addLoopInitializer("d0", 7);
  writer.addInstruction(playZero(64));
  writer.addLoopIncrement("i1");
  EXPECT_TRUE(writer.hasOpenFrame());
  writer.endLoop();
  // This increment is added before playZero(96) and still comes out after it: the writer holds
  // increments back until the loop is closed.
  writer.addLoopIncrement("i0");
  writer.addInstruction(playZero(96));
  writer.endLoop();
  EXPECT_EQ(writer.code(), program({}, {"waitOnGrid();", "i0 = 0;", "repeat(3)", "{", "playZero(32);",
                                        "var x = 1;", "d0 = 7;", "repeat(n)", "{", "playZero(64);", "++i1;", "}",
                                        "playZero(96);", "++i0;", "}"}));
}

TEST(TarvWriterTest, ConditionsLoseOneTrailingSemicolon) {
  // A stand-alone expression whose code is exactly the given text, which lets the test pass
  // conditions with no semicolon or with two.
  struct Condition final : CloneableExpression<Condition> {
    std::string text;
    explicit Condition(std::string t) : text(std::move(t)) {}
    std::string code() const override { return text; }
  };
  TarvWriter writer;
  // A binary expression has the same form as a condition and as an instruction. Inside the
  // parentheses its semicolon has to go, while "d -= LOOP_PZ;" in the body keeps it.
  writer.beginWhileLoop(binary("d", Op::greater, "MAX_PZ"));
  writer.addInstruction(binary("d", Op::subtractAssign, "LOOP_PZ"));
  writer.endLoop();
  writer.beginIf(Condition("x"));
  writer.endIf();
  // Only one semicolon is removed, so "y;;" becomes "y;" and not "y".
  writer.beginWhileLoop(Condition("y;;"));
  writer.endLoop();
  EXPECT_EQ(writer.code(), program({}, {"while(d > MAX_PZ)", "{", "d -= LOOP_PZ;", "}", "if(x)", "{", "}",
                                        "while(y;)", "{", "}"}));
}

TEST(TarvWriterTest, ConditionalsKeepTheLastElseBranch) {
  TarvWriter writer;
  writer.beginIf(binary("i0", Op::equal, "0"));
  writer.addInstruction(SetWaveGainExpression().setGain(0.5));
  writer.beginElse();
  writer.addInstruction(playZero(1));
  // A second else on the same conditional starts the branch afresh: the playZero(1) of the first
  // one is missing from the expected text, and a single "else" is written.
  writer.beginElse();
  writer.addInstruction(IncrementWaveGainExpression().setStepSize(0.1));
  writer.endIf();
  // Both branches are empty here, yet the "else" and its braces are written because beginElse was
  // called. A conditional without that call, such as "if(x)" in the test above, gets no else part.
  writer.beginIf(binary("a", Op::notEqual, "b"));
  writer.beginElse();
  writer.endIf();
  EXPECT_EQ(writer.code(), program({}, {"if(i0 == 0)", "{", "setWaveGain(0.5);", "}", "else", "{",
                                        "incrementWaveGain(0.1);", "}", "if(a != b)", "{", "}", "else", "{", "}"}));
}

TEST(TarvWriterTest, ProceduresStandAmongTheDefinitions) {
  TarvWriter writer;
  writer.addDefinition(IntegerDefinition().setVariable("delay0").setValue(5));
  writer.beginProcedure("variable_delay0");
  // A definition made while a procedure is open goes straight to the program's definitions, not
  // into the procedure's body. It comes before the procedure's text, which joins the definitions
  // only when endProcedure closes it.
  writer.addDefinition(IntegerDefinition().setVariable("k").setValue(0));
  writer.addInstruction(playZero(32));
  writer.endProcedure();
  writer.addInstruction(ProcedureCall().setName("variable_delay0"));
  // The definitions keep the order in which they were completed, so this one follows the closed
  // procedure even though an instruction of the main program was added in between.
  writer.addDefinition(IntegerDefinition().setVariable("last").setValue(1));
  EXPECT_EQ(writer.code(), program({"var delay0 = 5;", "var k = 0;", "void variable_delay0()", "{",
                                    "playZero(32);", "}", "var last = 1;"},
                                   {"variable_delay0();"}));
}

// Each row opens a frame, makes one call that does not fit it, and closes the frame properly. The
// instructions before and after the refused call must both be in the final text, which shows that
// the refusal neither closed the frame nor left a line of its own.
TEST(TarvWriterTest, FramesOfTheWrongKindAreRefusedAndKept) {
  using Call = std::function<void(TarvWriter&)>;
  // Used for rows with no open frame, as both the opening and the closing step; the two
  // instructions then land directly in the main program.
  const Call none = [](TarvWriter&) {};
  const Call procedure = [](TarvWriter& w) { w.beginProcedure("p"); };
  const Call loop = [](TarvWriter& w) { w.beginRepeatLoop(2u); };
  const Call conditional = [](TarvWriter& w) { w.beginIf(binary("a", Op::less, "b")); };
  const std::vector<std::string> inLoop = {"repeat(2)", "{", "playZero(32);", "playZero(64);", "}"};
  const std::vector<std::string> inConditional = {"if(a < b)", "{", "playZero(32);", "playZero(64);", "}"};
  const std::string atTop = program({}, {"playZero(32);", "playZero(64);"});
  // A closed procedure belongs to the definitions, so here the main program stays empty.
  const std::string inProcedure =
      program({"void p()", "{", "playZero(32);", "playZero(64);", "}"}, {});
  const struct {
    std::string name;
    Call open;
    Call call;
    Call close;
    std::string message;
    std::string text;
  } rows[] = {
      {"endLoop in a procedure", procedure, [](auto& w) { w.endLoop(); }, [](auto& w) { w.endProcedure(); },
       "The innermost frame of the Tarv program is not a loop (a procedure).", inProcedure},
      {"endProcedure in a loop", loop, [](auto& w) { w.endProcedure(); }, [](auto& w) { w.endLoop(); },
       "The innermost frame of the Tarv program is not a procedure (a loop).", program({}, inLoop)},
      {"endIf in a loop", loop, [](auto& w) { w.endIf(); }, [](auto& w) { w.endLoop(); },
       "The innermost frame of the Tarv program is not a conditional (a loop).", program({}, inLoop)},
      {"beginElse in a loop", loop, [](auto& w) { w.beginElse(); }, [](auto& w) { w.endLoop(); },
       "The innermost frame of the Tarv program is not a conditional (a loop).", program({}, inLoop)},
      {"initializer in a conditional", conditional, [](auto& w) { w.addLoopInitializer("i", 0); },
       [](auto& w) { w.endIf(); }, "The innermost frame of the Tarv program is not a loop (a conditional).",
       program({}, inConditional)},
      {"increment in a procedure", procedure, [](auto& w) { w.addLoopIncrement("i"); },
       [](auto& w) { w.endProcedure(); }, "The innermost frame of the Tarv program is not a loop (a procedure).",
       inProcedure},
      {"peekLoop in a conditional", conditional, [](auto& w) { (void)w.peekLoop(); }, [](auto& w) { w.endIf(); },
       "The innermost frame of the Tarv program is not a loop (a conditional).", program({}, inConditional)},
      {"preamble at the top", none, [](auto& w) { w.addLoopPreamble(playZero(1)); }, none,
       "The innermost frame of the Tarv program is not a loop (no frame is open).", atTop},
      {"endLoop at the top", none, [](auto& w) { w.endLoop(); }, none,
       "The innermost frame of the Tarv program is not a loop (no frame is open).", atTop},
      {"endIf at the top", none, [](auto& w) { w.endIf(); }, none,
       "The innermost frame of the Tarv program is not a conditional (no frame is open).", atTop},
      {"endProcedure at the top", none, [](auto& w) { w.endProcedure(); }, none,
       "The innermost frame of the Tarv program is not a procedure (no frame is open).", atTop},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TarvWriter writer;
    row.open(writer);
    writer.addInstruction(playZero(32));
    EXPECT_EQ(messageOf<VXIOException>([&] { row.call(writer); }), row.message);
    // The frame is still open and takes the rest of its lines.
    writer.addInstruction(playZero(64));
    row.close(writer);
    // Closing with the matching call would itself throw if the refused call had already removed
    // the frame; this line checks that nothing else was left open.
    EXPECT_FALSE(writer.hasOpenFrame());
    EXPECT_EQ(writer.code(), row.text);
  }
}

}  // namespace
}  // namespace oxmira::timelinelib::tarv
