/*
 * Checks transfer function arithmetic, dead-time approximation, frequency responses, stability
 * margins and bandwidth against values that can mostly be worked out by hand. A test builds its
 * operands, usually through a short factory that fills in fixed signal labels, runs an operation
 * and hands the result to a comparison helper or compares it directly. A sample time of zero
 * stands for continuous time; a positive one makes the same coefficients a function of z. The
 * tests share helpers and constants but no mutable state, so their order does not matter.
 */
#include "modules/common/transfer_fn.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"

namespace oxmira {
namespace {

using Complex = std::complex<double>;
using Coefficients = std::vector<double>;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// The labels are fixed and non-empty, so tests that care about names or labels build their
// TfProperties themselves.
TransferFn tf(Coefficients num, Coefficients den, double sampleTime = 0.0, double delay = 0.0) {
  return TransferFn(std::move(num), std::move(den), TfProperties(sampleTime, delay, "in", "out", "name"));
}

// With the default tolerance of 0 the coefficients must match exactly. The ASSERT lines leave only
// this helper when a size differs; the calling test goes on.
void expectCoefficients(const TransferFn& g, const Coefficients& num, const Coefficients& den, double tolerance = 0.0) {
  ASSERT_EQ(g.numerator().size(), num.size());
  ASSERT_EQ(g.denumerator().size(), den.size());
  // One index walks both lists, so the expected num and den must be equally long. The class pads
  // the shorter side with leading zeros: 1/(s+2) is expected as {0, 1} over {1, 2}.
  for (size_t i = 0; i < num.size(); ++i) {
    EXPECT_NEAR(g.numerator()[i], num[i], tolerance) << "numerator " << i;
    EXPECT_NEAR(g.denumerator()[i], den[i], tolerance) << "denominator " << i;
  }
}

// The tolerance applies to the real and the imaginary part separately, not to the distance between
// the two numbers.
void expectNear(Complex actual, Complex expected, double tolerance) {
  EXPECT_NEAR(actual.real(), expected.real(), tolerance);
  EXPECT_NEAR(actual.imag(), expected.imag(), tolerance);
}

// Passes only if the call throws an Exception with exactly this text. An exception of another type
// is not caught here and reaches the test framework. Because text is a std::string, the comparison
// is by content and not by pointer.
template <class F>
void expectExceptionText(F&& call, const std::string& text) {
  try {
    call();
    ADD_FAILURE() << "no exception, expected: " << text;
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), text);
  }
}

// ---------------------------------------------------------------------------------------------
// Transfer functions

