#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "support/exception_message.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/elements/trigger/trigger.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using namespace testing;

std::string waitFor(const std::string& source, const std::string& slope) {
  return R"({"waitForTrigger": {"source": ")" + source + R"(", "slope": ")" + slope + R"("}})";
}

std::string trigger(uint64_t index, const std::string& source, const std::string& slope) {
  return entry(0, "waitDigTrigger", 0,
               fmt::format(R"(, "triggerIndex" : {}, "source" : "{}", "slope" : "{}")", index, source, slope));
}

std::string output(const std::string& channels, const std::string& duration = "1.6e-8") {
  return R"({"triggerOutput": {"duration": )" + duration + R"(, "channels": )" + channels + "}}";
}

class TriggerTableTest : public ::testing::TestWithParam<ElementCase> {};

TEST_P(TriggerTableTest, ProgramEventsAndNodes) {
  expectRoad(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TriggerTableTest,
    ::testing::Values(
        ElementCase{.name = "measurement_trigger",
                    .flow = singleFrame(R"([{"measurement": {"sinks": ["demod0"]}}, {"delay": {"duration": 1.6e-8}}])"),
                    .tarv = "waitOnGrid();\nplayZero(128);\nsetInternalTrigger(2);\nplayZero(32);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128),
                                         entry(0, "setInternalTrigger", 0, R"(, "value" : 2)"),
                                         entry(128, "playZero", 32)})},
        ElementCase{.name = "measurement_sinks_are_ored",
                    .flow = singleFrame(R"([{"measurement": {"sinks": ["demod0", "demods"]}},
                                            {"measurement": {"sinks": ["scope", "pid3"]}}])"),
                    .tarv = "waitOnGrid();\nplayZero(128);\nsetInternalTrigger(510);\nplayZero(128);\n"
                            "setInternalTrigger(4097);\n",
                    .eventList = events({kGrid, entry(0, "playZero", 128),
                                         entry(0, "setInternalTrigger", 0, R"(, "value" : 510)"),
                                         entry(128, "playZero", 128),
                                         entry(128, "setInternalTrigger", 0, R"(, "value" : 4097)")})},
        // A wait for a trigger is followed by a wait on the grid; both start the event-list clock again.
        ElementCase{.name = "waits_for_triggers",
                    .flow = singleFrame("[" + waitFor("trigIn2", "rising") + R"(, {"delay": {"duration": 1.6e-8}}, )" +
                                        waitFor("swTrigger", "either") + "]"),
                    .tarv = "waitOnGrid();\nplayZero(32);\nwaitDigTrigger(1);\nwaitOnGrid();\nplayZero(32);\n"
                            "playZero(32);\nwaitDigTrigger(2);\nwaitOnGrid();\n",
                    .eventList = events({kGrid, entry(0, "playZero", 32), trigger(0, "trigIn2", "rising"), kGrid,
                                         entry(0, "playZero", 32), entry(32, "playZero", 32),
                                         entry(32, "waitDigTrigger", 0,
                                               R"(, "triggerIndex" : 1, "source" : "swTrigger", "slope" : "either")"),
                                         kGrid}),
                    .writes = {"raw/awgs/2/awgtriggers/0/source=1", "raw/awgs/2/awgtriggers/0/slope=3",
                               "raw/awgs/2/awgtriggers/1/source=4", "raw/awgs/2/awgtriggers/1/slope=5"},
                    .awgIndex = 2},
        ElementCase{.name = "output_trigger",
                    .flow = singleFrame("[" + output("[0]") + "]"),
                    .tarv = "wave m0 = marker(32, 1);\nwave m1 = marker(32, 0);\nwaitOnGrid();\nplayWave(m0, m1);\n",
                    .eventList = events({kGrid, entry(0, "marker", 32, R"(, "markerValue" : 1)")}),
                    .writes = {"trigouts/0/source=24"}},
        ElementCase{.name = "output_trigger_of_two_waves",
                    .flow = singleFrame("[" + output("[1, 2]", "9.6e-8") + "]"),
                    .tarv = "wave m0 = marker(192, 2);\nwave m1 = marker(192, 1);\nwaitOnGrid();\nplayWave(m0, m1);\n",
                    .eventList = events({kGrid, entry(0, "marker", 192, R"(, "markerValue" : 6)")}),
                    .writes = {"trigouts/1/source=29", "trigouts/2/source=30"},
                    .awgIndex = 1},
        ElementCase{.name = "output_trigger_of_all_channels",
                    .flow = singleFrame("[" + output("[0, 1, 2, 3]") + "]"),
                    .tarv = "wave m0 = marker(96, 3);\nwave m1 = marker(96, 3);\nwaitOnGrid();\nplayWave(m0, m1);\n",
                    .eventList = events({kGrid, entry(0, "marker", 96, R"(, "markerValue" : 15)")}),
                    .writes = {"trigouts/0/source=24", "trigouts/1/source=25", "trigouts/2/source=26",
                               "trigouts/3/source=27"},
                    .timing = &blqTiming()},
        ElementCase{.name = "sync_and_wait_on_grid",
                    .flow = singleFrame(R"([{"syncTimelines": {}}, {"delay": {"duration": 1.6e-8}}, {"waitOnGrid": {}},
                                            {"delay": {"duration": 1.6e-8}}])"),
                    .tarv = "waitOnGrid();\nwaitOnSync();\nwaitOnGrid();\nplayZero(32);\nwaitOnGrid();\nplayZero(32);\n",
                    .eventList = events({kGrid, entry(0, "waitOnSync", 0), kGrid, entry(0, "playZero", 32),
                                         entry(32, "waitOnGrid", 0), entry(0, "playZero", 32)})}),
    [](const auto& info) { return info.param.name; });

