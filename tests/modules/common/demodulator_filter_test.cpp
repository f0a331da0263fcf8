/*
 * Checks the conversions between time constant, 3 dB bandwidth and noise equivalent bandwidth for
 * filter orders 0 to 8, and the settling time looked up from an inaccuracy. Expected values come
 * from closed formulas where these hold and from literal table entries elsewhere. Round trips tie
 * each conversion to its inverse, and order 9 stands for the orders that are refused. The last
 * test covers the separate DemodInfo record and what its reset leaves untouched.
 */
#include "modules/common/demodulator_filter.h"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "errors/exception.h"

namespace oxmira {
namespace {

// After step i the result is the binomial of n - k + i over i, a whole number, so the division
// leaves no remainder for the small n used here. With k = 0 the loop is skipped and the result is
// 1.
double binomial(int n, int k) {
  double result = 1.0;
  for (int i = 1; i <= k; ++i) {
    result = result * (n - k + i) / i;
  }
  return result;
}

TEST(DemodulatorFilter, FactorsFollowTheirFormulas) {
  for (uint64_t order = 1; order <= 8; ++order) {
    const DemodulatorFilter filter(order);
    EXPECT_NEAR(filter.factor3dB(), std::sqrt(std::pow(2.0, 1.0 / order) - 1.0), 1e-15) << order;
    const int n = static_cast<int>(order);
    // For order 4 this is pi * 20 / 128 = 0.490874, and for order 1 it is pi / 2.
    const double nebw = std::numbers::pi * binomial(2 * n - 2, n - 1) / std::pow(2.0, 2 * n - 1);
    if (order <= 4) {
      EXPECT_NEAR(filter.factorNebw(), nebw, 1e-15) << order;
    } else {
      // The instrument's factors are the table's, not the formula's.
      EXPECT_GT(std::fabs(filter.factorNebw() - nebw), 1e-8) << order;
    }
  }
  EXPECT_EQ(DemodulatorFilter(5).factorNebw(), 0.429512264413489);
  EXPECT_EQ(DemodulatorFilter(8).factor3dB(), 0.300845030979835);
  EXPECT_EQ(DemodulatorFilter(0).factor3dB(), 1.0);
  EXPECT_EQ(DemodulatorFilter(0).factorNebw(), 1.0);
}

TEST(DemodulatorFilter, Conversions) {
  const DemodulatorFilter first(1);
  // The order 1 factor for 3 dB is 1, so the bandwidth is 1 / (2 pi * 1e-3) = 159.15. The noise
  // factor pi / 2 turns the same expression into 1 / (4 * 1e-3) = 250.
  EXPECT_NEAR(first.tc2bw3dB(1e-3), 159.15494309189535, 1e-9);
  EXPECT_NEAR(first.tc2nebw(1e-3), 250.0, 1e-9);
  EXPECT_NEAR(first.bw3dB2tc(159.15494309189535), 1e-3, 1e-15);
  const DemodulatorFilter fourth(4);
  EXPECT_EQ(fourth.bw3dB2nebw(100), 100 * 0.490873852123405 / 0.434979442046082);
  EXPECT_NEAR(fourth.nebw2bw3dB(fourth.bw3dB2nebw(100)), 100.0, 1e-12);
  for (uint64_t order = 0; order <= 8; ++order) {
    const DemodulatorFilter filter(order);
    EXPECT_NEAR(filter.nebw2tc(filter.tc2nebw(2.5e-4)), 2.5e-4, 1e-18) << order;
    EXPECT_NEAR(filter.bw3dB2tc(filter.tc2bw3dB(2.5e-4)), 2.5e-4, 1e-18) << order;
  }
}

TEST(DemodulatorFilter, TinyAndNegativeValuesAreFloored) {
  const DemodulatorFilter filter(3);
  // The floor is 1e-15, and the denominator is written as a sum because the results are compared
  // for exact equality. Both directions divide the factor by 2 pi times the argument, so one
  // expected value serves for both.
  const double floored = filter.factor3dB() / ((1e-15 + 1e-15) * std::numbers::pi);
  EXPECT_EQ(filter.tc2bw3dB(0.0), floored);
  EXPECT_EQ(filter.tc2bw3dB(-1.0), floored);
  EXPECT_EQ(filter.bw3dB2tc(1e-20), floored);
  EXPECT_TRUE(std::isnan(filter.tc2nebw(std::numeric_limits<double>::quiet_NaN())));
}

TEST(DemodulatorFilter, IllegalOrderIsRefusedEverywhere) {
  // Construction accepts the illegal order; the exception comes from each later call.
  const DemodulatorFilter filter(9);
  const std::function<double()> calls[] = {
      [&] { return filter.factor3dB(); },      [&] { return filter.factorNebw(); },
      [&] { return filter.tc2bw3dB(1.0); },    [&] { return filter.bw3dB2tc(1.0); },
      [&] { return filter.tc2nebw(1.0); },     [&] { return filter.nebw2tc(1.0); },
      [&] { return filter.bw3dB2nebw(1.0); },  [&] { return filter.nebw2bw3dB(1.0); },
      [&] { return filter.inaccuracy2tc(0.1); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "order 9 accepted";
    } catch (const VXAPIException& e) {
      EXPECT_STREQ(e.what(), "Illegal order for demodulator.");
    }
  }
}

TEST(DemodulatorFilter, SettlingTimeInterpolatesTheTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint64_t order;
    double inaccuracy;
    double expected;
    double tolerance;
  };
  // The table is entered with the negative logarithm of the inaccuracy: 0.001 gives 6.908, so its
  // result is interpolated. Inaccuracies of 1 or more take the first entry, while tiny, zero and
  // NaN ones take the last. A tolerance of 0.0 demands the exact entry.
  const Case cases[] = {
      {3, std::exp(-2.0), 4.878, 1e-12},
      {3, std::exp(-3.0), 6.2545, 1e-12},
      {3, 0.001, 11.18498, 1e-4},
      {3, 1.0, 2.261, 0.0},
      {3, 5.0, 2.261, 0.0},
      {3, 1e-20, 36.58, 0.0},
      {3, nan, 36.58, 0.0},
      {8, 0.0, 48.85, 0.0},
      {0, std::exp(-3.0), 3.0, 1e-12},
      {1, std::exp(-25.0), 25.0, 1e-12},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(DemodulatorFilter(c.order).inaccuracy2tc(c.inaccuracy), c.expected, c.tolerance)
        << c.order << " " << c.inaccuracy;
  }
}

TEST(DemodulatorFilter, ResetKeepsTheTwoLeadingFlags) {
  const detail::DemodInfo fresh;
  EXPECT_FALSE(fresh.controlled);
  EXPECT_FALSE(fresh.subscribed);
  // Each field starts with a value that differs from its reset value, so a field that reset forgot
  // would show.
  detail::DemodInfo info{true, true, true, true, 4, 8, 0.5, 1000.0, 3, 12.0, 99};
  detail::reset(info);
  EXPECT_TRUE(info.controlled);
  EXPECT_TRUE(info.subscribed);
  EXPECT_FALSE(info.usedByImpedance);
  EXPECT_FALSE(info.sinc);
  EXPECT_EQ(info.harmonic, 1u);
  EXPECT_EQ(info.order, 1u);
  // NaN marks the real-valued fields after a reset, and since it never equals itself, isnan is
  // needed here.
  EXPECT_TRUE(std::isnan(info.timeConstant));
  EXPECT_TRUE(std::isnan(info.rate));
  EXPECT_EQ(info.oscSelect, 0u);
  EXPECT_TRUE(std::isnan(info.bandwidth));
  EXPECT_EQ(info.sampleCount, 1u);
}

}  // namespace
}  // namespace oxmira