// The coefficient lists that the operations build, highest power first.
TEST(TransferFn, CoefficientExamples) {
  // The dead time of a discrete function counts samples, not seconds: 3.0 here becomes z^-3,
  // although the sample time is 0.1.
  const TransferFn discrete(Coefficients{1}, Coefficients{1, -0.5}, TfProperties(0.1, 3.0, "u", "y", "g"));
  // Takes g by value, so the shared discrete function keeps its dead time of 3 for the other
  // cases.
  auto withDelay = [](TransferFn g, double delay) {
    TfProperties props = g.props();
    props.delay = delay;
    g.setProps(props);
    return g;
  };
  struct Case {
    const char* label;
    // Deferred so that the function is built inside the loop, where the trace already names the
    // case.
    std::function<TransferFn()> make;
    Coefficients num;
    Coefficients den;
  };
  // Some results by hand: (s+1)(s+3) gives {1, 4, 3}; 2/(s+1) with gain 3 fed back gives s + 1 +
  // 2*3 = s + 7; positive feedback subtracts, s + 2 - 1 = s + 1. Leading zeros go only while both
  // lists have one, so {2, 4} over {0, 0, 8} keeps {0, 8}, and nothing is divided by the leading
  // coefficient. A discrete dead time is cut to whole samples, 2.7 to 2, and the order 7 has no
  // influence on it.
  const Case cases[] = {
      {"1/(s+2)", [] { return tf({1}, {1, 2}); }, {0, 1}, {1, 2}},
      {"leading zeros", [] { return tf({0, 0, 1}, {0, 1, 3}); }, {0, 1}, {1, 3}},
      {"all zero", [] { return tf({0, 0}, {0, 0}); }, {}, {}},
      {"empty", [] { return tf({}, {}); }, {}, {}},
      {"never scaled", [] { return tf({2, 4}, {0, 0, 8}); }, {2, 4}, {0, 8}},
      {"copy", [] { return TransferFn(tf({2, 4}, {0, 0, 8})); }, {2, 4}, {0, 8}},
      {"mult", [] { return mult(tf({1}, {1, 1}), tf({2}, {1, 3})); }, {0, 0, 2}, {1, 4, 3}},
      {"pow 3", [] { return tf({1}, {1, 1}).pow(3); }, {0, 0, 0, 1}, {1, 3, 3, 1}},
      {"pow 1", [] { return tf({3}, {1, 1}).pow(1); }, {0, 3}, {1, 1}},
      {"pow 0", [] { return tf({3}, {1, 1}).pow(0); }, {1}, {1}},
      {"1/s in unit feedback", [] { return feedback(tf({1}, {1, 0}), tf({1}, {1})); }, {0, 1}, {1, 1}},
      {"positive feedback", [] { return feedback(tf({1}, {1, 2}), tf({1}, {1}), 1.0); }, {0, 1}, {1, 1}},
      {"gain feedback", [] { return feedback(tf({2}, {1, 1}), 3.0); }, {0, 2}, {1, 7}},
      {"pade without delay", [] { return pade(tf({2}, {1, 3})); }, {0, 2}, {1, 3}},
      {"z^-3", [&] { return pade(discrete, 7); }, {0, 0, 0, 0, 1}, {1, -0.5, 0, 0, 0}},
      {"z^-2 of 2.7 samples", [&] { return pade(withDelay(discrete, 2.7)); }, {0, 0, 0, 1}, {1, -0.5, 0, 0}},
      {"discrete without delay", [&] { return pade(withDelay(discrete, 0.0)); }, {0, 1}, {1, -0.5}},
  };
  for (const auto& c : cases) {
    // The helper reports only an index, so the label is what tells which row failed.
    SCOPED_TRACE(c.label);
    expectCoefficients(c.make(), c.num, c.den);
  }
}

TEST(TransferFn, PropertiesOfResults) {
  const TransferFn a(Coefficients{1}, Coefficients{1, 1}, TfProperties(0.0, 0.1, "a-in", "a-out", "a"));
  const TransferFn b(Coefficients{2}, Coefficients{1, 3}, TfProperties(0.0, 0.2, "b-in", "b-out", "b"));
  // In mult(a, b) the signal passes b first and then a, hence the input label of b and the output
  // label of a. Dead times add up, and 0.1 + 0.2 is not exactly 0.3 in binary, which is why a
  // tolerance is needed.
  const TransferFn product = mult(a, b);
  EXPECT_NEAR(product.props().delay, 0.3, 1e-15);
  EXPECT_EQ(product.props().inputName, "b-in");
  EXPECT_EQ(product.props().outputName, "a-out");
  EXPECT_EQ(product.props().name, "");
  EXPECT_FALSE(product.isPade());

  TransferFn cube(Coefficients{1}, Coefficients{1, 1}, TfProperties(0.5, 0.2, "i", "o", "n"));
  // pow changes the object itself and returns a reference to it, so the checks below see the
  // modified cube: three times the dead time of 0.2, and no name.
  EXPECT_EQ(&cube.pow(3), &cube);
  EXPECT_NEAR(cube.props().delay, 0.6, 1e-15);
  EXPECT_EQ(cube.props().sampleTime, 0.5);
  EXPECT_EQ(cube.props().inputName, "i");
  EXPECT_EQ(cube.props().outputName, "o");
  EXPECT_EQ(cube.props().name, "");
  // Puts back the name and dead time that pow(3) changed; otherwise the empty name after pow(1)
  // would prove nothing.
  cube.setProps(TfProperties(0.5, 0.2, "i", "o", "n"));
  cube.pow(1);
  EXPECT_EQ(cube.props().name, "");
  EXPECT_EQ(cube.props().delay, 0.2);
  // The zeroth power is the constant 1, which has no dead time, yet it keeps the sample time and
  // the signal labels.
  cube.pow(0);
  EXPECT_EQ(cube.props().delay, 0.0);
  EXPECT_EQ(cube.props().sampleTime, 0.5);
  EXPECT_EQ(cube.props().inputName, "i");
  EXPECT_EQ(cube.props().outputName, "o");

  // A constant gain in the feedback path carries g's properties, dead time included.
  const TransferFn delayed(Coefficients{2}, Coefficients{1, 1}, TfProperties(0.0, 0.25, "u", "y", "g"));
  const TransferFn closed = feedback(delayed, 3.0);
  // 0.25 from the forward path and 0.25 from the gain that took over its properties. Both are
  // exact in binary, so no tolerance is needed.
  EXPECT_EQ(closed.props().delay, 0.5);
  EXPECT_EQ(closed.props().inputName, "u");
  EXPECT_EQ(closed.props().outputName, "y");
  EXPECT_EQ(closed.props().name, "");
}

