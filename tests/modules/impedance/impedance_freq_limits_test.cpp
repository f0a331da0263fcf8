// The centred moving average and the frequency limit of a load trace's roll-off.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "logging/log_capture.h"
#include "modules/common/filter_zero_phase_moving_average.h"
#include "modules/impedance/calib_traces.h"
#include "modules/impedance/impedance_module.h"

namespace oxmira {
namespace {

using Complex = std::complex<double>;
using logging::testing::LogCapture;

// The window is five points wide and shrinks evenly on both sides near an end: one point at the
// first and last index, three next to them. For example y[2] is the mean of x[0] to x[4], (1-1i +
// 10+5i) / 5 = (11+4i) / 5.
TEST(FilterZeroPhaseMovingAverage, MeansOverCentredWindowsThatNarrowAtTheEnds) {
  const FilterZeroPhaseMovingAverage filter;
  std::vector<Complex> y;
  filter.applyInternal({1, 2, 3, 4, 5, 6}, y);
  EXPECT_EQ(y, (std::vector<Complex>{1, 2, 3, 4, 5, 6})) << "a ramp is its own mean";

  // The few values other than zero sit at both ends and in the middle, so each output shows which
  // inputs its window took in.
  const std::vector<Complex> x = {{1, -1}, 0, 0, 0, {10, 5}, 0, 0, {7, 7}};
  filter.applyInternal(x, y);
  const std::vector<Complex> expected = {{1, -1}, Complex(1, -1) / 3.0, Complex(11, 4) / 5.0, Complex(10, 5) / 5.0,
                                         Complex(10, 5) / 5.0, Complex(17, 12) / 5.0, Complex(7, 7) / 3.0, {7, 7}};
  ASSERT_EQ(y.size(), expected.size());
  for (size_t k = 0; k < y.size(); ++k) {
    EXPECT_NEAR(y[k].real(), expected[k].real(), 1e-12) << k;
    EXPECT_NEAR(y[k].imag(), expected[k].imag(), 1e-12) << k;
  }

  // The capture starts only here, so the length message checked below has to come from
  // `wrongLength`, not from the reuse of `y` above.
  LogCapture capture;
  std::vector<Complex> wrongLength(2);
  filter.applyInternal({1, 2, 3, 4, 5}, wrongLength);
  // An output of the wrong length is logged and resized to match the input, not refused.
  EXPECT_EQ(wrongLength.size(), 5U);
  EXPECT_NE(capture.text().find("y.size != x.size in applyInternal."), std::string::npos);
  filter.applyInternal({4, 3, 2, 1}, y);
  EXPECT_EQ(y, (std::vector<Complex>{4, 3, 2, 1})) << "shorter than the window: copied";
  EXPECT_NE(capture.text().find("Vector x is smaller than the order of Moving Average Filter."), std::string::npos);
}

// A grid from 100 Hz, 50 points per decade, and a load flat up to `corner` that falls off above it.
struct Trace {
  // `f` and `z` run in parallel, one impedance for each frequency.
  std::vector<double> f;
  std::vector<Complex> z;
};
Trace rollingOffAt(double corner) {
  Trace t;
  // 251 points over five decades: i = 0 is 100 Hz and i = 250 is 100 * 10^5 = 10 MHz. Dividing by
  // 50.0 keeps the exponent fractional.
  for (int i = 0; i <= 250; ++i) {
    const double f = 100 * std::pow(10.0, i / 50.0);
    t.f.push_back(f);
    // Above the corner the factor works out as corner / f, so the 1000 ohm load reads 500 ohm at
    // twice the corner. A corner beyond 10 MHz, such as 1e9, leaves the whole trace flat.
    const double fall = f > corner ? 1 / (1 + (f - corner) / corner) : 1;
    t.z.emplace_back(1000 * fall, 0);
  }
  return t;
}

TEST(ImpedanceFreqLimits, TheLimitIsTheLastPointBeforeTheRollOff) {
  const Trace t = rollingOffAt(2e5);
  // The last argument is the limit that holds unless a roll-off is found below it. Neighbouring
  // points lie 4.7 % apart and the trace is judged point by point, so the result is only expected
  // between 160 and 220 kHz.
  const double limit = ImpedanceModule::computeFreqLimitsMinRange(t.z, t.f, 1e6);
  EXPECT_LT(limit, 2e5 * 1.1);
  EXPECT_GT(limit, 2e5 * 0.8);
  EXPECT_EQ(ImpedanceModule::computeFreqLimitsMinRange(t.z, t.f, 1e5), 1e5) << "flat below the limit";
}

TEST(ImpedanceFreqLimits, UnusableTracesKeepTheDefaultLimit) {
  const Trace t = rollingOffAt(2e5);
  LogCapture capture;
  struct Case {
    std::vector<Complex> z;
    std::vector<double> f;
    double limit;
    const char* message;
  };
  // The second case pairs 251 impedances with two frequencies. With a limit of 900 the usable part
  // runs from 100 to 900 Hz, short of the 1000 Hz that would make a full decade.
  const std::vector<Case> cases = {
      {{}, {}, 1e6, "input not usable"},
      {t.z, {1, 2}, 1e6, "input not usable"},
      {t.z, t.f, 900, "Less than 1 decade covered"},
      {t.z, t.f, 50, "Less than 1 decade covered"},  // no point at or below the limit
  };
  for (const Case& c : cases) {
    // The given limit comes back exactly, so an unusable trace changes nothing for the caller.
    EXPECT_EQ(ImpedanceModule::computeFreqLimitsMinRange(c.z, c.f, c.limit), c.limit) << c.message;
    EXPECT_NE(capture.text().find(c.message), std::string::npos) << c.message;
  }
}

// A compensation from 100 Hz to 10 MHz with the default limit tables and traces of 10 mA (flat) and 1 mA
// (rolling off at `corner`).
CalibTraces compensation(double corner, int64_t points = 251) {
  CalibTraces set;
  set.header.start = 100;
  set.header.stop = 1e7;
  // Only the header takes this count; the traces keep their 251 points. Over the five decades 251
  // means 50 points per decade, while 101 means 20, below the 25 that are needed.
  set.header.points = points;
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  for (const auto& [range, rollOff] : {std::pair{0.01F, 1e9}, std::pair{0.001F, corner}}) {
    const Trace t = rollingOffAt(rollOff);
    CalibTraces::CalibTrace trace("", t.f.size());
    // The entries of the limit tables are matched to a trace by its current range.
    trace.currentRanges = {range};
    trace.frequency = t.f;
    trace.loadData = t.z;
    set.traces.push_back(trace);
  }
  return set;
}

TEST(ImpedanceFreqLimits, TablesFollowTheMeasuredRollOffOrStayAsTheyWere) {
  struct Case {
    const char* what;
    double corner;
    int64_t points;
    bool replaced;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"roll-off below the 1 mA limit", 2e5, 251, true, "Swaped Frequencylimits successfully"},
      {"flat to the sweep's end", 1e9, 251, false, "Kept original limit (1e+07Hz) for range 0.001A."},
      {"strong low pass", 500, 251, false, "Seems like a strong low pass efffect"},
      {"fewer than 25 points per decade", 2e5, 101, false, "Not enough points (need 25pts/decade minimum)"},
  };
  for (const bool twoTerminal : {false, true}) {
    for (const Case& c : cases) {
      // A new capture for each case, so a message left by an earlier one cannot satisfy the check.
      LogCapture capture;
      CalibTraces set = compensation(c.corner, c.points);
      // A full copy, since the call changes the tables of `set` in place.
      const CalibTraces before = set;
      EXPECT_EQ(ImpedanceModule::findFreqLimitsMinRange(set, twoTerminal, 5e6), c.replaced) << c.what;
      EXPECT_NE(capture.text().find(c.message), std::string::npos) << c.what << "\n" << capture.text();
      const auto& table = twoTerminal ? set.header.freqLimit2T : set.header.freqLimit4T;
      const auto& other = twoTerminal ? set.header.freqLimit4T : set.header.freqLimit2T;
      // Only the table of the chosen terminal mode may change, whether or not a limit was
      // replaced.
      EXPECT_EQ(other, twoTerminal ? before.header.freqLimit4T : before.header.freqLimit2T) << "the other table";
      if (!c.replaced) {
        EXPECT_EQ(table, twoTerminal ? before.header.freqLimit2T : before.header.freqLimit4T) << c.what;
        continue;
      }
      // The 1 mA entry and the one above it now end at the roll-off; the smaller ranges find no trace.
      EXPECT_NEAR(table[0].second, 2e5, 2e4) << c.what;
      EXPECT_EQ(table[1].second, table[0].second);
      EXPECT_EQ(table[2], (twoTerminal ? before.header.freqLimit2T : before.header.freqLimit4T)[2]);
      EXPECT_NE(capture.text().find("No matching trace was found for current range"), std::string::npos);
    }
  }
  // The same roll-off led to a replacement above; with a table of a single entry the call returns
  // false.
  CalibTraces oneEntry = compensation(2e5);
  oneEntry.header.freqLimit4T.resize(1);
  EXPECT_FALSE(ImpedanceModule::findFreqLimitsMinRange(oneEntry, false, 5e6));
}

}  // namespace
}  // namespace oxmira
