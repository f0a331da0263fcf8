#include "utils/statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace oxmira {
namespace {

TEST(Statistics, RunningValues) {
  Statistics s;
  for (double v : {1.0, 2.0, 3.0, 4.0}) s.push(v);
  EXPECT_DOUBLE_EQ(s.mean(), 2.5);
  EXPECT_DOUBLE_EQ(s.ms(), 1.25);
  EXPECT_DOUBLE_EQ(s.rms(), std::sqrt(5.0 / 3.0));
  EXPECT_DOUBLE_EQ(s.power(), 7.5);
  EXPECT_EQ(s.totalSampleSize(), 4u);

  Statistics nanOnly;
  nanOnly.push(NAN);
  EXPECT_EQ(nanOnly.totalSampleSize(), 1u);
  for (double v : {nanOnly.mean(), nanOnly.ms(), nanOnly.power(), nanOnly.rms()}) EXPECT_TRUE(std::isnan(v));

  Statistics one;
  one.push(5);
  EXPECT_EQ(one.mean(), 5);
  EXPECT_EQ(one.ms(), 0);
  EXPECT_EQ(one.power(), 25);
  EXPECT_TRUE(std::isnan(one.rms()));
}

TEST(Statistics, SmallHelpers) {
  EXPECT_DOUBLE_EQ(getAmplitude(3, 4), 5);
  EXPECT_DOUBLE_EQ(getPhase(-1, 0), std::numbers::pi);
  EXPECT_EQ(toString(AveragingMethod::uniform), "uniform");
  EXPECT_EQ(toString(static_cast<AveragingMethod>(2)), "unknown");
  RandomGenerator a(42);
  RandomGenerator b(42);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(a.nextUint32(), b.nextUint32());
}

TEST(Rice, DensityAndEstimation) {
  EXPECT_DOUBLE_EQ(riceDistributionPdf(1, 0, 1), std::exp(-0.5));
  EXPECT_EQ(riceDistributionPdf(-1, 1, 1), 0);
  EXPECT_TRUE(std::isnan(riceDistributionPdf(1, 1, 0)));
  EXPECT_TRUE(std::isnan(riceDistributionPdf(1, -1, 1)));
  // Large-argument form stays finite and close to a normal density around nu.
  EXPECT_NEAR(riceDistributionPdf(1000, 1000, 1), 1 / std::sqrt(2 * std::numbers::pi), 1e-3);
  EXPECT_DOUBLE_EQ(detail::riceXi(0), 2 - std::numbers::pi / 2);

  const auto isNanPair = [](std::pair<double, double> p) {
    return std::isnan(p.first) && std::isnan(p.second);
  };
  EXPECT_TRUE(isNanPair(riceDistributionParamEstimation(1.7, 1)));
  EXPECT_TRUE(isNanPair(riceDistributionParamEstimation(1, 0)));
  EXPECT_TRUE(isNanPair(riceDistributionParamEstimation(0, 1)));
  EXPECT_TRUE(isNanPair(riceDistributionParamEstimation(NAN, 1)));
  EXPECT_EQ(riceDistributionParamEstimation(2e9, 1), (std::pair<double, double>(2e9, 1)));
  // Pure noise: a Rayleigh ratio gives nu close to 0.
  const auto noise = riceDistributionParamEstimation(1.85, 1);
  EXPECT_NEAR(noise.first, 0, 0.05);
  // A strong signal: nu close to the mean, sigma close to the deviation.
  const auto strong = riceDistributionParamEstimation(100, 1);
  EXPECT_NEAR(strong.first, 100, 0.1);
  EXPECT_NEAR(strong.second, 1, 0.01);
}

}  // namespace
}  // namespace oxmira