TEST(TransferFn, RefusedOperands) {
  expectExceptionText([] { mult(tf({1}, {1, 1}, 0.0), tf({1}, {1, 1}, 0.001)); }, "Sampling times must agree.");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  expectExceptionText([&] { mult(tf({1}, {1, 1}, nan), tf({1}, {1, 1}, nan)); }, "Sampling times must agree.");
  // pow multiplies the function by itself, and a NaN sample time equals nothing.
  expectExceptionText([&] { tf({1}, {1, 1}, nan).pow(2); }, "Sampling times must agree.");
  // Positive feedback around 1 with 1 in the return path leaves the denominator 1 - 1*1 = 0 at
  // every frequency.
  expectExceptionText(
      [] { feedback(tf({1}, {1}), tf({1}, {1}), 1.0); },
      "Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops.");
}

TEST(TransferFn, PadeCoefficients) {
  // Order 1 is (-s + 2/t) / (s + 2/t), and 2/0.5 = 4. The denominator is monic, and the numerator
  // has the same coefficients with alternating signs.
  const auto [num1, den1] = pade(0.5, 1);
  EXPECT_EQ(num1, (Coefficients{-1, 4}));
  EXPECT_EQ(den1, (Coefficients{1, 4}));
  const double t = 0.3;
  const auto [num2, den2] = pade(t, 2);
  ASSERT_EQ(num2.size(), 3u);
  const Coefficients expectedNum{1, -6 / t, 12 / (t * t)};
  const Coefficients expectedDen{1, 6 / t, 12 / (t * t)};
  // The coefficients differ in size, about 1, 20 and 133 for t = 0.3, so the tolerance is relative
  // to each.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(num2[i], expectedNum[i], 1e-12 * std::fabs(expectedNum[i]));
    EXPECT_NEAR(den2[i], expectedDen[i], 1e-12 * std::fabs(expectedDen[i]));
  }
  // Without a dead time, or with order 0, the approximant is the constant 1/1.
  EXPECT_EQ(pade(0.0, 5), std::make_pair(Coefficients{1}, Coefficients{1}));
  EXPECT_EQ(pade(0.5, 0), std::make_pair(Coefficients{1}, Coefficients{1}));
  // The approximant has unit gain on the frequency axis and the phase of the dead time.
  const auto [num6, den6] = pade(0.5, 6);
  const TransferFn approximant(num6, den6, {});
  // A dead time of 0.5 at 2 rad/s turns the phase by -0.5 * 2 = -1 rad, hence exp(-j).
  expectNear(evalfr(approximant, Complex(0, 2.0)), std::exp(Complex(0, -1.0)), 1e-12);
}

