// What a timeline's measurements ask of the acquisition: the grid of an acquisition module, the measuring
// units' settings, and when each measurement starts.

#include <gtest/gtest.h>

#include "support/exception_message.h"
#include "timeline/timeline/timeline2/daq/daq_config.h"
#include "timeline/timeline/timeline2/daq/get_device_config.h"
#include "timeline/timeline/timeline2/sequence_builders.h"
#include "timeline/timeline/timeline_test_support.h"

namespace oxmira::timelinelib::daq {
namespace {

using namespace ir::testing;
using oxmira::testing::messageOf;

// Renders each entry as `key=value` in the configuration's own iteration order. The expected lists
// rely on that order, and so do the lookups by position below: entry 3 is the repetitions, entry 7
// the trigger node.
std::vector<std::string> describeConfig(const DaqConfig& config) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : config) {
    lines.push_back(std::visit([&](const auto& held) { return fmt::format("{}={}", key, held); }, value));
  }
  return lines;
}

// A leaf measuring on demodulator 0, as the body of a loop or sweep.
ir::Segment body(uint32_t repetitions = 1) {
  // The second argument of `leaf` is the length over all repetitions, not that of one pass:
  // `body(8)` is 512 samples, eight passes of 64.
  return leaf(Lines().measure(demod(0), {measurement(64, 1e6)}), 64 * repetitions, repetitions);
}

TEST(DaqConfigTest, LaysTheGridOutFromTheLoopsAndSweeps) {
  const auto fixed = [](const std::string& rows, const std::string& repetitions, const std::string& rowRepetition) {
    return std::vector<std::string>{"device=dev8",
                                    "grid/cols=100",
                                    "grid/mode=exact",
                                    "grid/repetitions=" + repetitions,
                                    "grid/rowrepetition=" + rowRepetition,
                                    "grid/rows=" + rows,
                                    "holdoff/time=0",
                                    "triggernode=/dev8/demods/2/sample.TrigIndex",
                                    "type=9"};
  };
  // Lengths follow from the nesting: 50 steps of 64 samples are 3200, ten such sweeps 32000, and
  // 50 steps of the eight-pass body of 512 samples 25600. The final `true` marks a sweep.
  const ir::Sequence sweep = sequence({around({body()}, 3200, 50, true)});
  const ir::Sequence loopAroundSweep = sequence({around({around({body()}, 3200, 50, true)}, 32000, 10)});
  const ir::Sequence sweepAroundLoop = sequence({around({body(8)}, 25600, 50, true)});
  // Where the loop stands decides its place in the grid. Around the sweep, ten passes repeat the
  // whole grid of 50 rows. Inside the sweep, averaging repeats each row eight times before the
  // next, which is row repetition 1. Without an operation nothing is folded together, and 50 steps
  // of 8 passes need 400 rows.
  const struct {
    std::string name;
    const ir::Sequence* sequence;
    std::string operation;
    std::vector<std::string> config;
  } rows[] = {
      {"a sweep, its body of one pass dropped", &sweep, "avg", fixed("50", "1", "0")},
      {"a loop around a sweep", &loopAroundSweep, "std", fixed("50", "10", "0")},
      {"a sweep around a loop", &sweepAroundLoop, "avg", fixed("50", "8", "1")},
      {"a sweep around a loop, not averaged", &sweepAroundLoop, "", fixed("400", "1", "0")},
      {"a loop of one level", nullptr, "avg", {}},
  };
  for (const auto& row : rows) {
    DaqConfigParams params{row.sequence, "dev8", "demod", 2, 100, 1e6, row.operation};
    auto expected = row.config;
    // Without a sequence there is nothing to count: rows, repetitions and row repetition are left
    // out of the configuration, not written as zero.
    if (row.sequence == nullptr) {
      expected = {"device=dev8", "grid/cols=100", "grid/mode=exact", "holdoff/time=0",
                  "triggernode=/dev8/demods/2/sample.TrigIndex", "type=9"};
    }
    EXPECT_EQ(describeConfig(buildDaqConfig(params)), expected) << row.name;
  }
  // A loop without a sweep: the four repetitions of the body become grid repetitions when
  // averaging. A pid's trigger node lies one level deeper than a demodulator's, under `stream`.
  const ir::Sequence plainLoop = sequence({body(4)});
  EXPECT_EQ(describeConfig(buildDaqConfig({&plainLoop, "dev8", "pid", 1, 10, 1e3, "avg"}))[7],
            "triggernode=/dev8/pids/1/stream/sample.TrigIndex");
  EXPECT_EQ(describeConfig(buildDaqConfig({&plainLoop, "dev8", "pid", 1, 10, 1e3, "avg"}))[3], "grid/repetitions=4");
  const ir::Sequence nothing = sequence({variableDuration(32, 0)});
  EXPECT_EQ(describeConfig(buildDaqConfig({&nothing, "dev8", "demod", 0, 10, 1e3, "avg"}))[3], "grid/repetitions=1");

  // The two sweeps follow each other, with one repetition each, and still meet the refusal of
  // nested sweeps; it takes neither nesting nor a second step.
  const ir::Sequence twoSweeps = sequence({around({body()}, 64, 1, true), around({body()}, 64, 1, true)});
  const ir::Sequence threeLevels = sequence({around({around({body(2)}, 256, 2)}, 512, 2)});
  EXPECT_EQ(messageOf<VXAPIException>([&] { (void)buildDaqConfig({&twoSweeps, "dev8", "demod", 0, 10, 1e3, ""}); }),
            "Nested sweeps are not supported.");
  EXPECT_EQ(messageOf<VXAPIException>([&] { (void)buildDaqConfig({&threeLevels, "dev8", "demod", 0, 10, 1e3, ""}); }),
            "Nested loops with three or more levels are not supported.");

  // The first leaf is given pid, scope and demodulator in that order, and the sinks come out as
  // scope, demodulator, pid, the key order of a leaf's measurements. The second leaf adds `demod1`
  // again: a line measured in two leaves is listed twice.
  const ir::Sequence sinks = sequence({around({leaf(Lines().measure(pid(3), {}).measure(scope(0), {}).measure(demod(1), {}), 32),
                                               leaf(Lines().measure(demod(1), {}), 32)},
                                              64, 1)});
  EXPECT_EQ(getTriggerSinks(sinks), (std::vector<std::string>{"scope0", "demod1", "pid3", "demod1"}));
}

