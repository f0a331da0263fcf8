// The precompensation filters: the instrument's coefficient format, the realisable settings, the
// instrument models against closed forms, the inverse chain undoing the linear forms, and latency.

#include "modules/pid-advisor/precomp_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace oxmira::detail {
namespace precomp_filters_test {
namespace {

constexpr double kFs = 2.4e9;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(PrecompFilters, TheInstrumentsNumberFormat) {
  struct Case {
    double value;
    bool avoidZero;
    int maxShift;
    double expected;
  };
  const std::vector<Case> cases = {
      {0.01, false, 0, 20972 / std::ldexp(1.0, 21)},
      {1.5, false, 0, 131071 / std::ldexp(1.0, 17)},
      {-1.5, false, 0, -131072 / std::ldexp(1.0, 17)},
      {1e-6, false, 0, 537 / std::ldexp(1.0, 29)},
      {1e-6, true, 10, 134 / std::ldexp(1.0, 27)},
      {3e-12, true, 10, 1 / std::ldexp(1.0, 27)},
      {-3e-12, true, 10, -1 / std::ldexp(1.0, 27)},
      {3e-12, false, 0, 0},
      {0, true, 0, 0},
      // Non-finite values never reach the integer code: not-a-number is 0, infinities saturate.
      {kNaN, true, 0, 0},
      {kInf, false, 0, 131071 / std::ldexp(1.0, 17)},
      {-kInf, false, 0, -131072 / std::ldexp(1.0, 17)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(roundtoFPGA(c.value, c.avoidZero, c.maxShift), c.expected) << c.value << " " << c.avoidZero;
  }
  EXPECT_EQ(RoundToQNotation(0.1, 15), 0.100006103515625);
  EXPECT_EQ(RoundToQNotation(-0.5 / 32768, 15), -1 / 32768.0) << "halves away from zero";
}

TEST(PrecompFilters, RealisableSettings) {
  const auto [alpha, c] = calcExpFilterParams(1e-6, 0, kFs);
  EXPECT_EQ(alpha, 13978 / std::ldexp(1.0, 21) / 16);
  EXPECT_EQ(c, 0.0);
  struct Exp {
    double tau, amplitude, wantTau, wantAmplitude;
  };
  for (const Exp& e : {Exp{1e-6, 0, 1.000007229058052e-06, 0}, Exp{1e-6, 0.1, 9.999667504238153e-07, 0.10000239663017153},
                       Exp{1e-9, 0.5, 4.304074299669657e-09, 0.49999561311153223}}) {
    const auto [tau, amplitude] = realisableExponential(e.tau, e.amplitude, kFs);
    EXPECT_NEAR(tau, e.wantTau, 1e-15 * e.wantTau) << e.tau;
    EXPECT_NEAR(amplitude, e.wantAmplitude, 1e-15) << e.amplitude;
  }
  EXPECT_EQ(calcExpFilterParams(1e-9, 0.5, kFs).first, 0.0625) << "k saturates at -1";
  EXPECT_EQ(calcExpFilterParams(1e-9, 0.5, kFs).second, 0.3478240966796875);
  struct Single {
    double in, out;
  };
  for (const Single& s : {Single{1e-6, 1.000000953675226e-06}, Single{1, 0.11184810666666667},
                          Single{1e-12, 2.0833492280265404e-10}}) {
    EXPECT_NEAR(realisableHighPassTimeConstant(s.in, kFs), s.out, 1e-15 * s.out) << s.in;
  }
  for (const Single& s : {Single{1e-6, 248 / kFs}, Single{2e-10, 0}, Single{kNaN, 0}, Single{kInf, 248 / kFs}}) {
    EXPECT_EQ(realisableBounceDelay(s.in, kFs), s.out) << s.in;
  }
  std::vector<double> fir(41, 0.0);
  fir[0] = 0.1;
  fir[1] = 5;
  fir[2] = kNaN;
  fir[3] = -kInf;
  fir[40] = 1;
  const auto realisable = realisableFir(fir);
  ASSERT_EQ(realisable.size(), 40u);
  EXPECT_EQ(realisable[0], 0.100006103515625);
  EXPECT_EQ(realisable[1], 4.0);
  EXPECT_EQ(realisable[2], 0.0);
  EXPECT_EQ(realisable[3], -4.0);
  EXPECT_EQ(realisableFir({0.5}).size(), 40u) << "padded";
}

TEST(PrecompFilters, InstrumentModelsAgainstClosedForms) {
  // A constant 1 through the high-pass model steps up at every block of 8 samples.
  const double tau = 1e-6;
  const double c = 1 / (2 * tau * kFs);
  std::vector<double> ones(32, 1.0);
  applyHPCFilter(ones, tau, kFs);
  for (size_t i = 0; i < ones.size(); ++i) {
    EXPECT_DOUBLE_EQ(ones[i], 1 + c * (16.0 * static_cast<double>(i / 8 + 1) - 1)) << i;
  }
  // A bounce of D samples adds the delayed echo; a delay of 0 scales by 1 + amplitude.
  std::vector<double> impulse(20, 0.0);
  impulse[2] = 1;
  std::vector<double> bounced = impulse;
  applyBounceFilter(bounced, 5 / kFs, 0.25, kFs);
  EXPECT_EQ(bounced[2], 1.0);
  EXPECT_EQ(bounced[7], 0.25);
  std::vector<double> scaled = impulse;
  applyBounceFilter(scaled, 0, 0.25, kFs);
  EXPECT_EQ(scaled[2], 1.25);
  std::vector<double> broken = impulse;
  applyBounceFilter(broken, kNaN, 0.25, kFs);
  EXPECT_EQ(broken[2], 1.25) << "a not-a-number delay counts as 0";
  // An exponential of amplitude 0 changes nothing; with an amplitude, a step settles to 1.
  std::vector<double> step(4000, 1.0);
  std::vector<double> same = step;
  applyExpFilter(same, 1e-6, 0, kFs);
  EXPECT_EQ(same, step);
  std::vector<double> shaped = step;
  applyExpFilter(shaped, 1e-8, 0.5, kFs);
  EXPECT_NE(shaped[0], 1.0);
  EXPECT_NEAR(shaped.back(), 1.0, 1e-3);
}

TEST(PrecompFilters, TheBackwardChainInvertsTheLinearForms) {
  // Through a linear form and then its inverse, a signal comes back.
  std::vector<double> x(300);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05 * static_cast<double>(i)) + (i > 100 ? 1.0 : 0.0);
  std::vector<double> fir(40, 0.0);
  fir[0] = 0.75;
  fir[1] = 0.125;
  fir[9] = 0.0625;
  const std::vector<filterCoefficients> sets = {expFilterLinCoeff(1e-8, 0.3, kFs), highPassLinCoeff(1e-6, kFs),
                                                bounceLinCoeff(4 / kFs, 0.2, kFs), firLinCoeff(fir)};
  for (const filterCoefficients& f : sets) {
    std::vector<double> y = x;
    applyLinearFilter(f.denominator, f.numerator, y);
    applyLinearFilter(f.numerator, f.denominator, y);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i], 1e-9) << i;
  }
  EXPECT_EQ(firLinCoeff(fir).numerator.size(), 72u);
  EXPECT_EQ(bounceLinCoeff(0, 0.5, kFs).numerator, std::vector<double>{1.5});
  // a0 is normalised unless it is 0 or 1: {2, 1} halves the gain and the feedback.
  std::vector<double> one = {1, 0, 0};
  applyLinearFilter({2, 1}, {2}, one);
  EXPECT_EQ(one, (std::vector<double>{1, -0.5, 0.25}));
  // A leading 0 is not normalised: the recursion reads it as 1.
  std::vector<double> lead = {1, 0, 0};
  applyLinearFilter({0, 0.5}, {1}, lead);
  EXPECT_EQ(lead, (std::vector<double>{1, -0.5, 0.25}));
}

TEST(PrecompFilters, ChainsAndLatency) {
  PrecompSettings s;
  std::vector<double> x(200, 0.0);
  x[96] = 1;
  EXPECT_EQ(forwardChain(s, x), x);
  EXPECT_EQ(backwardChain(s, x), x);
  EXPECT_EQ(latencySamples(s), 0);
  s.firEnable = true;
  s.fir = realisableFir({1});
  EXPECT_EQ(latencySamples(s), 208);
  for (auto& e : s.exponentials) e.enable = true;
  s.highPassEnable = true;
  s.bounceEnable = true;
  EXPECT_EQ(latencySamples(s), 1040);
  EXPECT_EQ(1040 / kFs, 4.3333333333333335e-07);
  // Non-finite settings flow through without a hang or a crash.
  s.exponentials[3].timeConstant = kNaN;
  s.highPassTimeConstant = kInf;
  s.bounceDelay = kNaN;
  EXPECT_EQ(forwardChain(s, x).size(), x.size());
  EXPECT_EQ(backwardChain(s, x).size(), x.size());
}

}  // namespace
}  // namespace precomp_filters_test
}  // namespace oxmira::detail