TEST(TransferFn, PadeOfAFunction) {
  // The order is the one pade is expected to choose from the dead time when the caller gives none.
  struct Case {
    double delay;
    size_t order;
  };
  for (const auto& c : std::vector<Case>{{0.5, 4}, {1e-17, 3}, {5.5, 9}, {7.5, 10}, {8.0, 10}}) {
    const TransferFn g(Coefficients{1}, Coefficients{1, 1}, TfProperties(0.0, c.delay, "u", "y", "g"));
    const TransferFn p = pade(g);
    // An approximant of order n has n + 1 denominator coefficients, and multiplying by s + 1 adds
    // one more: n + 2. Even a dead time of 1e-17 is approximated, with order 3, and 7.5 and 8.0
    // both end at order 10.
    EXPECT_EQ(p.denumerator().size(), c.order + 2) << c.delay;
    // The dead time now sits in the coefficients; left in the properties as well, it would count
    // twice in an evaluation.
    EXPECT_EQ(p.props().delay, 0.0);
    EXPECT_EQ(p.props().inputName, "u");
    EXPECT_EQ(p.props().outputName, "y");
    EXPECT_EQ(p.props().name, "g");
    EXPECT_FALSE(p.isPade());
  }
  // Discrete time: the dead time goes, the labels stay; a negative dead time is kept as it is.
  const TransferFn discrete(Coefficients{1}, Coefficients{1, -0.5}, TfProperties(0.1, 3.0, "u", "y", "g"));
  const TransferFn shifted = pade(discrete, 7);
  EXPECT_EQ(shifted.props().delay, 0.0);
  EXPECT_EQ(shifted.props().name, "g");
  TransferFn negative = discrete;
  negative.setProps(TfProperties(0.1, -2.0, "u", "y", "g"));
  EXPECT_EQ(pade(negative).props().delay, -2.0);
}

TEST(TransferFn, ZerosPolesGainAndEvaluation) {
  const Zpk first = zpk(tf({2}, {1, 4}));
  EXPECT_TRUE(first.zeros.empty());
  ASSERT_EQ(first.poles.size(), 1u);
  EXPECT_EQ(first.poles[0], Complex(-4, 0));
  EXPECT_EQ(first.gain, 2.0);
  // The gain is the ratio of the leading coefficients, 3/2. The denominator 2(s^2 + 5s + 6) has
  // its roots at -2 and -3; only their number is checked, as their order depends on the root
  // finder.
  const Zpk second = zpk(tf({3, 3}, {2, 10, 12}));
  ASSERT_EQ(second.zeros.size(), 1u);
  EXPECT_EQ(second.zeros[0], -1.0);
  EXPECT_EQ(second.poles.size(), 2u);
  EXPECT_EQ(second.gain, 1.5);
  // With a zero numerator no poles are reported either, although s + 1 has a root. With both lists
  // empty the gain is NaN.
  const Zpk zero = zpk(tf({0}, {1, 1}));
  EXPECT_EQ(zero.gain, 0.0);
  EXPECT_TRUE(zero.poles.empty());
  EXPECT_TRUE(std::isnan(zpk(tf({}, {})).gain));

  EXPECT_EQ(dcgain(tf({1}, {1, 0})), kInf);
  EXPECT_EQ(dcgain(tf({1, 0}, {1, 1})), 0.0);
  // Numerator and denominator both vanish at s = 0. The common factor s must be cancelled to reach
  // 2/(s+1), which is 2 there.
  EXPECT_EQ(dcgain(tf({2, 0}, {1, 1, 0})), 2.0);
  EXPECT_EQ(dcgain(tf({3}, {1, -0.5}, 0.1)), 6.0);  // at z = 1

  // At z = 0 this discrete function is expected to be infinite, although its polynomials alone
  // would give 2/3.
  EXPECT_EQ(evalfr(tf({1, 2}, {1, 3}, 0.1), 0.0), Complex(kInf, 0));
  expectNear(evalfr(tf({1}, {1, 1}, 0.0, 1.0), Complex(0, 1)), std::exp(Complex(0, -1)) / Complex(1, 1), 1e-15);
  // Discrete: the dead time contributes z^-delay.
  expectNear(evalfr(tf({1}, {1, 0}, 0.1, 2.0), Complex(0, 1)), std::pow(Complex(0, 1), -3.0), 1e-15);

  // Leading zeros are dropped first, which leaves z - 1 with the single root 1.
  EXPECT_EQ(roots({0, 0, 1, -1}), (std::vector<Complex>{1.0}));
  EXPECT_TRUE(roots({5}).empty());
  EXPECT_TRUE(roots({}).empty());
  EXPECT_TRUE(roots(Coefficients(150, 1.0)).empty());  // beyond the finder's degree limit
}