// Only the loops nested around the acquired line's measurements count, and each measurement of a pass is a
// row: what lies beside them (a command, a silence, a sibling block, another line's measurements) adds no
// level.
TEST(DaqConfigTest, CountsTheLoopsNestedAroundTheLinesMeasurements) {
  // Makes a leaf that measures `count` times in a pass on one demodulator. Measurements per pass
  // and repetitions are set apart because averaging folds the repetitions but keeps the
  // measurements of a pass in rows of their own.
  const auto measuring = [](uint32_t line, size_t count, uint32_t repetitions = 1) {
    return leaf(Lines().measure(demod(line), std::vector<ir::MeasurementElement>(count, measurement(64, 1e6))),
                64 * count * repetitions, repetitions);
  };
  const ir::Segment commandLeaf = leaf(Lines().commands({command(32, ir::SetOscillatorFrequency{0, stepped(1e6, 1e3)})}), 32);
  const ir::Segment silent = leaf(Lines().generator(sigout(0), {delay(64)}), 64);
  const ir::Sequence frequencySweep = sequence({around({commandLeaf, measuring(0, 1)}, 4800, 50, true)});
  // The wait grows by 32 samples with each step, so the passes differ in length and the rows
  // cannot be had by dividing the total by one pass. They come from the steps and the measurements
  // in a pass.
  const ir::Sequence delaySweepBetween =
      sequence({around({measuring(0, 1), variableDuration(32, 32), silent}, 99999, 50, true)});
  const ir::Sequence delaySweepAround =
      sequence({around({measuring(0, 1), variableDuration(32, 32), measuring(0, 1)}, 99999, 50, true)});
  // Ten passes of two measurements are 20 rows as they stand. Averaged, the two measurements stay
  // apart as 2 rows, and the ten passes become repetitions of that grid.
  const ir::Sequence measuredTwice = sequence({measuring(0, 2, 10)});
  const ir::Sequence twoSections = sequence({around({measuring(0, 1), silent, measuring(0, 1)}, 1920, 10)});
  const ir::Sequence besideALoop = sequence({around({measuring(0, 1), silent, measuring(1, 1, 8)}, 5760, 10)});
  // Not averaged, 10 by 8 passes of 2 measurements are 160 rows. Row repetition needs the repeats
  // of a row in direct succession, but here the two measurements of a pass alternate, so averaging
  // is refused.
  const ir::Sequence loopAroundTwice = sequence({around({measuring(0, 2, 8)}, 10240, 10)});
  const ir::Sequence threeLoops = sequence({around({silent, around({measuring(0, 1, 2)}, 256, 2)}, 1024, 2)});
  const struct {
    std::string name;
    const ir::Sequence* sequence;
    uint32_t line;
    std::string operation;
    // rows, repetitions, row repetition; or the refusal
    std::string grid;
  } rows[] = {
      {"a frequency sweep beside its command", &frequencySweep, 0, "", "50 1 0"},
      {"a frequency sweep, averaged", &frequencySweep, 0, "avg", "50 1 0"},
      {"a delay sweep, silence after the wait", &delaySweepBetween, 0, "", "50 1 0"},
      {"a delay sweep measuring on both sides", &delaySweepAround, 0, "", "100 1 0"},
      {"a delay sweep measuring on both sides, averaged", &delaySweepAround, 0, "avg", "100 1 0"},
      {"a loop measuring twice a pass", &measuredTwice, 0, "", "20 1 0"},
      {"a loop measuring twice a pass, averaged", &measuredTwice, 0, "std", "2 10 0"},
      {"a loop of two measuring sections", &twoSections, 0, "avg", "2 10 0"},
      {"the line beside a loop", &besideALoop, 0, "", "10 1 0"},
      {"the line of the loop beside it", &besideALoop, 1, "", "80 1 0"},
      {"the line of the loop beside it, averaged", &besideALoop, 1, "avg", "10 8 1"},
      {"a loop around a pass measuring twice", &loopAroundTwice, 0, "", "160 1 0"},
      {"a loop around a pass measuring twice, averaged pass by pass", &loopAroundTwice, 0, "avg",
       "Averaging a loop that measures a line 2 times per pass is not supported."},
      {"three loops nested around the measurement", &threeLoops, 0, "",
       "Nested loops with three or more levels are not supported."},
  };
  // Brings both outcomes into one text, so that a table column can hold the three counts or the
  // refusal. `std::get<int64_t>` throws for a count held as another type, and `at` for a missing
  // one.
  const auto gridOf = [](const DaqConfigParams& params) -> std::string {
    try {
      const DaqConfig config = buildDaqConfig(params);
      return fmt::format("{} {} {}", std::get<int64_t>(config.at("grid/rows")),
                         std::get<int64_t>(config.at("grid/repetitions")),
                         std::get<int64_t>(config.at("grid/rowrepetition")));
    } catch (const VXAPIException& error) {
      return error.what();
    }
  };
  for (const auto& row : rows) {
    EXPECT_EQ(gridOf({row.sequence, "dev8", "demod", row.line, 10, 1e6, row.operation}), row.grid) << row.name;
  }
}

