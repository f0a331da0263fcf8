/*
 * Checks what variable delays and stepped oscillator frequencies become on the way from a JSON
 * flow to a program text, an event list, a warning or an error message. The table cases wrap short
 * element texts into a sweep frame and spell out the expected program in full. The later tests
 * construct the elements directly and probe their durations, limits and input handling. Variable
 * names come from a static counter, so the direct tests that expect names such as delay0 or i0
 * reset it first.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/exception_message.h"
#include "logging/log_capture.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/elements/sweep/variable_delay.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using namespace testing;
using std::chrono::nanoseconds;

// The program for a start of 1000 ns and a step of 16 ns at two samples per nanosecond: 2000
// samples, increment 32. After the while loop delay0 stays reduced and loop_count_delay0 keeps its
// count, so together they carry the full wait into the next pass. MAX_PZ exceeds LOOP_PZ by 32, so
// taking a chunk from a wait above MAX_PZ leaves more than 32 samples for the first playZero.
const std::string kDelayFunction =
    "var delay0 = 2000;\nvar loop_count_delay0 = 0;\nvoid variable_delay0()\n{\nconst MAX_PZ = 1048560;\n"
    "const LOOP_PZ = 1048528;\nconst incr = 32;\nwhile(delay0 > MAX_PZ)\n{\ndelay0 -= LOOP_PZ;\n"
    "++loop_count_delay0;\n}\nplayZero(delay0);\nrepeat(loop_count_delay0) {playZero(LOOP_PZ);}\n"
    "delay0 += incr;\n}";

// `elements` must be a complete JSON array, since it is pasted in as it is. The result is a flow
// array itself, which lets a repeat take it as its "flow".
std::string sweep(const std::string& elements, int iterations = 3) {
  return R"([{"sweep": {"name": "s", "iterations": )" + std::to_string(iterations) + R"(, "elements": )" + elements +
         "}}]";
}

// Fits sweeps on oscillator 1 only. A step adds no time: it shares the time of the playZero issued
// just before it.
std::string frequencyStep(uint64_t time, int iteration) {
  return entry(time, "setSweepStep", 0, R"(, "oscillatorIndex" : 1, "iteration" : )" + std::to_string(iteration));
}

class SweepTableTest : public ::testing::TestWithParam<ElementCase> {};

TEST_P(SweepTableTest, ProgramEventsAndNodes) {
  expectRoad(GetParam());
}

// In the frequency case time advances by 128 with each playZero: the configuration sits at 0 and
// the three passes at 128, 256 and 384. In the nested case the resets stand inside the outer
// repeat(2), so each outer pass begins again at i0 = 0 and 2000 samples; placed before it, the
// second pass would go on where the first ended.
INSTANTIATE_TEST_SUITE_P(
    Table, SweepTableTest,
    ::testing::Values(
        ElementCase{.name = "variable_delay",
                    .flow = sweep(R"([{"variableDelay": {"start": 1e-6, "stepSize": 1.6e-8}}])", 5),
                    .tarv = kDelayFunction +
                            "\nwaitOnGrid();\ndelay0 = 2000;\nloop_count_delay0 = 0;\nrepeat(5)\n{\nvariable_delay0();\n}\n",
                    .eventList = "error: Cannot generate an event list for a timeline flow with a variable delay. "
                                 "Please use a delay element to test the playZero command."},
        ElementCase{.name = "variable_frequency",
                    .flow = sweep(R"([{"variableFrequency": {"start": 1000, "stepSize": 0.5, "oscillatorIndex": 1}}])"),
                    .tarv = "var i0 = 0;\nwaitOnGrid();\ni0 = 0;\nplayZero(128);\nconfigFreqSweep(1, 1000.000000, "
                            "0.500000);\nrepeat(3)\n{\nplayZero(128);\nsetSweepStep(1, i0);\n++i0;\n}\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128),
                                         entry(0, "configFreqSweep", 0,
                                               R"(, "oscillatorIndex" : 1, "startFrequency" : 1E3, "stepSize" : 5E-1)"),
                                         entry(128, "playZero", 128), frequencyStep(128, 0), entry(256, "playZero", 128),
                                         frequencyStep(256, 1), entry(384, "playZero", 128), frequencyStep(384, 2)})},
        // Names are drawn in the order of construction, from one counter for all prefixes.
        ElementCase{.name = "sweep_restarts_inside_an_outer_loop",
                    .flow = R"([{"repeat": {"name": "o", "iterations": 2, "flow": )" +
                            sweep(R"([{"variableFrequency": {"start": 1e8, "stepSize": 1e6, "oscillatorIndex": 0}},
                                      {"variableDelay": {"start": 1e-6, "stepSize": 1.6e-8}}])",
                                  2) +
                            "}}]",
                    .tarv = "var i0 = 0;\nvar delay1 = 2000;\nvar loop_count_delay1 = 0;\nvoid variable_delay1()\n{\n"
                            "const MAX_PZ = 1048560;\nconst LOOP_PZ = 1048528;\nconst incr = 32;\n"
                            "while(delay1 > MAX_PZ)\n{\ndelay1 -= LOOP_PZ;\n++loop_count_delay1;\n}\n"
                            "playZero(delay1);\nrepeat(loop_count_delay1) {playZero(LOOP_PZ);}\ndelay1 += incr;\n}\n"
                            "waitOnGrid();\nrepeat(2)\n{\ni0 = 0;\ndelay1 = 2000;\nloop_count_delay1 = 0;\n"
                            "playZero(128);\nconfigFreqSweep(0, 100000000.000000, 1000000.000000);\nrepeat(2)\n{\n"
                            "playZero(128);\nsetSweepStep(0, i0);\n++i0;\nvariable_delay1();\n}\n}\n",
                    .eventList = "error: Cannot generate an event list for a timeline flow with a variable delay. "
                                 "Please use a delay element to test the playZero command."},
        // Outside a loop the frequency has no pass to step to.
        ElementCase{.name = "variable_frequency_outside_a_loop",
                    .flow = singleFrame(R"([{"variableFrequency": {"start": 1, "stepSize": 1, "oscillatorIndex": 0}}])"),
                    .tarv = "var i0 = 0;\nwaitOnGrid();\nplayZero(128);\nsetSweepStep(0, i0);\n++i0;\n",
                    .eventList = "error: Should not be called."}),
    [](const auto& info) { return info.param.name; });

TEST(SweepTest, VariableDelayLengthsAndLimits) {
  const auto& kvt = kvtTiming();
  // Without the reset the expected variable_delay0 would depend on how many names earlier tests
  // had drawn.
  VariableGenerator::reset();
  const VariableDelay delay(TypedValue<nanoseconds, StartTag>(nanoseconds(1000)),
                            TypedValue<nanoseconds, StepSizeTag>(nanoseconds(16)), kvt);
  // Without an argument this is the start alone, with a count the sum over that many passes: 1000
  // + 1016 + 1032 = 3048 ns for three.
  EXPECT_EQ(delay.getDuration(), nanoseconds(1000));
  EXPECT_EQ(delay.getDuration(0), nanoseconds(0));
  EXPECT_EQ(delay.getDuration(1), nanoseconds(1000));
  EXPECT_EQ(delay.getDuration(3), nanoseconds(3048));
  EXPECT_EQ(delay.getStepSize(), nanoseconds(16));
  EXPECT_EQ(delay.getExecutionCode(), "variable_delay0();");
  EXPECT_EQ(delay.calcNumDelays(1), 0u);
  EXPECT_NO_THROW(delay.checkIsWithinLimits(1));
  // The last of a million passes waits 1000 + 999999 * 16 ns, 32001968 samples: one command and 30 chunks.
  EXPECT_EQ(delay.calcNumDelays(1000000), 30u);

  // A timing where every pass adds one chunk: n passes need n - 2 chunks.
  FakeTiming unit;
  // A chunk is the maximum less the minimum, here 2 - 1 = 1 sample, and pass n waits n samples.
  unit.samplesPerNanosecond = 1;
  unit.minSamples = 1;
  unit.grid = 1;
  unit.maxPlayZero = 2;
  const VariableDelay counted(TypedValue<nanoseconds, StartTag>(nanoseconds(1)),
                              TypedValue<nanoseconds, StepSizeTag>(nanoseconds(1)), unit);
  // 2147483649 passes need 2147483647 chunks, the largest signed 32-bit value. One more pass needs
  // 2147483648 and is refused.
  EXPECT_NO_THROW(counted.checkIsWithinLimits(2147483649));
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>([&] { counted.checkIsWithinLimits(2147483650); }),
            "The maximum duration of the variable delay is too long. Make sure that #iterations * stepSize + start "
            "is <= 2147483649ns.");
  // Products beyond 64 bits are too long as well, not wrapped around.
  const VariableDelay longest(TypedValue<nanoseconds, StartTag>(nanoseconds(86400000000000)),
                              TypedValue<nanoseconds, StepSizeTag>(nanoseconds(86400000000000)), kvt);
  // Start and step are a day each, so the last pass would wait about 1.9e23 ns, while a signed
  // 64-bit count ends near 9.2e18. A wrapped product could come out small and slip under the
  // limit.
  EXPECT_THROW(longest.checkIsWithinLimits(2147483647), VXIOException);
}

TEST(SweepTest, AdaptedStartsAndStepsAreWarnedAbout) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  // The warnings take the element type and the frame name from this static context, so both are
  // set before a delay is constructed.
  WarningInfo::setElementType("variableDelay");
  WarningInfo::setFrameName("s");
  const auto& kvt = kvtTiming();
  // 1000000 ns are 2000000 samples, more than the 1048560 of one playZero, so the start is cut to
  // 1048560 / 2 = 524280 ns. The step of 10 ns is 20 samples and grows to 32, which is 16 ns.
  const VariableDelay capped(TypedValue<nanoseconds, StartTag>(nanoseconds(1000000)),
                             TypedValue<nanoseconds, StepSizeTag>(nanoseconds(10)), kvt);
  EXPECT_EQ(capped.getDuration(), nanoseconds(524280));
  const auto text = capture.text();
  EXPECT_NE(text.find("Adapted the start of the variableDelay in frame 's' from 0.001s to 0.00052428s."),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Adapted the stepSize of the variableDelay in frame 's' from 1e-08s to 1.6e-08s."),
            std::string::npos)
      << text;
  // A start exactly at the cap and a step on the grid stay as they are. The capture is still
  // running, so the count of two lines shows that nothing was added.
  const VariableDelay kept(TypedValue<nanoseconds, StartTag>(nanoseconds(524280)),
                           TypedValue<nanoseconds, StepSizeTag>(nanoseconds(16)), kvt);
  EXPECT_EQ(kept.getDuration(), nanoseconds(524280));
  EXPECT_EQ(capture.lines().size(), 2u) << capture.text();
}

TEST(SweepTest, FactoriesReadTheirNumbers) {
  const auto& kvt = kvtTiming();
  const auto object = [](const std::string& text) { return boost::json::parse(text).as_object(); };
  VariableGenerator::reset();
  // An index written as 2.0 is a whole number and is read as 2, while 2.5 below throws.
  const auto frequency = createVariableFrequency(object(R"({"start": 1000, "stepSize": 0.5, "oscillatorIndex": 2.0})"), kvt);
  EXPECT_EQ(frequency->getOscIndex(), "2");
  EXPECT_EQ(frequency->getVar(), "i0");
  EXPECT_EQ(frequency->getStartFrequency(), "1000.000000");
  EXPECT_EQ(frequency->getSweepStepSize(), "0.500000");
  EXPECT_THROW(createVariableFrequency(object(R"({"start": 1, "stepSize": 1, "oscillatorIndex": 2.5})"), kvt),
               std::exception);
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>(
                [&] { createVariableFrequency(object(R"({"start": 1, "stepSize": 1})"), kvt); }),
            "VariableFrequency element has no 'oscillatorIndex' value.");
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>([&] { createVariableDelay(object("{}"), kvt); }),
            "Variable Delay element has no 'start' value.");
  // The start is valid here; the step of 1e-10 s is a tenth of a nanosecond, which a count of
  // whole nanoseconds cannot hold.
  EXPECT_EQ(oxmira::testing::messageOf<VXIOException>(
                [&] { createVariableDelay(object(R"({"start": 1e-6, "stepSize": 1e-10})"), kvt); }),
            "Please provide a duration > 1e-09 seconds.");
  // Through a document the frame and the element are named.
  EXPECT_EQ(buildError(elementListDocument(R"([{"repeat": {"name": "r", "endless": true, "elements":
                           [{"variableFrequency": {"start": 1, "stepSize": 1, "oscillatorIndex": 0}}]}}])"),
                       kvt),
            "Error in frame 'r': variableFrequency element is not allowed in endless repeat.\n"
            "  @ /flow/0/repeat/elements/0/variableFrequency");
}

}  // namespace
}  // namespace oxmira::timelinelib