TEST(TransferFn, Grids) {
  EXPECT_EQ(linspaceTf(0, 1, 5), (Coefficients{0, 0.25, 0.5, 0.75, 1}));
  EXPECT_EQ(logspaceTf(0, 2, 3), (Coefficients{1, 10, 100}));
  // A single point is the start of the range, 3 here and 10^1 below; the end is not reached.
  EXPECT_EQ(linspaceTf(3, 7, 1), Coefficients{3});
  EXPECT_EQ(logspaceTf(1, 7, 1), Coefficients{10});
  EXPECT_TRUE(linspaceTf(0, 1, 0).empty());
}

TEST(TransferFn, AllZeroFunctionIsRefusedWhereItWouldBeMultipliedOrEvaluated) {
  // Both coefficient lists end up empty, as the "all zero" case above shows.
  const TransferFn zero = tf({0}, {0});
  const TransferFn g = tf({1}, {1, 1});
  // pow works in place, so it gets a copy and the shared zero stays intact for the later calls.
  // The pade call carries a dead time of 1.0, because without one there would be nothing to
  // multiply.
  const std::function<void()> calls[] = {
      [&] { mult(zero, g); },
      [&] { mult(g, zero); },
      [&] { TransferFn(zero).pow(2); },
      [&] { feedback(zero, g); },
      [&] { feedback(g, zero); },
      [&] { feedback(zero, 2.0); },
      [&] { pade(tf({0}, {0}, 0.0, 1.0)); },
      [&] { evalfr(zero, 1.0); },
      [&] { dcgain(zero); },
      [&] { freqresp(zero, {1.0}, false); },
      [&] { bode(zero, {1.0}, false); },
      [&] { freqs(zero, {1.0}, false); },
      [&] { freqz(zero, {1.0}, false); },
      [&] { allmargin(zero); },
      [&] { margin(zero); },
      [&] { bandwidth(zero, false); },
  };
  for (const auto& call : calls) {
    EXPECT_THROW(call(), Exception);
  }
  // Operations that neither multiply nor evaluate still answer.
  TransferFn unit = zero;
  unit.pow(0);
  expectCoefficients(unit, {1}, {1});
}

// ---------------------------------------------------------------------------------------------
// Frequency responses, margins and bandwidth

