// Sweeper waves built from node statistics: the result type that each statistics kind selects, and sweep
// points filled from statistics, checked entry by entry.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/node_statistics.h"
#include "utils/numbers.h"

namespace oxmira {
namespace {


// One row of the kind table. The factory builds the statistics only when the row runs, and the
// flag goes to makeCoreSweeperWave as its last argument. In these rows the flag changes the
// outcome only for KvtDemodStatistics, where false gives BasicDemod and true gives KvtDemod.
struct KindCase {
  const char* name;
  std::function<NodeStatistics()> make;
  bool kvtCenterFrequency;
  CoreSweeperWave::ResultType expected;
};

template <typename Kind>
NodeStatistics statisticsOf() {
  // A default NodeStatistics already accepts plain doubles, as the plain test below relies on;
  // init selects the requested kind before any sample is added.
  NodeStatistics statistics;
  statistics.init<Kind>();
  return statistics;
}

TEST(SweeperFromStatistics, ResultTypeFollowsStatisticsKind) {
  const std::vector<KindCase> cases{
      {"plain", statisticsOf<Statistics>, false, CoreSweeperWave::Double},
      {"demod", statisticsOf<DemodStatistics>, false, CoreSweeperWave::Demod},
      {"demod ignores center flag", statisticsOf<DemodStatistics>, true, CoreSweeperWave::Demod},
      {"vector demod", statisticsOf<KvtDemodStatistics>, false, CoreSweeperWave::BasicDemod},
      {"vector demod with center", statisticsOf<KvtDemodStatistics>, true, CoreSweeperWave::KvtDemod},
      {"pid", statisticsOf<KvtPidStatistics>, false, CoreSweeperWave::Pid},
      {"boxcar", statisticsOf<KvtBoxcarStatistics>, true, CoreSweeperWave::Double},
      {"aux input", statisticsOf<AuxInStatistics>, false, CoreSweeperWave::Double},
      {"impedance", statisticsOf<ImpedanceStatistics>, false, CoreSweeperWave::Impedance},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The four numbers differ from one another, so an argument that lands in the wrong header
    // field fails one of the checks below.
    const CoreSweeperWave wave = makeCoreSweeperWave(c.make(), 4, 7, 2, 1, c.kvtCenterFrequency);
    EXPECT_EQ(wave.header().sampleformat, c.expected);
    EXPECT_EQ(wave.header().samplecount, 4u);
    EXPECT_EQ(wave.header().flags, 7);
    EXPECT_EQ(wave.header().sweepmode, 2);
    EXPECT_EQ(wave.header().bandwidthmode, 1);
    // The type of the second argument picks the name list: a double asks for the double signals, a
    // uint64_t for the integer ones. Comparing sizes ties the wave built from statistics to the
    // list of its result type.
    EXPECT_EQ(wave.doubleSignals().size(), CoreSweeperWave::names(c.expected, 0.0).size());
    EXPECT_EQ(wave.uint64Signals().size(), CoreSweeperWave::names(c.expected, uint64_t{0}).size());
    for (const auto& [name, signal] : wave.doubleSignals()) {
      EXPECT_EQ(signal.size(), 4u) << name;
    }
  }
}

// Nonzero, mutually different settings, so that a value written to the wrong signal shows up.
// Tests that need another setting change their own copy.
CoreSweeperWaveParameters parameters() {
  CoreSweeperWaveParameters p;
  p.bandwidth = 10.0;
  p.tc = 0.1;
  p.tcmeas = 0.2;
  p.settling = 0.3;
  p.settimestamp = 1000;
  p.nexttimestamp = 2000;
  p.centerfrequency = 5e6;
  return p;
}

TEST(SweeperFromStatistics, PlainStatisticsFillOnePointOnly) {
  NodeStatistics statistics;
  // Only 1 and 3 count: the mean is 2, the deviation sqrt(((1-2)^2 + (3-2)^2) / (2-1)) = sqrt(2),
  // and the power (1 + 9) / 2 = 5.
  for (double v : {1.0, 3.0, kNaN}) {
    statistics.addData(v);
  }
  CoreSweeperWave wave = makeCoreSweeperWave(statistics, 3, 0, 0, 0, false);
  // Point 1 of 3 has a neighbour on either side, so a write that spills over in either direction
  // is noticed.
  wave.assignNodeStatistics(555, 42.0, statistics, parameters(), 1);

  EXPECT_EQ(wave.timestamp(), 555u);
  const struct {
    const char* name;
    double expected;
  } doubles[]{{"grid", 42.0}, {"bandwidth", 10.0}, {"value", 2.0}, {"stddev", std::sqrt(2.0)}, {"pwr", 5.0}};
  for (const auto& d : doubles) {
    const auto& signal = wave.doubleSignal(d.name);
    EXPECT_DOUBLE_EQ(signal[1], d.expected) << d.name;
    EXPECT_TRUE(std::isnan(signal[0]) && std::isnan(signal[2])) << d.name << ": other points untouched";
  }
  // The NaN sample is not counted.
  EXPECT_EQ(wave.uint64Signal("count"), (std::vector<uint64_t>{0, 2, 0}));
}

TEST(SweeperFromStatistics, DemodStatisticsFillEverySignal) {
  // The sample type has to match the kind selected here, so init comes before the first addData.
  NodeStatistics statistics = statisticsOf<DemodStatistics>();
  CoreDemodSample a;
  a.x = 3.0;
  a.y = 4.0;
  a.frequency = 100.0;
  a.phase = 9.0;  // carried by the sample, written to no signal
  a.auxin0 = 1.0;
  a.auxin1 = -1.0;
  // Copying a also gives b the same auxin1, which is why that signal expects a mean of -1 and a
  // power of 1.
  CoreDemodSample b = a;
  b.x = 3.0;
  b.y = 4.0;
  b.frequency = 300.0;
  // Together with the 1.0 of a, this gives a mean of 2 and a power of (1 + 9) / 2 = 5. The
  // frequencies 100 and 300 give a mean of 200, a deviation of sqrt((100^2 + 100^2) / 1) =
  // sqrt(20000) and a power of (10000 + 90000) / 2 = 50000.
  b.auxin0 = 3.0;
  CoreDemodSample ignored = a;
  ignored.y = kNaN;  // a sample without y is dropped entirely
  for (const auto& s : {a, b, ignored}) {
    statistics.addData(s);
  }
  CoreSweeperWave wave = makeCoreSweeperWave(statistics, 2, 0, 0, 0, false);
  wave.assignNodeStatistics(77, 1.5, statistics, parameters(), 0);

  // The phase is computed from x and y, not taken from the sample, whose own phase of 9.0 must not
  // appear.
  const double phase = std::atan2(4.0, 3.0);
  const struct {
    const char* name;
    double expected;
  } doubles[]{
      {"grid", 1.5},
      {"bandwidth", 10.0},
      {"tc", 0.1},
      {"tcmeas", 0.2},
      {"settling", 0.3},
      {"x", 3.0},
      {"xpwr", 9.0},
      {"xstddev", 0.0},
      {"y", 4.0},
      {"ypwr", 16.0},
      {"r", 5.0},
      {"rpwr", 25.0},
      {"phase", phase},
      {"phasestddev", 0.0},
      {"phasepwr", phase * phase},
      {"frequency", 200.0},
      {"frequencystddev", std::sqrt(20000.0)},
      {"frequencypwr", 50000.0},
      {"auxin0", 2.0},
      {"auxin0pwr", 5.0},
      {"auxin1", -1.0},
      {"auxin1pwr", 1.0},
  };
  for (const auto& d : doubles) {
    EXPECT_NEAR(wave.doubleSignal(d.name)[0], d.expected, 1e-9) << d.name;
    EXPECT_TRUE(std::isnan(wave.doubleSignal(d.name)[1])) << d.name;
  }
  // The third sample is not counted. Integer signals start at 0, since they have no NaN, so an
  // unwritten point reads 0 here and NaN in the double signals.
  EXPECT_EQ(wave.uint64Signal("count"), (std::vector<uint64_t>{2, 0}));
  EXPECT_EQ(wave.uint64Signal("settimestamp"), (std::vector<uint64_t>{1000, 0}));
  EXPECT_EQ(wave.uint64Signal("nexttimestamp"), (std::vector<uint64_t>{2000, 0}));
  EXPECT_EQ(wave.timestamp(), 77u);
}

TEST(SweeperFromStatistics, ImpedanceStatisticsWriteFlagsAndComplexParts) {
  NodeStatistics statistics = statisticsOf<ImpedanceStatistics>();
  // The braces zero the whole sample first, so fields not set below hold defined values.
  VXImpedanceSample s{};
  s.realz = 0.0;
  s.imagz = 2.0;
  s.frequency = 50.0;
  s.flags = 0x4;
  s.param0 = 1.0;
  s.param1 = 2.0;
  s.drive = 0.5;
  s.bias = -0.5;
  statistics.addData(s);
  // The second sample differs only in its flags. The means therefore stay those of one sample,
  // while the flags are combined by OR: 0x4 | 0x1 = 0x5.
  s.flags = 0x1;
  statistics.addData(s);
  CoreSweeperWave wave = makeCoreSweeperWave(statistics, 1, 0, 0, 0, false);
  wave.assignNodeStatistics(9, 2.0, statistics, parameters(), 0);

  EXPECT_EQ(wave.uint64Signal("flags")[0], 0x5u);
  EXPECT_EQ(wave.uint64Signal("count")[0], 2u);
  // With a zero real part, the magnitude equals imagz = 2 and the phase is atan2(2, 0), a quarter
  // turn; a plain division of the parts would fail here. For param1 = 2 the power is 2 * 2 = 4.
  const struct {
    const char* name;
    double expected;
  } doubles[]{{"realz", 0.0},      {"imagz", 2.0},     {"absz", 2.0},  {"phasez", std::atan2(2.0, 0.0)},
              {"param0", 1.0},     {"param1pwr", 4.0}, {"drive", 0.5}, {"bias", -0.5},
              {"frequency", 50.0}, {"settling", 0.3}};
  for (const auto& d : doubles) {
    EXPECT_NEAR(wave.doubleSignal(d.name)[0], d.expected, 1e-12) << d.name;
  }
}

TEST(SweeperFromStatistics, VectorDemodIntoBasicWaveSkipsCenterFrequencyAndKeepsGoing) {
  // Empty statistics: NaN for every statistic and count 0. A BasicDemod wave has no "centerfrequency":
  // that write is reported and skipped, the rest is written.
  const NodeStatistics statistics = statisticsOf<KvtDemodStatistics>();
  // The result type is given directly, so statistics of the vector kind meet a wave without the
  // extra signal. The parameters hold a finite center frequency, so the write is really attempted.
  CoreSweeperWave wave(CoreSweeperWave::BasicDemod, 3, 0, 0, 0);
  wave.assignNodeStatistics(1, 8.0, statistics, parameters(), 2);
  EXPECT_FALSE(wave.hasDoubleSignal("centerfrequency"));
  EXPECT_DOUBLE_EQ(wave.doubleSignal("grid")[2], 8.0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("settling")[2], 0.3);
  // This value proves that the integer writes went on after the skipped signal; the count of 0
  // below would also be the fill value of an unwritten point.
  EXPECT_EQ(wave.uint64Signal("nexttimestamp")[2], 2000u);
  EXPECT_EQ(wave.uint64Signal("count")[2], 0u);
  EXPECT_TRUE(std::isnan(wave.doubleSignal("x")[2]));

  // With the center flag the wave has the signal; a NaN center frequency leaves it untouched.
  CoreSweeperWave kvt = makeCoreSweeperWave(statistics, 2, 0, 0, 0, true);
  // Point 0 gets the finite center frequency of 5e6 and point 1 the NaN one, so both outcomes can
  // be read from one wave.
  kvt.assignNodeStatistics(1, 8.0, statistics, parameters(), 0);
  CoreSweeperWaveParameters noCenter = parameters();
  noCenter.centerfrequency = kNaN;
  kvt.assignNodeStatistics(2, 9.0, statistics, noCenter, 1);
  EXPECT_DOUBLE_EQ(kvt.doubleSignal("centerfrequency")[0], 5e6);
  EXPECT_TRUE(std::isnan(kvt.doubleSignal("centerfrequency")[1]));
  // The timestamp belongs to the whole wave, not to a point: the second assignment replaces the 1
  // set by the first.
  EXPECT_EQ(kvt.timestamp(), 2u);
}

TEST(SweeperFromStatistics, AuxInputWritesChannelZeroOnly) {
  // One sample: finite mean and power, NaN standard deviation; channel 1 is written nowhere.
  NodeStatistics statistics = statisticsOf<AuxInStatistics>();
  // Channel 0 holds 2.0, hence the power of 4; had the 7.0 of channel 1 been used, the mean would
  // be 7 and the power 49.
  statistics.addData(VXAuxInSample{0, 2.0, 7.0});
  CoreSweeperWave wave = makeCoreSweeperWave(statistics, 1, 0, 0, 0, false);
  wave.assignNodeStatistics(3, 0.25, statistics, parameters(), 0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("value")[0], 2.0);
  // The deviation divides by the count minus one, which leaves nothing to divide by after a single
  // sample.
  EXPECT_TRUE(std::isnan(wave.doubleSignal("stddev")[0]));
  EXPECT_DOUBLE_EQ(wave.doubleSignal("pwr")[0], 4.0);
  EXPECT_DOUBLE_EQ(wave.doubleSignal("grid")[0], 0.25);
  EXPECT_EQ(wave.uint64Signal("count")[0], 1u);
}

TEST(SweeperFromStatistics, IndexPastTheWaveThrowsAfterEarlierWrites) {
  NodeStatistics statistics;
  statistics.addData(1.0);
  CoreSweeperWave wave = makeCoreSweeperWave(statistics, 2, 0, 0, 0, false);
  // A wave of 2 points accepts the indices 0 and 1. The timestamp is updated before the index is
  // checked, and the exception does not roll it back, so a caller that catches it holds a partly
  // updated wave.
  EXPECT_THROW(wave.assignNodeStatistics(1, 0.0, statistics, parameters(), 2), std::out_of_range);
  EXPECT_EQ(wave.timestamp(), 1u);
}

}  // namespace
}  // namespace oxmira
