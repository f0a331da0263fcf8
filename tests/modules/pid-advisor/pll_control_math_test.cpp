// The PLL advisor's discrete control math and loop model: evaluation in powers of z^-1, chains,
// the crossover scans and margins (on chains whose crossings follow in closed form), and the
// shape of the model's factors.

#include "modules/pid-advisor/pll_control_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "errors/exception.h"
#include "modules/pid-advisor/pll_model.h"

namespace oxmira::detail {
namespace pll_math_test {
namespace {

constexpr double kPi = std::numbers::pi;

TEST(PllControlMath, EvaluationInPowersOfZInverse) {
  // Three samples of delay, whichever branch the rounding of |z| takes.
  const TransferFunction delay({0, 0, 0, 1}, {1, 0, 0, 0}, 1e-3);
  for (double f : {0.0, 1.0, 123.456, 250.0, 333.3, 499.999, 777.0}) {
    const std::complex<double> expected = std::exp(std::complex<double>(0, -2 * kPi * f * 3e-3));
    const std::complex<double> h = freqz(delay, f);
    EXPECT_NEAR(h.real(), expected.real(), 1e-12) << f;
    EXPECT_NEAR(h.imag(), expected.imag(), 1e-12) << f;
  }
  // At 0 Hz the sums of the coefficients; a first-order section against its closed form.
  const TransferFunction section({0.5, 0.25}, {1, -0.2, 0.1}, 1e-4);
  EXPECT_NEAR(std::abs(freqz(section, 0.0) - 0.75 / 0.9), 0.0, 1e-15);
  const std::vector<double> grid = {10.0, 1000.0, 4999.0};
  const auto hs = freqz(section, grid);
  ASSERT_EQ(hs.size(), grid.size());
  for (size_t k = 0; k < grid.size(); ++k) {
    const std::complex<double> w = std::exp(std::complex<double>(0, -2 * kPi * grid[k] * 1e-4));
    EXPECT_NEAR(std::abs(hs[k] - (0.5 + 0.25 * w) / (1.0 - 0.2 * w + 0.1 * w * w)), 0.0, 1e-14) << grid[k];
  }
  // A numerator without a non-zero coefficient is 0; a leading zero in both lists is a factor z^-1
  // that cancels.
  EXPECT_EQ(freqz(TransferFunction({0, 0}, {1, 2}, 1), 0.1), std::complex<double>(0, 0));
  EXPECT_NEAR(std::abs(freqz(TransferFunction({0, 2}, {0, 4}, 1), 0.3) - 0.5), 0.0, 1e-15);
}

// An advised closed loop has a double pole close to z = 1, so near 0 Hz different evaluation
// orders of its coefficients part by about 1e-4. On the unit circle (|z| <= 1 after rounding) the
// response is Horner's rule in z over the arrays as exported, first coefficient first: the reading
// a caller gets from any polynomial evaluator, and the one the numpy comparison relies on.
TEST(PllControlMath, UnitCircleResponseIsHornerInZOfTheExportedArrays) {
  const PllModel model(180 * 92.8666240661427, 180 * 6671.634758133806 * 7.111111111111111e-08, 0, 4,
                       21721.154439, 2);
  const TransferFunction& tf = model.closedLoopTf;
  const auto horner = [](const std::vector<double>& c, std::complex<double> x) {
    std::complex<double> y = 0;
    for (double k : c) y = y * x + k;
    return y;
  };
  double farthestOtherReading = 0;
  int inside = 0;
  for (double f : logspace(-1, 5.301029995663981, 250)) {
    const double theta = 2 * kPi * f * tf.sampleTime;
    const std::complex<double> z(std::cos(theta), std::sin(theta));
    if (std::hypot(z.real(), z.imag()) > 1.0) continue;
    ++inside;
    const std::complex<double> h = freqz(tf, f);
    const std::complex<double> inZ = horner(tf.numerator, z) / horner(tf.denominator, z);
    EXPECT_LE(std::abs(h - inZ) / std::abs(inZ), 1e-13) << f;
    const std::vector<double> numR(tf.numerator.rbegin(), tf.numerator.rend());
    const std::vector<double> denR(tf.denominator.rbegin(), tf.denominator.rend());
    const std::complex<double> inZInverse = horner(numR, std::conj(z)) / horner(denR, std::conj(z));
    farthestOtherReading = std::max(farthestOtherReading, std::abs(h - inZInverse) / std::abs(inZInverse));
  }
  EXPECT_GT(inside, 200);
  EXPECT_GT(farthestOtherReading, 1e-8) << "the fixture no longer tells the two readings apart";
}

TEST(PllControlMath, KernelPadsAndDropsDoubleZeros) {
  struct Case {
    std::vector<double> num, den, wantNum, wantDen;
  };
  const std::vector<Case> cases = {
      {{1}, {1, -0.5}, {0, 1}, {1, -0.5}},
      {{0, 2, 0}, {0, 1, 0}, {2}, {1}},
      {{0, 0}, {0, 0}, {}, {}},
      {{3, 0}, {1}, {3, 0}, {0, 1}},
  };
  for (const Case& c : cases) {
    TransferFunction tf(c.num, c.den, 0.5);
    tf.kernel();
    EXPECT_EQ(tf.numerator, c.wantNum);
    EXPECT_EQ(tf.denominator, c.wantDen);
    EXPECT_EQ(tf.sampleTime, 0.5);
  }
  EXPECT_EQ(TransferFunction().sampleTime, 1.0);
}

TEST(PllControlMath, VectorHelpers) {
  EXPECT_EQ(conv({1, 2}, {1, 3}), (std::vector<double>{1, 5, 6}));
  EXPECT_EQ(conv({2}, {1, -1, 4}), (std::vector<double>{2, -2, 8}));
  EXPECT_TRUE(conv({}, {1}).empty());
  const auto grid = logspace(-1, std::log10(2e5), 250);
  ASSERT_EQ(grid.size(), 250u);
  EXPECT_DOUBLE_EQ(grid.front(), 0.1);
  EXPECT_NEAR(grid.back(), 2e5, 1e-9);
  EXPECT_EQ(linspace(1, 2, 5), (std::vector<double>{1, 1.25, 1.5, 1.75, 2}));
  EXPECT_TRUE(linspace(1, 2, 0).empty());
  EXPECT_EQ(linspace(3, 4, 1), std::vector<double>{3}) << "a single point is the start";
  const std::vector<std::complex<double>> h = {{-1, 0.0}, {-1, -0.0}, {0, 2}, {3, 4}};
  EXPECT_EQ(phaseDeg(h), (std::vector<double>{180, -180, 90, std::atan2(4.0, 3.0) / kPi * 180}));
  EXPECT_EQ(phase(h)[2], kPi / 2);
  EXPECT_EQ(gain(h), (std::vector<double>{1, 1, 2, 5}));
  EXPECT_NEAR(gainDB(h)[3], 20 * std::log10(5.0), 1e-14);
}

TEST(PllControlMath, ChainsAndTheClosedLoop) {
  // An empty chain: gain 1, phase 0, closed-loop gain 0.5, so any level above 0.5 is met at once.
  double g = -1;
  double p = -1;
  freqzChain(Chain{}, 10.0, g, p);
  EXPECT_EQ(g, 1.0);
  EXPECT_EQ(p, 0.0);
  closedLoop(g, p);
  EXPECT_EQ(g, 0.5);
  EXPECT_EQ(gainCrossOver(Chain{}, 0.6), 1e-4);
  EXPECT_EQ(gainCrossOver(TransferFunction({0.1}, {1}, 1e-3), 0.5), 1e-4);
  // Multiplicities raise the gain and multiply the phase, which is not unwrapped.
  const TransferFunction delay({0, 1}, {1, 0}, 1e-3);
  std::vector<double> gains = {7};
  std::vector<double> phases = {7};
  freqzChain(Chain{{delay, 5}}, std::vector<double>{200.0}, gains, phases);
  ASSERT_EQ(gains.size(), 1u);
  EXPECT_NEAR(gains[0], 1.0, 1e-14);
  EXPECT_NEAR(phases[0], 5 * -2 * kPi * 0.2, 1e-12) << "-2 pi, not reduced";
  freqzChain(Chain{{delay, 5}}, std::vector<double>{}, gains, phases);
  EXPECT_TRUE(gains.empty() && phases.empty());
  std::vector<double> vg = {1, 3};
  std::vector<double> vp = {0, kPi};
  closedLoop(vg, vp);
  EXPECT_EQ(vg[0], 0.5);
  EXPECT_NEAR(vg[1], 1.5, 1e-15) << "-3 / (1 - 3)";
}

// g (1 + z^-1)/2 has gain |g cos(pi f T)| and phase -pi f T below the Nyquist frequency: its
// crossings follow in closed form.
TEST(PllControlMath, CrossoversAndMarginsOnClosedForms) {
  const double ts = 1e-3;
  const TransferFunction average({0.5, 0.5}, {1, 0}, ts);
  const TransferFunction two({2}, {1}, ts);
  const TransferFunction four({4}, {1}, ts);
  const TransferFunction minusOne({-1}, {1}, ts);
  // A -3 dB point: cos(pi f T) = 10^(-3/20).
  const double f3 = std::acos(kMinus3dB) / (kPi * ts);
  EXPECT_NEAR(gainCrossOver(average, kMinus3dB), f3, 2e-4);
  EXPECT_NEAR(bandwidth(average), 2 * kPi * f3, 2 * kPi * 2e-4);
  struct Case {
    Chain chain;
    double crossing;     // |L| = 1
    double phaseMargin;  // degrees
  };
  const std::vector<Case> cases = {
      // 2 cos x = 1 at x = pi/3: f = 1/(3T), phase -60 degrees, margin 120.
      {{{two, 1}, {average, 1}}, 1 / (3 * ts), 120},
      // 4 cos^2 x = 1 at the same x, phase -120 degrees: margin 60.
      {{{four, 1}, {average, 2}}, 1 / (3 * ts), 60},
      // 4 cos^4 x = 1: cos x = 2^-1/2, x = pi/4, phase -180: margin 0.
      {{{four, 1}, {average, 4}}, 1 / (4 * ts), 0},
      // Two factors -1 add +360 degrees to the -60: the sum reduces to the same margin.
      {{{two, 1}, {average, 1}, {minusOne, 2}}, 1 / (3 * ts), 120},
  };
  for (const Case& c : cases) {
    const Margins m = allmargin(c.chain);
    EXPECT_TRUE(m.valid);
    ASSERT_EQ(m.frequencies.size(), 1u);
    ASSERT_EQ(m.phaseMargins.size(), 1u);
    EXPECT_NEAR(m.frequencies[0], c.crossing, 2e-4);
    EXPECT_NEAR(m.phaseMargins[0], c.phaseMargin, 0.01) << c.crossing;
    // The closed loop of these chains is below 1 from the start: the crossover of the loop gain
    // is not the closed-loop one.
    EXPECT_EQ(gainCrossOver(c.chain, 1.0), 1e-4);
  }
}

TEST(PllControlMath, ScansEndOnNonFiniteFunctions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TransferFunction broken({nan}, {1}, 1e-6);
  const double f = gainCrossOver(broken, 0.5);
  EXPECT_GT(f, 1e6) << "never below the level: the scan ends above its range";
  EXPECT_TRUE(std::isnan(allmargin(Chain{{broken, 1}}).phaseMargins[0]));
}

TEST(PllModel, FactorsRatesAndDelays) {
  struct Case {
    uint64_t e;
    double fs;
    size_t delay;
  };
  for (const Case& c : {Case{0, 14062500, 27}, Case{3, 1757812.5, 6}, Case{7, 109863.28125, 3}}) {
    const PllModel m(1, 0, 0, 1, 1000, c.e);
    EXPECT_EQ(m.sampleRate, c.fs);
    EXPECT_EQ(m.delayTf.numerator.size(), c.delay + 1) << c.e;
    EXPECT_EQ(m.delayTf.numerator.back(), 1.0);
    EXPECT_EQ(m.delayTf.denominator.front(), 1.0);
    for (const TransferFunction* tf : {&m.delayTf, &m.stageTf, &m.filterTf, &m.controllerTf, &m.ncoTf,
                                       &m.openLoopTf, &m.closedLoopTf}) {
      EXPECT_EQ(tf->sampleTime, 1 / c.fs);
      EXPECT_EQ(tf->numerator.size(), tf->denominator.size());
    }
  }
  // The stage is a first-order section with the filter's 3 dB bandwidth: order 4 at 1 kHz gives a
  // 4-section filter that is 3 dB down at 1 kHz.
  const PllModel four(1, 0, 0, 4, 1000, 3);
  EXPECT_EQ(four.filterTf.numerator.size(), 5u);
  // (the sampled sections are 3 dB down a little below the analogue bandwidth)
  EXPECT_NEAR(std::abs(freqz(four.filterTf, 1000.0)), kMinus3dB, 2e-3);
  EXPECT_NEAR(std::abs(freqz(four.filterTf, 0.0)), 1.0, 1e-6);
  const PllModel none(1, 0, 0, 0, 1000, 3);
  EXPECT_EQ(none.filterTf.numerator, std::vector<double>{1});
  EXPECT_EQ(none.filterTf.denominator, std::vector<double>{1});
  // Controllers: p alone, PD, PI and PID, with i scaled up and d down by 2^e.
  struct Ctl {
    double i, d;
    std::vector<double> num, den;
  };
  const std::vector<Ctl> ctls = {
      {0, 0, {3}, {1}},
      {0, 8, {3 + 1, -1}, {1, 0}},
      {2, 0, {16 + 3, -3}, {1, -1}},
      {2, 8, {16 + 3 + 1, -2 - 3, 1}, {1, -1, 0}},
  };
  for (const Ctl& c : ctls) {
    const PllModel m(3, c.i, c.d, 1, 1000, 3);
    EXPECT_EQ(m.controllerTf.numerator, c.num) << c.i << " " << c.d;
    EXPECT_EQ(m.controllerTf.denominator, c.den);
  }
  // The closed loop is L/(1 + L) of the open loop (its polynomials lose digits near z = 1, so the
  // comparison starts at 1 kHz).
  const PllModel m(-500, -0.01, 0, 2, 5000, 2);
  for (double f : {1e3, 1e4, 1e5}) {
    double g = 0;
    double p = 0;
    Chain chain = m.plantChain(2);
    chain.emplace_back(m.controllerTf, 1);
    freqzChain(chain, f, g, p);
    const std::complex<double> l = std::polar(g, p);
    EXPECT_NEAR(std::abs(freqz(m.closedLoopTf, f) - l / (1.0 + l)), 0.0, 1e-5 * std::abs(l / (1.0 + l))) << f;
  }
  EXPECT_THROW(PllModel(1, 0, 0, 9, 1000, 0), Exception) << "the filter has no order 9";
}

}  // namespace
}  // namespace pll_math_test
}  // namespace oxmira::detail
