/*
 * Checks how delays, counted and endless loops and oscillator phase resets turn into program text
 * and into the event list. A table of flows goes through one shared check with the text and list
 * they should give, while the tests below it call factories and elements directly for refusals,
 * loop lengths and the warning about an adapted delay. The expected numbers depend on the timing
 * in use: unless a row names its own, they follow from two samples per nanosecond. The warning
 * test also relies on the names held in WarningInfo, which it has to set before it builds a delay.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/exception_message.h"
#include "logging/log_capture.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/elements/delay/delay.h"
#include "timeline/timeline/elements/flow_control/flow_control.h"
#include "timeline/timeline/elements/osc_phase/reset_oscillator_phase.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using namespace testing;

// Takes the seconds as text and pastes them into the JSON unchanged, so a row decides how its
// number is spelled: 5.2428e-4 reaches the parser in just that form and not as a double printed by
// the test.
std::string delay(const std::string& seconds) {
  return R"({"delay": {"duration": )" + seconds + "}}";
}

// A row runs as a test of its own, named after its .name member by the lambda at the end of the
// instantiation. GoogleTest wants these names unique and made of letters, digits and underscores,
// so a new row needs a name that fits.
class DelayLoopTableTest : public ::testing::TestWithParam<ElementCase> {};

// The text and the event list of a row describe the same playback in two ways: repeat(3) around
// 128 and 256 samples is one block in the text but six entries in the list, starting at 0, 128,
// 384, 512, 768 and 896. A change to how lengths are cut has to be carried into both.
TEST_P(DelayLoopTableTest, ProgramEventsAndNodes) {
  expectRoad(GetParam());
}

// The longest single command here is 1048560 samples and the shortest 32. At two samples per
// nanosecond, 1e-3 s is 2000000 samples, so one full command and 951440 more. 5.24288e-4 s is
// 1048576 samples, 16 over a full command; as 16 is too short to play, the full one gives up 16
// and the pair becomes 1048544 and 32. 10 ns would be 20 samples and is raised to 32. Oscillators
// are a bit mask: osc0 and osc1 make 3, oscs makes 255. Their entry has length 0 and shares time 0
// with the playZero before it.
INSTANTIATE_TEST_SUITE_P(
    Table, DelayLoopTableTest,
    ::testing::Values(
        ElementCase{.name = "delay_of_one_command",
                    .flow = singleFrame("[" + delay("5.2428e-4") + "]"),
                    .tarv = "waitOnGrid();\nplayZero(1048560);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 1048560)})},
        ElementCase{.name = "looped_delay_with_remainder",
                    .flow = singleFrame("[" + delay("1e-3") + "]"),
                    .tarv = "waitOnGrid();\nrepeat(1) {playZero(1048560);}\nplayZero(951440);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 1048560), entry(1048560, "playZero", 951440)})},
        ElementCase{.name = "looped_delay_without_remainder",
                    .flow = singleFrame("[" + delay("1.04856e-3") + "]"),
                    .tarv = "waitOnGrid();\nrepeat(2) {playZero(1048560);}\n",
                    .eventList = events({kGrid, entry(0, "playZero", 1048560), entry(1048560, "playZero", 1048560)})},
        // A remainder below the fewest samples of a command borrows from the last full command, so every
        // command keeps to its bounds and the program plays what the event list tells.
        ElementCase{.name = "short_remainder_is_split",
                    .flow = singleFrame("[" + delay("5.24288e-4") + "]"),
                    .tarv = "waitOnGrid();\nplayZero(1048544);\nplayZero(32);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 1048544), entry(1048544, "playZero", 32)})},
        ElementCase{.name = "short_remainder_after_repeats",
                    .flow = singleFrame("[" + delay("1.048568e-3") + "]"),
                    .tarv = "waitOnGrid();\nrepeat(1) {playZero(1048560);}\nplayZero(1048544);\nplayZero(32);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 1048560), entry(1048560, "playZero", 1048544),
                                         entry(2097104, "playZero", 32)})},
        ElementCase{.name = "delay_raised_to_the_minimum",
                    .flow = singleFrame("[" + delay("1e-8") + "]"),
                    .tarv = "waitOnGrid();\nplayZero(32);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 32)})},
        ElementCase{.name = "delay_on_the_blq_grid",
                    .flow = singleFrame("[" + delay("1e-6") + "]"),
                    .tarv = "waitOnGrid();\nplayZero(6048);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 6048)}),
                    .timing = &blqTiming()},
        ElementCase{.name = "repeat",
                    .flow = R"([{"repeat": {"name": "r", "iterations": 3, "elements": [)" + delay("6.4e-8") + ", " +
                            delay("1.28e-7") + "]}}]",
                    .tarv = "waitOnGrid();\nrepeat(3)\n{\nplayZero(128);\nplayZero(256);\n}\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128), entry(128, "playZero", 256),
                                         entry(384, "playZero", 128), entry(512, "playZero", 256),
                                         entry(768, "playZero", 128), entry(896, "playZero", 256)})},
        ElementCase{.name = "endless_repeat_is_told_as_one_pass",
                    .flow = R"([{"repeat": {"name": "r", "endless": true, "elements": [)" + delay("6.4e-8") + ", " +
                            delay("1.28e-7") + "]}}]",
                    .tarv = "waitOnGrid();\nwhile(true)\n{\nplayZero(128);\nplayZero(256);\n}\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128), entry(128, "playZero", 256)})},
        ElementCase{.name = "endless_false_is_counted",
                    .flow = R"([{"repeat": {"name": "r", "endless": false, "iterations": 1, "elements": [)" +
                            delay("6.4e-8") + "]}}]",
                    .tarv = "waitOnGrid();\nrepeat(1)\n{\nplayZero(128);\n}\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128)})},
        ElementCase{.name = "loop_in_a_loop",
                    .flow = R"([{"sweep": {"name": "o", "iterations": 2, "flow": [{"repeat": {"name": "i",
                                "iterations": 2, "elements": [)" +
                            delay("6.4e-8") + "]}}]}}]",
                    .tarv = "waitOnGrid();\nrepeat(2)\n{\nrepeat(2)\n{\nplayZero(128);\n}\n}\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128), entry(128, "playZero", 128),
                                         entry(256, "playZero", 128), entry(384, "playZero", 128)})},
        // The loop is accepted; telling its passes one by one reaches the event list's bound.
        ElementCase{.name = "most_iterations",
                    .flow = R"([{"repeat": {"name": "r", "iterations": 2147483647, "elements": [)" +
                            delay("6.4e-8") + "]}}]",
                    .tarv = "waitOnGrid();\nrepeat(2147483647)\n{\nplayZero(128);\n}\n",
                    .eventList = "error: The event list of the timeline has more than 1000000 entries."},
        // Counted before it is built: a day's delay told in its longest commands, pass after pass.
        ElementCase{.name = "many_passes_of_a_long_delay",
                    .flow = R"([{"repeat": {"name": "r", "iterations": 1073741823, "elements": [)" +
                            delay("86400") + "]}}]",
                    .tarv = "waitOnGrid();\nrepeat(1073741823)\n{\nrepeat(164797436) {playZero(1048560);}\n"
                            "playZero(507840);\n}\n",
                    .eventList = "error: The event list of the timeline has more than 1000000 entries."},
        ElementCase{.name = "reset_oscillator_phase",
                    .flow = singleFrame(R"([{"resetOscPhase": {"oscillators": ["osc0", "osc1"]}}, )" +
                                        delay("1.6e-8") + "]"),
                    .tarv = "waitOnGrid();\nplayZero(128);\nresetOscPhase(3);\nplayZero(32);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128),
                                         entry(0, "resetOscPhase", 0, R"(, "value" : 3)"),
                                         entry(128, "playZero", 32)})},
        ElementCase{.name = "reset_all_oscillators",
                    .flow = singleFrame(R"([{"resetOscPhase": {"oscillators": ["osc7", "oscs"]}}])"),
                    .tarv = "waitOnGrid();\nplayZero(384);\nresetOscPhase(255);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 384),
                                         entry(0, "resetOscPhase", 0, R"(, "value" : 255)")}),
                    .timing = &blqTiming()}),
    [](const auto& info) { return info.param.name; });

// Calls the factories without a document around them, so the messages end without the line that
// gives a place in the JSON. The limits are tried just outside: 0.99e-9 s lies under one
// nanosecond, 86400.001 s over a day, and 2147483648 is one more than the largest iteration count.
TEST(DelayLoopTest, RefusesWhatTheFactoriesCannotBuild) {
  const FakeTiming timing;
  // Returns the object by value, as the parsed document is a temporary that is gone when the
  // lambda returns.
  const auto object = [](const std::string& text) { return boost::json::parse(text).as_object(); };
  const struct {
    // The calls are stored here and run in the loop below. They capture timing and object by
    // reference, and both outlive the table.
    std::function<void()> build;
    std::string message;
  } rows[] = {
      {[&] { createDelay(object("{}"), timing); }, "Delay element has no 'duration' value."},
      {[&] { createDelay(object(R"({"duration": 0.99e-9})"), timing); }, "Please provide a duration > 1e-09 seconds."},
      {[&] { createDelay(object(R"({"duration": 86400.001})"), timing); },
       "Please provide a duration < 86400 seconds."},
      {[&] { createDelay(object(R"({"duration": 1.5e-9})"), timing); },
       "Please provide a duration without sub-nanosecond precision."},
      {[&] { createForLoop(object("{}"), timing); }, "sweep or repeat element has no 'iterations' value."},
      {[&] { createForLoop(object(R"({"iterations": 2147483648})"), timing); },
       "The maximum number of iterations for a Sweep or Repeat frame is 2147483647."},
      {[&] { createResetOscillatorPhase(object("{}"), timing); },
       "ResetOscillatorPhase element has no 'oscillators' value."},
      {[&] { createResetOscillatorPhase(object(R"({"oscillators": []})"), timing); },
       "Value for 'oscillators' cannot be empty."},
      {[&] { createResetOscillatorPhase(object(R"({"oscillators": ["osc0", "OSC0"]})"), timing); },
       "Unknown oscillator in ResetOscillatorPhase: 'OSC0'."},
      {[&] {
         EventList list;
         // 600000 ns is 1200000 samples, more than the 1048560 of one command, so this delay needs
         // a loop and cannot be told as one entry.
         Delay(std::chrono::nanoseconds(600000), timing).addEntryToEventList(list);
       },
       "Cannot use Delay::addEntryToEventList with looped delay."},
      {[&] {
         EventList list;
         ForLoop(2, timing).addEntryToEventList(list);
       },
       "Cannot generate a single entry for FlowControl without time update."},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(oxmira::testing::messageOf<VXIOException>(row.build), row.message);
  }
  // Repeated names and the whole set are harmless; the counted loop takes 0 and its most passes.
  EXPECT_EQ(createResetOscillatorPhase(object(R"({"oscillators": ["osc0", "osc0"]})"), timing)->getExecutionCode(),
            "playZero(128);\nresetOscPhase(1);");
  // The definition is only the head of the loop with its opening brace; the body and the closing
  // brace come with getExecutionCode.
  EXPECT_EQ(createForLoop(object(R"({"iterations": 2147483647})"), timing)->getLoopDefinition(),
            "repeat(2147483647)\n{");
  // Even with no passes and no children the loop gives a whole block with both braces.
  EXPECT_EQ(ForLoop(0, timing).getExecutionCode(), "repeat(0)\n{\n}");
  // JSON may spell a whole number as 3.0, which has to count as 3.
  EXPECT_EQ(createForLoop(object(R"({"iterations": 3.0})"), timing)->getIterations(), 3u);
}

TEST(DelayLoopTest, LoopLengthsAddUpTheirChildren) {
  const FakeTiming timing;
  ForLoop loop(3, timing);
  // The loop takes ownership of its children through the unique_ptr.
  loop.addElement(std::make_unique<Delay>(std::chrono::nanoseconds(64), timing));
  loop.addElement(std::make_unique<Delay>(std::chrono::nanoseconds(128), timing));
  // One pass is 64 + 128 = 192 ns, and the three passes make 576 ns.
  EXPECT_EQ(loop.getConstDurationPerIteration(), std::chrono::nanoseconds(192));
  EXPECT_EQ(loop.getDuration(), std::chrono::nanoseconds(576));
  // The argument multiplies the whole loop, as an outer loop of two passes would: 2 * 576 = 1152.
  EXPECT_EQ(loop.getDuration(2), std::chrono::nanoseconds(1152));
  // Both children are constant delays, so nothing grows from pass to pass.
  EXPECT_EQ(loop.getStepSize(), std::chrono::nanoseconds(0));
  // A loop without definitions contributes no definition text.
  EXPECT_EQ(loop.getDefinitionCode(), "");
}

// 10 ns is 20 samples, under the least of 32, and 32 samples last 16 ns. That is the step from
// 1e-08s to 1.6e-08s in the message.
TEST(DelayLoopTest, WarnsWhenTheGridAdaptsADelay) {
  // The capture has to stand before the delays are made, or a warning given while they are built
  // would be missed.
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  WarningInfo::setElementType("delay");
  // The frame name quoted in the message comes from here, so it is set before the delays exist.
  WarningInfo::setFrameName("f");
  const FakeTiming timing;
  Delay adapted(std::chrono::nanoseconds(10), timing);
  Delay exact(std::chrono::nanoseconds(16), timing);
  EXPECT_EQ(adapted.getExecutionCode(), "playZero(32);");
  const auto text = capture.text();
  EXPECT_NE(text.find("Adapted the duration of the delay in frame 'f' from 1e-08s to 1.6e-08s."), std::string::npos)
      << text;
  // One line for both delays: 16 ns is already 32 samples and draws no warning.
  EXPECT_EQ(capture.lines().size(), 1u) << text;
}

}  // namespace
}  // namespace oxmira::timelinelib