TEST(TriggerTest, RefusesWhatItCannotTrigger) {
  const auto& kvt = kvtTiming();
  const std::string third = singleFrame("[" + waitFor("trigIn1", "none") + ", " + waitFor("trigIn1", "none") + ", " +
                                        waitFor("trigIn1", "none") + "]");
  EXPECT_EQ(buildError(elementListDocument(third), kvt),
            "Error in frame 'f': Only 2 waitForTrigger per channel allowed.\n"
            "  @ /flow/0/single/elements/2/waitForTrigger");
  // Every timeline numbers its waits from 0 again.
  EXPECT_EQ(runRoad(elementListDocument(singleFrame("[" + waitFor("trigIn1", "low") + "]")), kvt).writes,
            (std::vector<std::string>{"raw/awgs/0/awgtriggers/0/source=0", "raw/awgs/0/awgtriggers/0/slope=1"}));

  const auto object = [](const std::string& text) { return boost::json::parse(text).as_object(); };
  const struct {
    std::function<void()> build;
    std::string message;
  } rows[] = {
      {[&] { createMeasurementTrigger(object(R"({"sinks": ["Scope"]})"), kvt); },
       "Unknown sink in MeasurementTrigger: 'Scope'."},
      {[&] { createMeasurementTrigger(object(R"({"sinks": []})"), kvt); }, "Value for 'sinks' cannot be empty."},
      {[&] { createMeasurementTrigger(object("{}"), kvt); }, "MeasurementTrigger element has no 'sinks' value."},
      {[&] { createWaitForTrigger(object(R"({"source": "trigIn5", "slope": "up"})"), kvt); },
       "Unknown source in waitForTrigger: trigIn5."},
      {[&] { createWaitForTrigger(object(R"({"source": "trigIn1", "slope": "up"})"), kvt); },
       "Unknown slope in waitForTrigger: up."},
      {[&] { createWaitForTrigger(object(R"({"slope": "up"})"), kvt); }, "waitForTrigger element has no 'source' value."},
      {[&] { createOutputTrigger(object(R"({"duration": 1e-7, "channels": []})"), kvt); },
       "At least one output trigger channel must be specified."},
      {[&] { createOutputTrigger(object(R"({"duration": 1e-7, "channels": [4]})"), kvt); },
       "Output trigger channel must be in range [0, 3]."},
      {[&] { createOutputTrigger(object(R"({"channels": [1]})"), kvt); },
       "Trigger Output element has no 'duration' value."},
  };
  for (const auto& row : rows) {
    WaitForTrigger::resetCounter();
    EXPECT_EQ(oxmira::testing::messageOf<VXIOException>(row.build), row.message);
  }
  // Repeated channels are allowed.
  VariableGenerator::reset();
  EXPECT_EQ(createOutputTrigger(object(R"({"duration": 1e-7, "channels": [1, 1]})"), kvt)->getVars(), "m0, m1");
}

TEST(TriggerTest, SyncTimelinesOnlyAsTheFirstElement) {
  const auto& kvt = kvtTiming();
  const std::string sync = R"({"syncTimelines": {}})";
  const std::string delay = R"({"delay": {"duration": 1e-6}})";
  const std::string late = "There can be only one syncTimelines element in a timeline flow and it must be the first element.";
  EXPECT_EQ(buildError(elementListDocument(singleFrame("[" + sync + ", " + delay + "]")), kvt), "<built>");
  EXPECT_EQ(buildError(elementListDocument(singleFrame("[" + delay + ", " + sync + "]")), kvt),
            "Error in frame 'f': " + late + "\n  @ /flow/0/single/elements/1/syncTimelines");
  EXPECT_EQ(buildError(elementListDocument(singleFrame("[" + sync + ", " + sync + "]")), kvt),
            "Error in frame 'f': " + late + "\n  @ /flow/0/single/elements/1/syncTimelines");
  EXPECT_EQ(buildError(elementListDocument(R"([{"single": {"name": "a", "elements": [)" + delay +
                                           R"(]}}, {"single": {"name": "b", "elements": [)" + sync + "]}}]"),
                       kvt),
            "Error in frame 'b': " + late + "\n  @ /flow/1/single/elements/0/syncTimelines");
  EXPECT_EQ(buildError(elementListDocument(R"([{"repeat": {"name": "r", "iterations": 2, "elements": [)" + sync + "]}}]"),
                       kvt),
            "Error in frame 'r': syncTimelines cannot be used inside repeat or sweep frames.\n"
            "  @ /flow/0/repeat/elements/0/syncTimelines");
}

TEST(TriggerTest, ChecksTheTriggerOutputsOfTheDevice) {
  const auto flow = buildFlow(elementListDocument(singleFrame("[" + output("[0, 3]") + "]")), kvtTiming());
  EXPECT_TRUE(flow->containsPulse());
  expectOutputChannelChecks(*flow, 3, 0);
}

}  // namespace
}  // namespace oxmira::timelinelib
