// Averaging, settling, start delay and remaining time of a lock-in sweep from the filter settings.

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "modules/common/demodulator_filter.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/lockin_test_support.h"
#include "modules/sweeper/sweep_timing.h"

namespace oxmira::detail {
namespace {

// Runs Averaging, SettlingTime, SweeperDelay and RemainingSweepTime against a shared
// SweeperParameters hub. Each is constructed on the hub; the tests then change the demodulator
// properties or the grid point index there and read the derived times and counts back from it. The
// remaining-time test takes its clock from a field that is advanced by hand, so its results do not
// depend on real time.
DemodulatorProperties demod(double tc, double rate, bool sinc = false, double frequency = 1000.0) {
  DemodulatorProperties p;
  p.timeConstant = tc;
  p.sampleRate = rate;
  p.order = 1;
  p.sinc = sinc;
  p.oscillatorFrequency = frequency;
  return p;
}

DemodulatorKey key(size_t index) {
  return DemodulatorKey{DeviceSerial(1), DemodulatorIndex(index)};
}

// The averaging time is the factor 5 times the largest time constant, and the counts are that time
// multiplied by the rate: 5 * 0.1 s = 0.5 s, which at 1000 Sa/s gives 500 samples for both
// demodulators. With sinc at 2 Hz the 0.5 s period exceeds the 0.1 s time constant, so 5 * 0.5 s =
// 2.5 s gives 2500.
TEST(LockinAveraging, SampleCountsFollowTheLargestTimeConstant) {
  struct Case {
    const char* what;
    DemodulatorsProperties demods;
    std::vector<size_t> counts;
    double time;
  };
  const Case cases[] = {
      {"none", {}, {}, 0.0},
      {"one at 1 kSa/s, 10 ms", {{key(0), demod(0.01, 1000)}}, {50}, 0.05},
      {"the larger time constant applies to both",
       {{key(0), demod(0.01, 1000)}, {key(1), demod(0.1, 1000)}},
       {500, 500},
       0.5},
      {"sinc at 2 Hz: one period", {{key(0), demod(0.1, 1000, true, 2.0)}}, {2500}, 2.5},
      {"NaN rate counts no samples", {{key(0), demod(0.01, std::nan(""))}}, {1}, std::nan("")},
  };
  for (const Case& c : cases) {
    SweeperParameters hub;
    Averaging averaging(hub);
    averaging.setMinSamples(1);
    averaging.setMinTime(0.001);
    averaging.setTcFactor(5);
    hub.setDemodulatorsProperties(c.demods);
    std::vector<size_t> counts;
    for (const auto& [k, n] : hub.numAveragingSamplesForDemods()) counts.push_back(n);
    EXPECT_EQ(counts, c.counts) << c.what;
    // NaN compares unequal to itself, so in the table it only marks the case whose expected time
    // is 0.
    if (std::isnan(c.time)) {
      EXPECT_EQ(hub.maxAveragingTime(), 0.0) << c.what;  // 1 / NaN is never the larger
    } else {
      EXPECT_DOUBLE_EQ(hub.maxAveragingTime(), c.time) << c.what;
    }
    // The general count stays at the minimum of 1 set above, whatever the counts per demodulator
    // are.
    EXPECT_EQ(hub.numAveragingSamples(), 1u);
  }
}

TEST(LockinSettlingTime, FilterSincAndMinimum) {
  SweeperParameters hub;
  SettlingTime settling(hub);
  settling.setMaxSettlingInaccuracy(0.01);
  EXPECT_EQ(hub.settlingTime(), 0.0);
  settling.setMinSettlingTime(0.2);
  EXPECT_EQ(hub.settlingTime(), 0.2);  // no demodulators
  hub.setDemodulatorsProperties({{key(0), demod(0.1, 1000)}});
  const double filter = DemodulatorFilter(1).inaccuracy2tc(0.01) * 0.1;
  EXPECT_DOUBLE_EQ(hub.settlingTime(), std::max(filter, 0.2));
  hub.setDemodulatorsProperties({{key(0), demod(0.1, 1000, true, 2.0)}});
  // The filter wait and the two sinc periods (2 / 2 Hz = 1 s) compete, and the larger one wins.
  EXPECT_DOUBLE_EQ(hub.settlingTime(), std::max(filter, 1.0));  // two periods at 2 Hz
  settling.setMinSettlingTime(5.0);
  EXPECT_EQ(hub.settlingTime(), 5.0);
}

TEST(LockinStartDelay, OnlyAtTheFirstPointAndOnlyFromTheNextStart) {
  SweeperParameters hub;
  SweeperDelay delay(hub);
  delay.setStartDelay(2.0);
  // Setting the delay alone publishes nothing; it takes effect when the index becomes 0 and is
  // cleared again at index 1.
  EXPECT_EQ(hub.measurementDelay(), 0.0);
  hub.setGridPointIndex(0);
  EXPECT_EQ(hub.measurementDelay(), 2.0);
  hub.setGridPointIndex(1);
  EXPECT_EQ(hub.measurementDelay(), 0.0);
}

class LockinRemainingTime : public ::testing::Test {
 protected:
  LockinRemainingTime()
      : constParameters(*fake.session), remaining(hub, constParameters, [this] { return now; }) {
    constParameters.gridPoints.assign(100, 1.0);
  }
  void advance(double seconds) { now += std::chrono::nanoseconds(static_cast<int64_t>(seconds * 1e9)); }

  testing::FakeLockinSession fake;
  SweeperParameters hub;
  ConstSweeperParameters constParameters;
  std::chrono::steady_clock::time_point now{};
  // Declared last because it is built from references to the hub and the parameters and reads the
  // clock field through the lambda.
  RemainingSweepTime remaining;
};

TEST_F(LockinRemainingTime, EstimatesFromTimingThenFromProgressAndCountsDown) {
  hub.setGridPointIndex(0);
  EXPECT_TRUE(std::isnan(hub.remainingSweepTime()));  // nothing known
  hub.setSettlingTime(0.1);
  hub.setMaxAveragingTime(0.05);
  hub.resetGridPointIndex();
  hub.setGridPointIndex(0);
  // 100 points * (0.1 s settling + 0.05 s averaging) = 15 s.
  EXPECT_NEAR(hub.remainingSweepTime(), 15.0, 1e-12);
  advance(2.0);
  hub.setGridPointIndex(10);
  // Measured progress now replaces the estimate: 10 points took 2 s, so the 90 left need 90 * 0.2
  // s = 18 s.
  EXPECT_NEAR(hub.remainingSweepTime(), 18.0, 1e-9);
  advance(0.5);
  remaining.updatePeriodically();
  // An update after only 0.5 s leaves the published value alone, but the time is not lost: the
  // next update subtracts the full 1.5 s.
  EXPECT_NEAR(hub.remainingSweepTime(), 18.0, 1e-9);
  advance(1.0);
  remaining.updatePeriodically();
  EXPECT_NEAR(hub.remainingSweepTime(), 16.5, 1e-9);
  advance(100.0);
  remaining.updatePeriodically();
  // The countdown stops at zero when the sweep takes longer than estimated.
  EXPECT_EQ(hub.remainingSweepTime(), 0.0);
}

}  // namespace
}  // namespace oxmira::detail
