/*
 * Builds flows from JSON documents and checks the program text, the warnings and, above all, the
 * errors. Helpers write the optional frames list, whose entries the flow refers to by name; the
 * builder follows these references, so cycles, doubling and long chains each meet a check of their
 * own. An error text grows outwards: an open frame puts its name in front, and the JSON pointer at
 * the end leads to the trouble, inside the declaration if the frame was declared. The last test
 * builds on several threads at once, since generated names and wave indices are state kept outside
 * the flow.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/exception_message.h"
#include "logging/log_capture.h"
#include "timeline/timeline/flow_creator.h"
#include "timeline_test_support.h"

namespace oxmira::timelinelib {
namespace {

using namespace testing;

// Comes to 2000 samples on the kvt timing, at two per nanosecond.
const std::string kDelay = R"({"delay": {"duration": 1e-6}})";

// Gives a member without braces around it, to be placed beside the flow in the document.
std::string frames(const std::string& items) {
  return R"("frames": [)" + items + "]";
}

// The key given here is what a reference uses. The name member inside the frame is separate and is
// what error texts quote, so the tests below keep the two apart, as with a and A.
std::string declared(const std::string& name, const std::string& frame) {
  return "{\"" + name + "\": " + frame + "}";
}

TEST(FlowTest, LeadsEveryFlowWithAWaitOnTheGrid) {
  const auto flow = buildFlow(elementListDocument(singleFrame("[" + kDelay + "]")), kvtTiming());
  // The document lists one element, and the wait on the grid put before it makes two.
  EXPECT_EQ(flow->size(), 2u);
  EXPECT_EQ(flow->getTarv(), "waitOnGrid();\nplayZero(2000);\n");
  // Index 0 is the opening bracket, and the comma is there because the delay's entry follows.
  EXPECT_EQ(lines(flow->getEventList())[1], entry(0, "waitOnGrid", 0) + ",");
  EXPECT_FALSE(flow->containsPulse());
  const auto waits = buildFlow(
      elementListDocument(singleFrame(R"([{"waitForTrigger": {"source": "trigIn1", "slope": "rising"}}])")), kvtTiming());
  // A flow can hold more elements than the document lists: this single trigger wait makes a flow
  // of three.
  EXPECT_EQ(waits->size(), 3u);
}

TEST(FlowTest, FramesReferredToByName) {
  const auto& kvt = kvtTiming();
  // This frame plays 32 samples and the next one 2000, so the program text tells which declaration
  // was used.
  const std::string first = declared("f", R"({"single": {"name": "first", "elements": [{"delay": {"duration": 1.6e-8}}]}})");
  const std::string second = declared("f", R"({"single": {"name": "second", "elements": [)" + kDelay + "]}}");
  // A repeated name keeps its first frame.
  EXPECT_EQ(buildFlow(elementListDocument(R"([{"frame": "f"}, {"frame": "f"}])", frames(first + ", " + second)), kvt)
                ->getTarv(),
            "waitOnGrid();\nplayZero(32);\nplayZero(32);\n");
  EXPECT_EQ(buildError(elementListDocument(R"([{"frame": "g"}])", frames(first)), kvt),
            "Frame 'g' is not defined in the frames list.\n  @ /flow/0/frame");
  // Errors inside a declared frame point into the declaration.
  const std::string broken = declared("b", R"({"repeat": {"name": "rb", "endless": true, "elements": [{"variableDelay":
                                              {"start": 1e-6, "stepSize": 1e-6}}]}})");
  // The pointer starts at the frames list, where b is entry 1, and not at the reference in the
  // flow. The prefix quotes rb, the frame's name, and not its key.
  EXPECT_EQ(buildError(elementListDocument(R"([{"frame": "f"}, {"frame": "b"}])", frames(first + ", " + broken)), kvt),
            "Error in frame 'rb': variableDelay element is not allowed in endless repeat.\n"
            "  @ /frames/1/b/repeat/elements/0/variableDelay");
}

// Frames that refer to themselves, directly or through others, are turned away instead of followed without end.
TEST(FlowTest, FramesThatReferToThemselves) {
  // The check has to go by frames that are still open, not by frames met before, or the side by
  // side case at the end would be refused too.
  const auto& kvt = kvtTiming();
  EXPECT_EQ(buildError(elementListDocument(R"([{"frame": "a"}])",
                                           frames(declared("a", R"({"single": {"name": "A", "flow": [{"frame": "a"}]}})"))),
                       kvt),
            "Error in frame 'A': Frame 'a' refers to itself.\n  @ /frames/0/a/single/flow/0/frame");
  // Both frames are open when b refers back to a, so the text carries both names, outermost first,
  // and the pointer ends in b's declaration.
  EXPECT_EQ(buildError(elementListDocument(
                           R"([{"frame": "a"}])",
                           frames(declared("a", R"({"repeat": {"name": "A", "iterations": 2, "flow": [{"frame": "b"}]}})") +
                                  ", " + declared("b", R"({"single": {"name": "B", "flow": [{"frame": "a"}]}})"))),
                       kvt),
            "Error in frame 'A': Error in frame 'B': Frame 'a' refers to itself.\n  @ /frames/1/b/single/flow/0/frame");
  // A frame used twice side by side is no cycle.
  EXPECT_EQ(buildFlow(elementListDocument(
                          R"([{"frame": "a"}])",
                          frames(declared("a", R"({"single": {"name": "A", "flow": [{"frame": "b"}, {"frame": "b"}]}})") +
                                 ", " + declared("b", R"({"single": {"name": "B", "elements": [{"delay": {"duration": 1.6e-8}}]}})"))),
                      kvt)
                ->getTarv(),
            "waitOnGrid();\nplayZero(32);\nplayZero(32);\n");
}

// Each frame after f0 refers twice to the one before it, so f20 alone stands for 2^20 = 1048576
// delays and f21 for twice that, from only 22 declarations. The 22 levels stay under the nesting
// bound, so the element bound is what ends the build.
TEST(FlowTest, DoublingReferencesEndAtTheElementBound) {
  std::string declarations = declared("f0", R"({"single": {"name": "n0", "elements": [{"delay": {"duration": 1e-6}}]}})");
  for (int i = 1; i <= 21; ++i) {
    const std::string previous = "f" + std::to_string(i - 1);
    declarations += ", " + declared("f" + std::to_string(i), R"({"single": {"name": "n)" + std::to_string(i) +
                                                                  R"(", "flow": [{"frame": ")" + previous +
                                                                  R"("}, {"frame": ")" + previous + R"("}]}})");
  }
  const std::string message =
      buildError(elementListDocument(R"([{"frame": "f21"}])", frames(declarations)), kvtTiming());
  EXPECT_NE(message.find("A timeline flow may hold at most 1000000 elements."), std::string::npos) << message;
  // n21 and n20 are the two outermost frames. The text is cut for the output, as the prefix grows
  // with the depth.
  EXPECT_TRUE(message.starts_with("Error in frame 'n21': Error in frame 'n20': ")) << message.substr(0, 200);
}

// The frames form a chain of 71 with a single element at its end, so it is the depth that passes a
// bound and not the number of elements.
TEST(FlowTest, ReferenceChainsEndAtTheNestingBound) {
  std::string declarations = declared("f0", R"({"single": {"name": "n0", "elements": [{}]}})");
  for (int i = 1; i <= 70; ++i) {
    declarations += ", " + declared("f" + std::to_string(i), R"({"single": {"name": "n)" + std::to_string(i) +
                                                                  R"(", "flow": [{"frame": "f)" +
                                                                  std::to_string(i - 1) + R"("}]}})");
  }
  const std::string message = buildError(elementListDocument(R"([{"frame": "f70"}])", frames(declarations)), kvtTiming());
  EXPECT_NE(message.find("Frames are nested more than 64 deep."), std::string::npos) << message;
}

// The frame's name is read before its kind: the unknown kind loop already gets the prefix for l,
// whereas a frame without a name, or with 7 for one, fails with no prefix. A wrong value is
// reported at the object that holds it, so a duration of "long" points at the delay. In the last
// row f is declared nowhere, yet the empty pulses list is what is reported, so that list is
// checked before the reference is followed.
TEST(FlowTest, ReaderChecksBeyondTheSchema) {
  const auto& kvt = kvtTiming();
  // Documents the schema turns away reach the reader's own checks.
  const struct {
    std::string flow;
    // Further members of the document beside the flow, such as frames or pulses.
    std::string members;
    std::string message;
  } rows[] = {
      {"[]", "", "Flow list cannot be empty.\n  @ /flow"},
      {"[{}]", "", "Encountered empty frame.\n  @ /flow/0"},
      {R"([{"single": {"elements": [{}]}}])", "", "Frame 'single' does not contain 'name' field.\n  @ /flow/0/single"},
      {R"([{"loop": {"name": "l", "elements": [{}]}}])", "", "Error in frame 'l': Unknown frame in flow 'loop'.\n  @ /flow/0/loop"},
      {R"([{"sweep": {"name": "s", "endless": true, "elements": [{}]}}])", "",
       "Error in frame 's': Endless sweeps are not allowed.\n  @ /flow/0/sweep"},
      {R"([{"single": {"name": "s"}}])", "",
       "Error in frame 's': Frame 'single' does not contain 'elements' or 'flow' array.\n  @ /flow/0/single"},
      {R"([{"single": {"name": "s", "elements": []}}])", "",
       "Error in frame 's': Elements list cannot be empty.\n  @ /flow/0/single/elements"},
      {R"([{"single": {"name": "s", "elements": [{"wait": {}}]}}])", "",
       "Error in frame 's': Unknown element 'wait'.\n  @ /flow/0/single/elements/0/wait"},
      {R"([{"single": {"name": "s", "elements": [{"delay": 5}]}}])", "",
       "Error in frame 's': delay does not contain an object as value.\n  @ /flow/0/single/elements/0/delay"},
      {R"([{"single": {"name": "s", "elements": [{"delay": {"duration": "long"}}]}}])", "",
       "Error in frame 's': not a number\n  @ /flow/0/single/elements/0/delay"},
      {R"([{"single": {"name": 7, "elements": [{}]}}])", "", "not a string\n  @ /flow/0/single"},
      {R"([{"repeat": {"name": "o", "iterations": 2, "flow": [{"single": {"name": "i", "elements": [{"x": {}}]}}]}}])", "",
       "Error in frame 'o': Error in frame 'i': Unknown element 'x'.\n  @ /flow/0/repeat/flow/0/single/elements/0/x"},
      {R"([{"frame": "f"}])", R"("frames": [])", "Frames list cannot be empty.\n  @ /frames"},
      {R"([{"frame": "f"}])", R"("frames": [{}])", "Encountered empty frame object.\n  @ /frames/0"},
      {R"([{"frame": "f"}])", R"("frames": [{"f": 1}])", "f does not contain an object as value.\n  @ /frames/0"},
      {R"([{"frame": "f"}])", R"("pulses": [])", "Pulses list cannot be empty.\n  @ /pulses"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(buildError(elementListDocument(row.flow, row.members), kvt, {PulseType::Real, true, true}, false),
              row.message)
        << row.flow;
  }
  // With both, "elements" is read and "flow" ignored.
  EXPECT_EQ(buildFlow(elementListDocument(R"([{"single": {"name": "s", "elements": [{"delay": {"duration": 1.6e-8}}],
                                                "flow": [{"x": 1}]}}])"),
                      kvt, {PulseType::Real, true, true}, false)
                ->getTarv(),
            "waitOnGrid();\nplayZero(32);\n");
}

TEST(FlowTest, ContainsPulseThroughLoops) {
  const auto flow = buildFlow(elementListDocument(R"([{"repeat": {"name": "r", "iterations": 2, "elements":
      [{"triggerOutput": {"duration": 1e-7, "channels": [0]}}]}}])"),
                              kvtTiming());
  // A trigger output counts as a pulse, and the question has to reach through the loop around it.
  EXPECT_TRUE(flow->containsPulse());
}

// The check goes by the length of one pass: 160 ns is 8 * 20 and fits, while 96 ns is 4 * 20 + 16
// and leaves a rest, so the next pass would start off the grid.
TEST(FlowTest, WarnsWhenLoopsDoNotFitTheDataGrid) {
  FakeTiming timing;  // 20 ns between samples at the fastest rate
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  (void)buildFlow(elementListDocument(R"([{"repeat": {"name": "fits", "iterations": 2, "elements":
                      [{"delay": {"duration": 1.6e-7}}]}}])"),
                  timing);
  // Has to be checked before the second build, as the capture goes on collecting.
  EXPECT_EQ(capture.text(), "");
  (void)buildFlow(elementListDocument(R"([{"repeat": {"name": "jitters", "iterations": 2, "elements":
                      [{"delay": {"duration": 9.6e-8}}]}}])"),
                  timing);
  EXPECT_NE(capture.text().find("Make sure that the total duration of all elements in frame 'jitters' is a multiple of "
                                "20 nanoseconds to avoid jitter in your measurements. If you change the data rate "
                                "you are measuring at, it might change the duration that will work for the loop."),
            std::string::npos)
      << capture.text();
}

// Names and wave indices are per thread: timelines built at once on two threads get the texts of one.
TEST(FlowTest, ThreadsBuildIndependently) {
  const std::string document = elementListDocument(
      singleFrame(R"([{"pulse": {"duration": 1.6e-8, "i": {"vector": [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]}}}, {"triggerOutput": {"duration": 9.6e-8,
          "channels": [0]}}, {"waitForTrigger": {"source": "trigIn1", "slope": "rising"}}])"));
  // Built alone before the threads start, to serve as the reference.
  const std::string expected = buildFlow(document, kvtTiming())->getTarv();
  // Sized up front, so that a thread writes only to its own slot and the vector never moves its
  // strings; this is why no lock is needed.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value, as the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      // Repeating on one thread also shows that the counters start over with each build; otherwise
      // the second pass would not name its waves w0 and m1 again.
      for (int i = 0; i < 25; ++i) {
        const std::string tarv = buildFlow(document, kvtTiming())->getTarv();
        if (tarv != expected) {
          // Keeps the differing text for the report and stops; a slot left untouched means that
          // all 25 builds agreed.
          results[t] = tarv;
          return;
        }
      }
    });
  }
  // The slots may only be read once the threads that write them have ended.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, "");
  // These two make sure that the compared text depends on the counters at all: it holds a wave
  // index and two generated names, w0 and m1, numbered by one counter. The marker's 9.6e-8 s give
  // its 192 samples.
  EXPECT_NE(expected.find("assignWaveIndex(w0, 0);"), std::string::npos) << expected;
  EXPECT_NE(expected.find("wave m1 = marker(192, 1);"), std::string::npos) << expected;
}

}  // namespace
}  // namespace oxmira::timelinelib