std::vector<std::string> describeNodes(const std::vector<NodeSetting>& nodes) {
  std::vector<std::string> lines;
  for (const auto& [path, value] : nodes) {
    lines.push_back(std::visit([&](const auto& held) { return fmt::format("{}={}", path, held); }, value));
  }
  return lines;
}

TEST(DaqDeviceConfigTest, ArmsTheUnitsOfTheFirstMeasurementOfEach) {
  // 1 GSa/s: 10,000,000 samples are 0.01 s.
  testing::FakeTiming timing;
  timing.samplesPerNanosecond = 1;
  // The first measurement of each unit sets its rate and count. Demodulator 0 gets 0.01 s at 1000
  // per second, so 10 samples; demodulator 3 gets 0.001 s at 500, though a later leaf measures it
  // at 4000. For the pid the leading delay is skipped, and 0.001 s at 2000 make 2 samples.
  const ir::Sequence sequence = ir::testing::sequence(
      {leaf(Lines()
                .measure(demod(0), {measurement(10000000, 1000), measurement(5000000, 2000)})
                .measure(demod(3), {measurement(1000000, 500)})
                .measure(pid(1), {delay(100), measurement(1000000, 2000)}),
            10000000),
       variableDuration(10, 0),
       leaf(Lines().measure(demod(3), {measurement(2000, 4000)}), 2000)});
  const DeviceConfig config = getDeviceConfig(sequence, timing);
  ASSERT_EQ(config.demods.size(), 2u);
  EXPECT_EQ(config.demods.at(0).rate, 1000);
  EXPECT_EQ(config.demods.at(0).numSamples, 10);
  EXPECT_EQ(config.demods.at(3).rate, 500);
  EXPECT_EQ(config.demods.at(3).numSamples, 1);  // 0.5 rounds away from zero
  // For each unit the enable comes last, after its trigger, length and rate. The grid rate of 500
  // is the lower of the two demodulator rates. The index passed in shows in the `/raw/awgs` path
  // and in the trigger: 16 for index 0 here, 17 for index 1 with the scope below.
  EXPECT_EQ(describeNodes(getDeviceNodes(config, 0)),
            (std::vector<std::string>{"/demods/0/trigger/triggeracq=1", "/demods/0/trigger/source=16",
                                      "/demods/0/burstlen=10", "/demods/0/rate=1000", "/demods/0/enable=1",
                                      "/demods/3/trigger/triggeracq=1", "/demods/3/trigger/source=16",
                                      "/demods/3/burstlen=1", "/demods/3/rate=500", "/demods/3/enable=1",
                                      "/pids/1/stream/trigger/triggeracq=1", "/pids/1/stream/trigger/source=16",
                                      "/pids/1/stream/burstlen=2", "/pids/1/stream/rate=2000",
                                      "/pids/1/stream/enable=1", "/raw/awgs/0/gridsource=1",
                                      "/raw/awgs/0/demodgridrate=500"}));

  // Without a demodulator the grid source is 0 and no grid rate is written.
  DeviceConfig scopeOnly;
  scopeOnly.scopes[0] = {1e6, 1024};
  EXPECT_EQ(describeNodes(getDeviceNodes(scopeOnly, 1)),
            (std::vector<std::string>{"/scopes/0/trigger/enable=1", "/scopes/0/trigger/channel=17",
                                      "/scopes/0/length=1024", "/scopes/0/rate=1000000", "/scopes/0/single=0",
                                      "/scopes/0/enable=1", "/raw/awgs/1/gridsource=0"}));
  EXPECT_EQ(messageOf<VXIOException>([&] {
              (void)getDeviceConfig(ir::testing::sequence({leaf(Lines().measure(demod(0), {ir::Measurement{ir::Samples(64), nullptr}}), 64)}),
                                    timing);
            }),
            "A measurement of the sequence has no parameters.");
}

