// The centred moving average and the frequency limit of a load trace's roll-off.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "logging/log_capture.h"
#include "modules/common/filter_zero_phase_moving_average.h"
#include "modules/impedance/impedance_module.h"

namespace oxmira {
namespace {

using Complex = std::complex<double>;
using logging::testing::LogCapture;

TEST(FilterZeroPhaseMovingAverage, MeansOverCentredWindowsThatNarrowAtTheEnds) {
  const FilterZeroPhaseMovingAverage filter;
  std::vector<Complex> y;
  filter.applyInternal({1, 2, 3, 4, 5, 6}, y);
  EXPECT_EQ(y, (std::vector<Complex>{1, 2, 3, 4, 5, 6})) << "a ramp is its own mean";

  const std::vector<Complex> x = {{1, -1}, 0, 0, 0, {10, 5}, 0, 0, {7, 7}};
  filter.applyInternal(x, y);
  const std::vector<Complex> expected = {{1, -1}, Complex(1, -1) / 3.0, Complex(11, 4) / 5.0, Complex(10, 5) / 5.0,
                                         Complex(10, 5) / 5.0, Complex(17, 12) / 5.0, Complex(7, 7) / 3.0, {7, 7}};
  ASSERT_EQ(y.size(), expected.size());
  for (size_t k = 0; k < y.size(); ++k) {
    EXPECT_NEAR(y[k].real(), expected[k].real(), 1e-12) << k;
    EXPECT_NEAR(y[k].imag(), expected[k].imag(), 1e-12) << k;
  }

  LogCapture capture;
  std::vector<Complex> wrongLength(2);
  filter.applyInternal({1, 2, 3, 4, 5}, wrongLength);
  EXPECT_EQ(wrongLength.size(), 5U);
  EXPECT_NE(capture.text().find("y.size != x.size in applyInternal."), std::string::npos);
  filter.applyInternal({4, 3, 2, 1}, y);
  EXPECT_EQ(y, (std::vector<Complex>{4, 3, 2, 1})) << "shorter than the window: copied";
  EXPECT_NE(capture.text().find("Vector x is smaller than the order of Moving Average Filter."), std::string::npos);
}

// A grid from 100 Hz, 50 points per decade, and a load flat up to `corner` that falls off above it.
struct Trace {
  std::vector<double> f;
  std::vector<Complex> z;
};
Trace rollingOffAt(double corner) {
  Trace t;
  for (int i = 0; i <= 250; ++i) {
    const double f = 100 * std::pow(10.0, i / 50.0);
    t.f.push_back(f);
    const double fall = f > corner ? 1 / (1 + (f - corner) / corner) : 1;
    t.z.emplace_back(1000 * fall, 0);
  }
  return t;
}

TEST(ImpedanceFreqLimits, TheLimitIsTheLastPointBeforeTheRollOff) {
  const Trace t = rollingOffAt(2e5);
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
  const std::vector<Case> cases = {
      {{}, {}, 1e6, "input not usable"},
      {t.z, {1, 2}, 1e6, "input not usable"},
      {t.z, t.f, 900, "Less than 1 decade covered"},
      {t.z, t.f, 50, "Less than 1 decade covered"},  // no point at or below the limit
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ImpedanceModule::computeFreqLimitsMinRange(c.z, c.f, c.limit), c.limit) << c.message;
    EXPECT_NE(capture.text().find(c.message), std::string::npos) << c.message;
  }
}

}  // namespace
}  // namespace oxmira
