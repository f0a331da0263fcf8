#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include <fmt/format.h>

#include <vector>

#include "logging/log_capture.h"
#include "timeline/timeline/timeline2/block_tree_test_support.h"
#include "timeline/timeline/timeline2/is_timeline2.h"

namespace oxmira::timelinelib::block_tree {
namespace {

using namespace testing;  // NOLINT: the test support of this folder

const std::string kPulseSection = section(R"("sigout0": [)" + pulse(64e-9) + "]");

TEST(TimelineEntryTest, ReadsDocumentsOfSupportedVersions) {
  const auto& kvt = kvtTiming();
  EXPECT_TRUE(isTimeline2(json(R"({"block": 1})")));
  EXPECT_FALSE(isTimeline2(json("[1, 2]")));
  EXPECT_FALSE(isTimeline2(json(R"({"flow": []})")));
  for (const char* version : {"1.0.0", "0.9.0", "1.0.0-beta"}) {
    // The schema admits no pre-release suffix; the reader drops it.
    const auto sequence = transformToIr(json(document(block(kPulseSection, R"("iterations": 4)"), version)), kvt);
    const auto& root = std::get<ir::Segment>(sequence.segments.at(0));
    EXPECT_EQ(root.repetitions, 4u) << version;
    EXPECT_EQ(root.samples.value(), 4u * 128u) << version;
  }
  for (const char* version : {"1.0.1", "1.1.0"}) {
    EXPECT_EQ(failure([&] { (void)transformToIr(json(document(block(kPulseSection), version)), kvt); }),
              fmt::format("Unsupported timeline-json schema version ({}), consider upgrading Kestro.\n  @ /meta/schemaVersion",
                          version));
  }
  EXPECT_EQ(failure([&] { (void)transformToIr(json(document(block(kPulseSection), "one")), kvt); }),
            "Invalid version expression: 'one'.\n  @ /meta");
  EXPECT_EQ(failure([&] { (void)transformToIr(json("[]"), kvt); }), "not an object\n  @ ");
  // Written back, the version is always the one supported.
  const Block block = readBlock(R"({"type": "block", "sequence": [)" + kPulseSection + "]}", kvt);
  EXPECT_EQ(jsonText(getTimelineJson(block, kvt)).substr(0, 34), R"({"meta":{"schemaVersion":"1.0.0"},)");
}

TEST(TimelineEntryTest, ListsEveryErrorOfTheFoldedTree) {
  const auto& kvt = kvtTiming();
  const std::string twoRows = R"({"type": "section", "sections": [[)" + kPulseSection + "], [" + kPulseSection + "]]}";
  EXPECT_EQ(failure([&] {
              (void)sequenceOf(document(block(twoRows + ", " + section(R"("sigout1": [)" + pulse(64e-9) + "]"))), kvt);
            }),
            "The Timeline sequence could not be compiled due to the following error(s):\n"
            "\t- Duplicated line 'sigout0'.\n"
            "\t- Signal Output limit exceeded: 2 used, but the maximum is 1.");
  const struct {
    std::string items;
    std::string params;
    std::string text;
  } sweeps[] = {
      {kPulseSection, R"("iterations": 2, "sweep": {"quantity": "delay", "start": 0, "stop": 1e-6})",
       "A delay sweep block's sequence must contain exactly one 'sweepDelay', but 0 were found. Add a 'sweepDelay' to "
       "the sequence."},
      {R"({"type": "sweepDelay"}, {"type": "sweepDelay"}, )" + kPulseSection,
       R"("iterations": 2, "sweep": {"quantity": "delay", "start": 0, "stop": 1e-6})",
       "A delay sweep block's sequence must contain exactly one 'sweepDelay', but 2 were found. Remove the extra "
       "'sweepDelay' entries."},
      {kPulseSection, R"("iterations": 2, "sweep": {"quantity": "phase", "target": "sineGen0", "start": 0, "stop": 90})",
       "A parameter sweep block's sequence must contain exactly one 'setSweepParameter', but 0 were found. Add a "
       "'setSweepParameter' to the sequence."},
      {R"({"type": "sweepDelay"}, )" + kPulseSection, R"("iterations": 1)",
       "'sweepDelay' can only be used in the sequence of a delay sweep block."},
      {R"({"type": "setSweepParameter"}, )" + kPulseSection, R"("iterations": 1)",
       "'setSweepParameter' can only be used in the sequence of a parameter sweep block."},
  };
  for (const auto& row : sweeps) {
    EXPECT_EQ(failure([&] { (void)sequenceOf(document(block(row.items, row.params)), kvt); }),
              "The Timeline sequence could not be compiled due to the following error(s):\n\t- " + row.text)
        << row.text;
  }
  EXPECT_EQ(toString(Issue(OutOfWaveformMemory{1000, 500})),
            "Waveform memory (pulses and triggers) exceeded: 1000 samples requested, but the maximum is 500.");
  EXPECT_EQ(toString(Issue(OverusedLine{ir::toSignalLineId("demod1")})), "Overused line 'demod1'.");
  // A sweep placed by its marker compiles.
  const auto swept = sequenceOf(
      document(block(R"({"type": "setSweepParameter"}, )" + kPulseSection,
                     R"("iterations": 3, "sweep": {"quantity": "frequency", "target": "osc0", "start": 1e6, "stop": 3e6})")),
      kvt);
  EXPECT_TRUE(std::get<ir::Segment>(swept.segments.at(0)).isSwept);
}

TEST(TimelineEntryTest, AWarningAloneLetsTheTimelineCompile) {
  FakeTiming timing;
  timing.samplesPerNanosecond = 1;
  // A scope recording at 1 GSa/s for 1.1 s: far more than the data path carries, which is only a warning.
  const auto sequence = sequenceOf(
      document(block(section(R"("scope0": [{"type": "measurement", "rate": 1e9, "duration": 1.1}])"))), timing);
  EXPECT_EQ(std::get<ir::Segment>(sequence.segments.at(0)).samples.value(), 1100000000u);
  EXPECT_EQ(toString(Issue(TooManySamplesPerSec{5, 2.5, 3})),
            "The requested data volume of 5 samples at an effective data rate of 2.5 exceeds the available data-transfer "
            "bandwidth (3 Sa/s).");
}

// The instrument's alignment lengthens a delay sweep's step: 10 points over 1 us keep fewer points over the same
// range. The folding stays; the read tells it, in the log and to its caller, with the points asked for and kept.
TEST(TimelineEntryTest, ADelaySweepThatKeepsFewerPointsIsTold) {
  const auto& kvt = kvtTiming();
  const auto sweep = [](const std::string& stop) {
    return document(block(R"({"type": "sweepDelay"}, )" +
                              section(R"("demod0": [{"type": "measurement", "rate": 1e6, "duration": 2e-5}])"),
                          R"("iterations": 10, "sweep": {"quantity": "delay", "start": 0, "stop": )" + stop + "}"));
  };
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  std::vector<std::string> warnings;
  const auto sequence = transformToIr(json(sweep("1e-6")), kvt, &warnings);
  const uint32_t kept = std::get<ir::Segment>(sequence.segments.at(0)).repetitions;
  ASSERT_LT(kept, 10u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].substr(0, 36), "The delay sweep asks for 10 points 1");
  EXPECT_NE(warnings[0].find(fmt::format(", so {} points are kept over the range asked for ({} points dropped).", kept,
                                         10 - kept)),
            std::string::npos)
      << warnings[0];
  // The caller that collects the warnings tells them; a read without one logs them.
  EXPECT_EQ(capture.text().find(warnings[0]), std::string::npos) << capture.text();
  (void)transformToIr(json(sweep("1e-6")), kvt);
  EXPECT_NE(capture.text().find(warnings[0]), std::string::npos) << capture.text();
  // A step far longer than the alignment keeps every point, without a word.
  warnings.clear();
  (void)transformToIr(json(sweep("9e-3")), kvt, &warnings);
  EXPECT_TRUE(warnings.empty()) << warnings.front();
}

// A sweep keeps the points its start, its stop and the instrument's steps leave: one whose stop is not above its
// start keeps one or two (the count stays as the read makes it), and the read says so, naming the sweep's start and
// stop as written, the points asked for and those kept. (marker, block parameters, the warning up to the points
// kept, the rest after them; no text: no warning)
TEST(TimelineEntryTest, ASweepThatKeepsFewerPointsThanItAskedForIsTold) {
  const auto& kvt = kvtTiming();
  const std::string upwards = ", but a sweep runs upwards from its start and this stop is not above it: ";
  const struct {
    const char* marker;
    std::string params;
    std::string text;
    std::string points;
  } rows[] = {
      {"setSweepParameter",
       R"("iterations": 5, "sweep": {"quantity": "frequency", "target": "osc0", "start": 110e3, "stop": 90e3})",
       "The frequency sweep of osc0 asks for 5 points from 110000 Hz to 90000 Hz" + upwards,
       "1 point is kept, at 110000 Hz (4 points dropped)."},
      {"setSweepParameter",
       R"("iterations": 5, "sweep": {"quantity": "frequency", "target": "osc1", "start": 1e5, "stop": 1e5})",
       "The frequency sweep of osc1 asks for 5 points from 100000 Hz to 100000 Hz" + upwards,
       "1 point is kept, at 100000 Hz (4 points dropped)."},
      {"setSweepParameter",
       R"("iterations": 3, "sweep": {"quantity": "gain", "target": "sigout0", "start": 0.5, "stop": 0.25})",
       "The gain sweep of sigout0 asks for 3 points from 0.5 to 0.25" + upwards, "2 points are kept, from 0.5 in steps of "},
      {"setSweepParameter",
       R"("iterations": 4, "sweep": {"quantity": "phase", "target": "sineGen0", "start": 90, "stop": 90})",
       "The phase sweep of sineGen0 asks for 4 points from 90 degrees to 90 degrees" + upwards,
       "2 points are kept, from 90 degrees in steps of "},
      {"sweepDelay", R"("iterations": 10, "sweep": {"quantity": "delay", "start": 1e-6, "stop": 0})",
       "The delay sweep asks for 10 points from 1000 ns to 0 ns" + upwards, "2 points are kept, from 10"},
      {"sweepDelay", R"("iterations": 10, "sweep": {"quantity": "delay", "start": 0, "stop": 1e-9})",
       "The delay sweep asks for 10 points from 0 ns to 1 ns; fitted to the instrument's steps, ",
       "2 points are kept, from "},
      {"setSweepParameter",
       R"("iterations": 5, "sweep": {"quantity": "frequency", "target": "osc0", "start": 90e3, "stop": 110e3})", "",
       ""},
      {"setSweepParameter", R"("sweep": {"quantity": "frequency", "target": "osc0", "start": 1e5, "stop": 1e5})", "",
       ""},
  };
  for (const auto& row : rows) {
    const std::string marker = fmt::format(R"({{"type": "{}"}}, )", row.marker);
    std::vector<std::string> warnings;
    const auto sequence = transformToIr(json(document(block(marker + kPulseSection, row.params))), kvt, &warnings);
    if (row.text.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      continue;
    }
    ASSERT_EQ(warnings.size(), 1u) << row.params;
    const std::string& warning = warnings[0];
    EXPECT_EQ(warning.substr(0, row.text.size()), row.text) << warning;
    EXPECT_EQ(warning.substr(row.text.size(), row.points.size()), row.points) << warning;
    // The points told kept are those the instrument runs, the others dropped.
    const uint32_t kept = std::get<ir::Segment>(sequence.segments.at(0)).repetitions;
    const uint32_t asked = std::stoul(row.params.substr(std::string_view(R"("iterations": )").size()));
    EXPECT_EQ(warning.substr(row.text.size(), 2), fmt::format("{} ", kept)) << warning;
    EXPECT_TRUE(warning.ends_with(fmt::format(" ({} point{} dropped).", asked - kept, asked - kept == 1 ? "" : "s")))
        << warning;
  }
}

// The deepest document the reader accepts: blocks nested until a custom pulse's sample list lies at the depth
// limit.
std::string deepestDocument(int blocks = 13) {
  std::string inner = section(R"("sigout0": [{"type": "pulse", "waveform": "custom", "i": [0.5], "q": [0.5], "duration": 1e-7}])");
  // The document is depth 1, each block adds 2 (object and sequence), the section with its line and pulse 4 and
  // the sample list 1: 13 blocks reach 32.
  for (int i = 0; i < blocks; ++i) inner = block(inner);
  return document(inner);
}

void* runDeepest(void* result) {
  *static_cast<std::string*>(result) = failure([] {
    const auto sequence = sequenceOf(deepestDocument(), kvtTiming());
    const auto written = getTimelineJson(readBlock(jsonText(json(deepestDocument()).at("block")), kvtTiming()), kvtTiming());
    (void)written;
  });
  return nullptr;
}

TEST(TimelineHostileTest, TheDeepestDocumentRunsOnAModuleThreadStack) {
  std::string result;
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, size_t{8} << 20), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, runDeepest, &result), 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
  EXPECT_EQ(result, "<none>");
  // One level more is refused when parsed.
  EXPECT_NE(failure([] { (void)json(deepestDocument(14)); }).find("too deep"), std::string::npos);
}

TEST(TimelineHostileTest, RefusesLengthsBeyondSixtyFourBits) {
  const auto& kvt = kvtTiming();
  // A day-long section repeated 4294967295 times: the block's length is refused at its pointer.
  const std::string day = section(R"("sigout0": [)" + delay(86400) + "]");
  EXPECT_EQ(failure([&] { (void)sequenceOf(document(block(block(day, R"("iterations": 4294967295)"))), kvt); }),
            "The timeline is too long: its sample counts exceed 64 bits.\n  @ /block/sequence/0");
  // Two lines recording every 86399999 and 86400000 seconds' worth of samples: their lcm exceeds 64 bits.
  FakeTiming slow;
  slow.samplesPerNanosecond = 1;
  const std::string coprime = section(fmt::format(R"("demod0": [{{"type": "measurement", "rate": {}}}], "pid0": [{{"type": "measurement", "rate": {}}}])",
                                                  1.0 / 86399.999999, 1.0 / 86399.999998));
  EXPECT_EQ(failure([&] { (void)sequenceOf(document(block(coprime)), slow); }),
            "The timeline is too long: its sample counts exceed 64 bits.\n  @ /block");
}

}  // namespace
}  // namespace oxmira::timelinelib::block_tree