TEST(DaqDeviceConfigTest, TimesEveryMeasurementOfEveryRepetition) {
  testing::FakeTiming timing;
  timing.samplesPerNanosecond = 1;
  const auto times = [&](const ir::Sequence& sequence) { return extractMeasurementTiming(sequence, timing); };
  // The timings compare exactly, without a tolerance, so the expected values are made by one
  // multiplication of the sample count; a literal such as 1.1e-6 could differ from it in the last
  // bit.
  const auto seconds = [](std::initializer_list<double> samples) {
    std::vector<double> list;
    for (const double sample : samples) list.push_back(sample * 1e-9);
    return list;
  };
  // 3000 samples over 3 repetitions are 1000 a pass, so the start behind the delay of 100 recurs
  // at 100, 1100 and 2100.
  EXPECT_EQ(times(sequence({leaf(Lines().measure(demod(0), {delay(100), measurement(50, 1e6)}), 3000, 3)})),
            (MeasurementTiming{{"demod0", seconds({100, 1100, 2100})}}));
  // A segment of no repetitions takes no time; a variable duration grows with each repetition.
  EXPECT_EQ(times(sequence({leaf(Lines().measure(scope(0), {measurement(50, 1e6)}), 500, 0), variableDuration(7, 5),
                            around({variableDuration(100, 10), leaf(Lines().measure(pid(2), {measurement(50, 1e6)}), 50)},
                                   480, 3, true)})),
            (MeasurementTiming{{"pid2", seconds({7 + 100, 7 + 150 + 110, 7 + 310 + 120})}}));
  // Padding after nested content is played after each repetition.
  EXPECT_EQ(times(sequence({around({leaf(Lines().measure(demod(1), {measurement(50, 1e6)}), 100)}, 600, 3)})),
            (MeasurementTiming{{"demod1", seconds({0, 200, 400})}}));
  // A variable duration moves only what follows it: by 10 more samples with each repetition.
  const ir::Segment before = leaf(Lines().measure(demod(0), {measurement(50, 1e6)}), 50);
  const ir::Segment after = leaf(Lines().measure(demod(1), {measurement(50, 1e6)}), 50);
  // The passes take 50 + 100 + 50 = 200, then 210 and 220 samples, 630 together. So `demod0`
  // starts at 0, 200 and 410, and `demod1` behind the wait at 150, 200 + 50 + 110 = 360 and 410 +
  // 50 + 120 = 580.
  EXPECT_EQ(times(sequence({around({before, variableDuration(100, 10), after}, 630, 3, true)})),
            (MeasurementTiming{{"demod0", seconds({0, 200, 410})}, {"demod1", seconds({150, 360, 580})}}));
}