TEST(FrequencyResponse, BodeFreqrespFreqsFreqz) {
  const TransferFn lowPass = tf({1}, {1, 1});
  // Frequencies are in rad/s when the flag is false. At 1 rad/s the value is 1/(1+j): magnitude
  // 0.707 and phase -pi/4, in radians.
  const Mp mp = bode(lowPass, {1.0, 1.0 / (2 * kPi)}, false);
  EXPECT_NEAR(mp.magnitude[0], 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(mp.phase[0], -kPi / 4, 1e-15);
  // With the flag set they are in Hz, and 1/(2 pi) Hz is again 1 rad/s.
  const Mp hz = bode(lowPass, {1.0 / (2 * kPi)}, true);
  EXPECT_NEAR(hz.magnitude[0], 1.0 / std::sqrt(2.0), 1e-15);
  // Without given frequencies a continuous function yields empty lists, while the discrete one
  // below gets a grid of 512 points up to its Nyquist frequency.
  EXPECT_TRUE(bode(lowPass, false).magnitude.empty());
  EXPECT_TRUE(bode(lowPass, true).phase.empty());

  const TransferFn discrete = tf({0.5}, {1, -0.5}, 0.001);
  const Mp grid = bode(discrete, false);
  ASSERT_EQ(grid.magnitude.size(), 512u);
  EXPECT_NEAR(grid.magnitude.front(), 1.0, 1e-15);        // z = 1
  EXPECT_NEAR(grid.magnitude.back(), 1.0 / 3.0, 1e-12);   // z = -1 at the Nyquist frequency
  // The value at z = -1 is 0.5/(-1.5), a negative real number, so rounding decides whether its
  // phase comes out as pi or -pi.
  EXPECT_NEAR(std::fabs(grid.phase.back()), kPi, 1e-9);

  // With a sample time of 1, both pi rad/s and 0.5 Hz land on z = -1.
  const TransferFn unitSample = tf({0.5}, {1, -0.5}, 1.0);
  expectNear(freqresp(unitSample, {kPi}, false)[0], Complex(-1.0 / 3.0, 0), 1e-15);
  expectNear(freqresp(unitSample, {0.5}, true)[0], Complex(-1.0 / 3.0, 0), 1e-15);
  // The dead time takes part in freqresp, not in freqs.
  const TransferFn delayed = tf({1}, {1, 1}, 0.0, 1.0);
  expectNear(freqresp(delayed, {1.0}, false)[0], std::exp(Complex(0, -1)) / Complex(1, 1), 1e-15);
  const FreqResponse s = freqs(delayed, {1.0, 0.5}, false);
  expectNear(s.response[0], 1.0 / Complex(1, 1), 1e-15);
  // The frequencies come back in the order given, not sorted.
  EXPECT_EQ(s.frequencies, (Coefficients{1.0, 0.5}));
  expectNear(freqs(delayed, {1.0 / (2 * kPi)}, true).response[0], 1.0 / Complex(1, 1), 1e-15);

  // 1 / (1 - 0.5 z^-1) on the normalised grid.
  const TransferFn firstOrder = tf({1, 0}, {1, -0.5}, 0.25, 2.0);
  // The frequencies are angles per sample, so the sample time of 0.25 does not scale them: angle 0
  // gives 1/(1 - 0.5) = 2 and pi gives 1/(1 + 0.5) = 2/3. With the flag set the unit is cycles per
  // sample, and 0.5 is again pi.
  const FreqResponse z = freqz(firstOrder, {0.0, kPi}, false);
  expectNear(z.response[0], 2.0, 1e-15);
  expectNear(z.response[1], 2.0 / 3.0, 1e-15);
  expectNear(freqz(firstOrder, {0.5}, true).response[0], 2.0 / 3.0, 1e-15);
}

// Gain margins are plain factors, not decibels, phase margins are in degrees and frequencies in
// rad/s. A margin and its frequency belong together by index, so the two lists of a pair must be
// equally long.
struct MarginCase {
  std::string label;
  TransferFn g;
  std::vector<double> gainMargin;
  std::vector<double> gmFrequency;
  std::vector<double> phaseMargin;
  std::vector<double> pmFrequency;
  bool stable;
};

// Compares as sets: the order of crossovers within a group follows the root finder.
void expectMargins(const Margins& m, const MarginCase& c) {
  // The frequency comes first in the pair, so sorting lines up the crossovers by frequency and
  // keeps each margin with its own.
  auto sortedPairs = [](const std::vector<double>& values, const std::vector<double>& frequencies) {
    std::vector<std::pair<double, double>> pairs;
    for (size_t i = 0; i < values.size() && i < frequencies.size(); ++i) {
      pairs.emplace_back(frequencies[i], values[i]);
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  };
  // The sizes must agree before the loops below, which index the expected pairs by the number of
  // actual ones.
  ASSERT_EQ(m.gainMargin.size(), c.gainMargin.size()) << c.label;
  ASSERT_EQ(m.gmFrequency.size(), c.gainMargin.size()) << c.label;
  ASSERT_EQ(m.phaseMargin.size(), c.phaseMargin.size()) << c.label;
  ASSERT_EQ(m.pmFrequency.size(), c.phaseMargin.size()) << c.label;
  const auto gm = sortedPairs(m.gainMargin, m.gmFrequency);
  const auto expectedGm = sortedPairs(c.gainMargin, c.gmFrequency);
  for (size_t i = 0; i < gm.size(); ++i) {
    EXPECT_NEAR(gm[i].first, expectedGm[i].first, 1e-6 * expectedGm[i].first) << c.label;
    EXPECT_NEAR(gm[i].second, expectedGm[i].second, 1e-6 * expectedGm[i].second) << c.label;
  }
  const auto pm = sortedPairs(m.phaseMargin, m.pmFrequency);
  const auto expectedPm = sortedPairs(c.phaseMargin, c.pmFrequency);
  for (size_t i = 0; i < pm.size(); ++i) {
    EXPECT_NEAR(pm[i].first, expectedPm[i].first, 1e-6 * expectedPm[i].first) << c.label;
    // Phase margins can be negative, such as -25.1 degrees. A tolerance scaled by the expected
    // value would then be negative and could never be met, so this one is absolute.
    EXPECT_NEAR(pm[i].second, expectedPm[i].second, 1e-5) << c.label;
  }
  // Margins of 1 or more come before those below 1.
  EXPECT_TRUE(std::is_sorted(m.gainMargin.begin(), m.gainMargin.end(),
                             [](double a, double b) { return a >= 1.0 && b < 1.0; }))
      << c.label;
  EXPECT_EQ(m.stable, c.stable) << c.label;
}

TransferFn delayedCube(double gain) {
  return TransferFn(Coefficients{gain}, Coefficients{1, 3, 3, 1}, TfProperties(0.0, 0.5, "", "", ""));
}

TEST(Margins, AllMargins) {
  // At w = sqrt(3) each of the three lags turns the phase by 60 degrees, 180 in all, and |1 +
  // jw|^3 = 8. The gain margin is therefore 8/k: 4 for k = 2, and 0.4 for k = 20, which is
  // unstable.
  const double sqrt3 = std::sqrt(3.0);
  // The cubes' phase margins are 180 - 3 atan(w) degrees at w = sqrt(k^(2/3) - 1). Reference
  // values of the delayed cubes: the same polynomial method in numpy with the order-4 approximant.
  const MarginCase cases[] = {
      {"2/(s+1)^3", tf({2}, {1, 3, 3, 1}), {4}, {sqrt3}, {67.59806636719088}, {0.7664209365408798}, true},
      {"20/(s+1)^3", tf({20}, {1, 3, 3, 1}), {0.4}, {sqrt3}, {-25.148492815174166}, {2.5235021294385254}, false},
      {"1/(s+1)", tf({1}, {1, 1}), {}, {}, {}, {}, true},
      {"1/(s(s+1))", tf({1}, {1, 1, 0}), {}, {}, {51.827292372988}, {0.786151377757}, true},
      {"0.5/(z-0.5)", tf({0.5}, {1, -0.5}, 0.1), {3}, {kPi / 0.1}, {}, {}, true},
      {"2/(s+1)^3 e^-0.5s",
       delayedCube(2),
       {75198.2488731465, 521.476644463301, 1.77182245736307},
       {53.1703001028598, 10.0917508182247, 1.15080082788794},
       {45.6417238704629},
       {0.76642093654088},
       true},
      {"20/(s+1)^3 e^-0.5s",
       delayedCube(20),
       {7519.82488731464, 52.1476644463302, 0.177182245736307},
       {53.1703001028598, 10.0917508182247, 1.15080082788794},
       {-97.4414861720243},
       {2.52350212943852},
       false},
  };
  // The discrete case crosses -180 degrees at z = -1, where its value is -1/3, hence the margin 3
  // at pi/0.1 rad/s. Its gain of exactly 1 at zero frequency is not listed as a gain crossover.
  for (const auto& c : cases) {
    expectMargins(allmargin(c.g), c);
  }
}

TEST(Margins, MostCriticalMargins) {
  const TransferFn lag = tf({1}, {1, 1.5, 0.75, 0.125});  // 1 / (s + 0.5)^3
  // Two lightly damped pairs before a third-order lag: three phase crossovers with margins 1.125,
  // 1.3755 and 0.3975, of which 1.125 lies closest to 1 (neither the smallest nor the largest).
  const TransferFn resonant = mult(tf({2, 0.2, 2}, {1, 0.2, 1}), lag);
  const Margins m = margin(resonant);
  ASSERT_EQ(m.gainMargin.size(), 1u);
  EXPECT_NEAR(m.gainMargin[0], 1.125, 1e-9);
  EXPECT_NEAR(m.gmFrequency[0], 1.1180339887499, 1e-9);
  ASSERT_EQ(m.phaseMargin.size(), 1u);
  EXPECT_NEAR(m.phaseMargin[0], -25.132528854484, 1e-6);
  EXPECT_NEAR(m.pmFrequency[0], 0.9534020192677, 1e-9);
  // A gain margin above 1 is not enough for stability: the phase margin is negative here.
  EXPECT_FALSE(m.stable);
  EXPECT_EQ(allmargin(resonant).gainMargin.size(), 3u);

  // Three gain crossovers with -31.5, 11.3 and 9.07 degrees: the smallest magnitude wins, sign kept.
  const TransferFn notched = mult(tf({1, 0.1, 1}, {1, 0.05, 1}), lag);
  const Margins n = margin(notched);
  EXPECT_NEAR(n.phaseMargin[0], 9.074889735144, 1e-6);
  EXPECT_NEAR(n.pmFrequency[0], 0.8899206661817, 1e-9);
  EXPECT_FALSE(n.stable);
  EXPECT_EQ(allmargin(notched).phaseMargin.size(), 3u);

  const Margins none = margin(tf({1}, {1, 1}));
  // Where allmargin returns empty lists, margin returns one entry per list: an infinite margin at
  // a NaN frequency. NaN never equals itself, so the frequencies need isnan.
  EXPECT_EQ(none.gainMargin, std::vector<double>{kInf});
  EXPECT_TRUE(std::isnan(none.gmFrequency[0]));
  EXPECT_EQ(none.phaseMargin, std::vector<double>{kInf});
  EXPECT_TRUE(std::isnan(none.pmFrequency[0]));
  EXPECT_TRUE(none.stable);

  const Margins delayed = margin(delayedCube(20));
  // Of the three candidates 7519.8, 52.1 and 0.177, the last lies closest to 1.
  EXPECT_NEAR(delayed.gainMargin[0], 0.177182245736307, 1e-9);
}

TEST(Margins, Bandwidth) {
  // The limit is exactly 3 dB below the DC gain, not 1/sqrt(2): 1 + w^2 = 10^0.3 gives w = 0.9976
  // instead of 1. In Hz that is divided by 2 pi, 0.1588.
  EXPECT_NEAR(bandwidth(tf({1}, {1, 1}), false), 0.99762834511, 1e-10);
  EXPECT_NEAR(bandwidth(tf({1}, {1, 1}), true), 0.15877748249, 1e-10);
  // The 3 dB point of a gain-scaled function does not move; a negative DC gain counts by magnitude.
  EXPECT_NEAR(bandwidth(tf({-5}, {1, 1}), false), 0.99762834511, 1e-10);
  // Second-order Butterworth: |H|^2 = 1 / (1 + w^4) = 10^(-0.3).
  const double w3 = std::pow(std::pow(10.0, 0.3) - 1.0, 0.25);
  EXPECT_NEAR(bandwidth(tf({1}, {1, std::sqrt(2.0), 1}), false), w3, 1e-10);
  // An integrator has an infinite DC gain, so there is no level to fall 3 dB from and the answer
  // is NaN. A zero numerator gives infinity instead.
  EXPECT_TRUE(std::isnan(bandwidth(tf({1}, {1, 0}), false)));
  EXPECT_EQ(bandwidth(tf({0}, {1, 1}), false), kInf);
  // A negligible DC gain (high pass) and a gain that never falls (all pass).
  EXPECT_EQ(bandwidth(tf({1, 0}, {1, 1}), false), kInf);
  // (s - 1)/(s + 1) has magnitude 1 at every frequency, so the 3 dB level is never reached.
  EXPECT_EQ(bandwidth(tf({1, -1}, {1, 1}), false), kInf);
}

}  // namespace
}  // namespace oxmira