// However often a timeline measures, a line lists the starts of one acquisition grid's rows, and all lines
// together a bounded number beyond their first: the starts of later repetitions are never walked.
TEST(DaqDeviceConfigTest, ListsAsManyStartsAsAnAcquisitionGridHasRows) {
  testing::FakeTiming timing;
  timing.samplesPerNanosecond = 1;
  // The largest 32-bit repetition count; walking each repetition would take billions of steps. The
  // lengths are multiplied as 64-bit values, since 1000 times this does not fit in 32 bits.
  constexpr uint32_t kMost = 4294967295u;
  const auto times = [&](const ir::Sequence& sequence) { return extractMeasurementTiming(sequence, timing); };
  // The start of the pid line depends on the full length of the leaf before it, not on the starts
  // listed there: the bound shortens the list, not the time.
  const auto often = times(sequence({leaf(Lines().measure(demod(0), {delay(100), measurement(50, 1e6)}), 1000ull * kMost, kMost),
                                     leaf(Lines().measure(pid(1), {measurement(50, 1e6)}), 50)}));
  const auto& demodStarts = often.at("demod0");
  ASSERT_EQ(demodStarts.size(), kMaxListedMeasurementStarts);
  EXPECT_DOUBLE_EQ(demodStarts.back(), (100 + 1000.0 * (kMaxListedMeasurementStarts - 1)) * 1e-9);
  // A line after them starts where they end.
  EXPECT_EQ(often.at("pid1"), (std::vector<double>{1000.0 * kMost * 1e-9}));
  // Repetitions without a measurement are not walked either.
  EXPECT_TRUE(times(sequence({leaf(Lines().generator(sigout(0), {delay(64)}), 64ull * kMost, kMost)})).empty());
  // Many lines, each measured ever again: every line keeps its first start, and the rest stops at the bound.
  Lines many;
  // One leaf holds all 100 lines, so their repetitions compete for the common bound. The 100 first
  // starts do not count against it, hence the sum of 100 plus the bound below.
  for (uint32_t line = 0; line < 100; ++line) many.measure(demod(line), {measurement(50, 1e6)});
  const auto all = times(sequence({leaf(many, 50ull * kMost, kMost)}));
  size_t listed = 0;
  for (const auto& [line, starts] : all) listed += starts.size();
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(listed, 100 + kMaxListedMeasurementStartsInAll);
}

}  // namespace
}  // namespace oxmira::timelinelib::daq
