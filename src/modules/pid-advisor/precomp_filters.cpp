/*
 * Computes precompensation filters in two forms that share the same quantised coefficients for the
 * exponentials. The apply functions for high-pass, bounce and exponential work on the signal in
 * place, the first and last of them in blocks of 8 samples, and forwardChain runs them in a fixed
 * order. The LinCoeff functions give a per-sample rational form instead, which backwardChain
 * inverts by swapping numerator and denominator. The realisable functions push a setting through
 * the coefficient format and back, so a caller sees the value that rounding leaves.
 */
#include "modules/pid-advisor/precomp_filters.h"

#include <algorithm>
#include <cmath>

#include "utils/numbers.h"

namespace oxmira::detail {

namespace {

constexpr double kBounceMaxSamples = 248;
constexpr double kHighPassMinTimeConstant = 2.083e-10;
constexpr double kHighPassMaxSamples = 2.6844e8;
constexpr double kFirLimit = 4;

// Halves away from zero, as the instrument's tools round.
double roundHalfAway(double x) {
  // The constant is the largest double below 0.5. Adding 0.5 itself would lift 0.49999999999999994
  // to 1; this way it gives 0, while 0.5 still gives 1.
  return std::trunc(x + std::copysign(0.49999999999999994, x));
}

// round(delay * fs) samples as a count no larger than `limit`; not-a-number counts as 0.
size_t sampleCount(double delay, double fs, size_t limit) {
  const double d = roundHalfAway(delay * fs);
  // Written as a negation so that not-a-number ends here too. The next line compares before it
  // casts, which keeps infinity out of the integer conversion.
  if (!(d > 0)) return 0;
  return d >= static_cast<double>(limit) ? limit : static_cast<size_t>(d);
}

}  // namespace

double roundtoFPGA(double value, bool avoidZero, int maxShift) {
  if (std::isnan(value)) return 0;
  double shift = 0;
  if (!floatEqual(std::abs(value), 0.0)) {
    // Small values get a finer scale: 0.01 has -log2 of 6.64, so k is 1 and the shift 4. The scale
    // is then 2^21 and the code 20972, which stands for about 0.01000023.
    const double k = std::trunc(std::floor(-std::log2(std::abs(value))) * 0.25);
    shift = 4 * std::min(3.0, std::max(0.0, k));
  }
  if (maxShift > 0 && static_cast<double>(maxShift) < shift) shift = maxShift;
  const double scale = std::ldexp(1.0, static_cast<int>(shift) + 17);
  // The code range is asymmetric: -1 is exact at shift 0, while +1 saturates to 131071 / 131072.
  double q = std::clamp(roundHalfAway(value * scale), -131072.0, 131071.0);
  // With avoidZero a small value that rounds to code 0 keeps its sign as code 1 or -1.
  if (avoidZero && !almostEqual(value, 0.0) && almostEqual(q, 0.0)) q = value > 0 ? 1 : -1;
  return q / scale;
}

double RoundToQNotation(double value, int bits) {
  const double scale = std::ldexp(1.0, bits);
  return roundHalfAway(value * scale) / scale;
}

std::pair<double, double> calcExpFilterParams(double timeConstant, double amplitude, double fs) {
  double a = amplitude;
  if (std::isnan(a)) {
    a = 0;
  } else if (a <= -0.999999) {
    // Keeps 1 + a above zero, since it is a factor of the divisor in the exponent below.
    a = -0.999999;
  }
  const double tau = std::max(timeConstant, 1e-32);
  const double alpha0 = std::min(0.999999, 1 - std::exp(-1 / (tau * fs * (1 + a))));
  const double g = 2.0 * kPrecompSamplesPerCycle;
  double alpha1 = alpha0;
  double k = -g * alpha0;
  // k is limited to -1, which holds alpha at 1/16 or less. A 1 ns time constant at 2.4 GHz with
  // amplitude 0 has an alpha0 of about 0.34 and so ends at 1/16.
  if (-g * alpha0 < -1) {
    alpha1 = 1 / g;
    k = -1;
  }
  const double r = a > 0 ? 1 + a - alpha1 : (1 - alpha1) * (1 + a);
  // Zero is avoided because calcExpFilterParamsReverse divides by log(1 - alpha), which is 0 for
  // an alpha of 0.
  const double kq = roundtoFPGA(k, true, 10);
  const double c = roundtoFPGA(a / r, false, 0);
  return {kq / -g, c};
}

std::pair<double, double> calcExpFilterParamsReverse(double alpha, double coefficient, double fs) {
  const double c = coefficient;
  // Solves c = a / r for a, with one branch for each form of r in calcExpFilterParams. The format
  // holds c between -1 and 131071 / 131072, so 1 - c stays above zero; c = -1 gives an amplitude
  // close to -0.5 for a small alpha.
  const double a = c >= 0 ? c * (1 - alpha) / (1 - c) : c * (1 - alpha) / (alpha * c + (1 - c));
  const double tau = -1 / (std::log(1 - alpha) * fs * (1 + a));
  return {tau, a};
}

std::pair<double, double> realisableExponential(double timeConstant, double amplitude, double fs) {
  // A round trip through the quantised pair: 1 ns with amplitude 0 at 2.4 GHz saturates alpha at
  // 1/16 and comes back as about 6.46 ns.
  const auto [alpha, c] = calcExpFilterParams(timeConstant, amplitude, fs);
  return calcExpFilterParamsReverse(alpha, c, fs);
}

double calcHighPFilterParam(double timeConstant, double fs) {
  return 2 * timeConstant * fs;
}

double calcHighPFilterParamReverse(double value, double fs) {
  return value / (2 * fs);
}

double realisableHighPassTimeConstant(double timeConstant, double fs) {
  // Not-a-number is tested first because std::max would return it when it is the first argument.
  const double tau1 = std::isnan(timeConstant) ? 1e-6 : std::max(timeConstant, kHighPassMinTimeConstant);
  // At the upper bound the coefficient 1 / (2 * 2.6844e8) is about 2^-29, one step of the finest
  // scale. A longer time constant would drift towards code 0, whose reciprocal is taken below.
  const double tau2 = std::min(kHighPassMaxSamples / fs, tau1);
  const double gq = roundtoFPGA(1 / calcHighPFilterParam(tau2, fs), false, 0);
  return calcHighPFilterParamReverse(1 / gq, fs);
}

double realisableBounceDelay(double delay, double fs) {
  const double samples = roundHalfAway(delay * fs);
  if (!(samples > 0)) return 0;
  return std::min(kBounceMaxSamples, samples) / fs;
}

std::vector<double> realisableFir(std::vector<double> coefficients) {
  // Shorter lists are padded with zeros and longer ones cut to 40.
  coefficients.resize(kPrecompFirCoefficients, 0.0);
  for (double& c : coefficients) {
    if (std::isnan(c)) {
      c = 0;
    } else if (c > kFirLimit) {
      c = kFirLimit;
    } else if (c < -kFirLimit) {
      c = -kFirLimit;
    } else {
      c = RoundToQNotation(c, 15);
    }
  }
  return coefficients;
}

void applyHPCFilter(std::vector<double>& x, double timeConstant, double fs) {
  const double c = 1 / (2 * timeConstant * fs);
  const size_t n = x.size();
  double sum = 0;
  for (size_t block = 0; block < n; block += kPrecompSamplesPerCycle) {
    const size_t end = std::min(n, block + kPrecompSamplesPerCycle);
    // The sum must cover the whole block before the next loop overwrites it, so each sample of a
    // block sees the same sum, later samples included. With c = 0.1, eight ones give a sum of 8
    // and each becomes 1 + 0.1 * 15 = 2.5.
    for (size_t i = block; i < end; ++i) sum += x[i];
    for (size_t i = block; i < end; ++i) x[i] = x[i] + c * (2 * sum - x[i]);
  }
}

void applyBounceFilter(std::vector<double>& x, double delay, double amplitude, double fs) {
  // A delay beyond the signal is limited to its length, and the loop then changes nothing.
  const size_t d = sampleCount(delay, fs, x.size());
  // From the end backwards, so that x[i - d] still holds the input.
  for (size_t i = x.size(); i-- > d;) x[i] = x[i] + amplitude * x[i - d];
}

void applyExpFilter(std::vector<double>& x, double timeConstant, double amplitude, double fs) {
  const double a = amplitude;
  const double alpha0 = 1 - std::exp(-1 / (fs * timeConstant * (a + 1)));
  const double r = a < 0 ? (1 - alpha0) * (a + 1) : a + 1 - alpha0;
  const double kq = roundtoFPGA(static_cast<double>(kPrecompExpStates * kPrecompSamplesPerCycle) * alpha0, true, 10);
  const double cq = roundtoFPGA(a / r, false, 0);
  const size_t n = x.size();
  const size_t blocks = (n + kPrecompSamplesPerCycle - 1) / kPrecompSamplesPerCycle;
  // The means are taken from the input up front, because the second pass overwrites x block by
  // block.
  std::vector<double> means(blocks, 0.0);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t begin = b * kPrecompSamplesPerCycle;
    const size_t end = std::min(n, begin + kPrecompSamplesPerCycle);
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += x[i];
    means[b] = sum / static_cast<double>(end - begin);
  }
  std::array<double, kPrecompExpStates> state{};
  for (size_t b = 0; b < blocks; ++b) {
    // Two states take turns, one for even and one for odd blocks. Each is fed the average of the
    // two preceding block means, so block 0 sees a state of 0 and a unit step starts at 1 - cq,
    // then approaches 1.
    double& s = state[b % kPrecompExpStates];
    double u = 0;
    if (b > 0) u = (means[b - 1] + (b >= 2 ? means[b - 2] : 0.0)) / static_cast<double>(kPrecompExpStates);
    s = s + kq * (u - s);
    const size_t begin = b * kPrecompSamplesPerCycle;
    const size_t end = std::min(n, begin + kPrecompSamplesPerCycle);
    for (size_t i = begin; i < end; ++i) x[i] = x[i] + cq * (s - x[i]);
  }
}

filterCoefficients expFilterLinCoeff(double timeConstant, double amplitude, double fs) {
  const auto [alpha, c] = calcExpFilterParams(timeConstant, amplitude, fs);
  // The per-sample form of x + c * (s - x), with s a one-pole average of weight alpha. Both
  // coefficient lists sum to alpha, so a constant signal passes with gain 1.
  return {{1, -(1 - alpha)}, {c * alpha + (1 - c), -(1 - c) * (1 - alpha)}};
}

filterCoefficients highPassLinCoeff(double timeConstant, double fs) {
  const double e = 2 * timeConstant * fs;
  // The per-sample form of applyHPCFilter: with c = 1 / e the numerator is 1 + c and -(1 - c), and
  // the denominator 1, -1 is the running sum.
  return {{1, -1}, {(1 + e) / e, -(e - 1) / e}};
}

filterCoefficients bounceLinCoeff(double delay, double amplitude, double fs) {
  const size_t d = sampleCount(delay, fs, static_cast<size_t>(kBounceMaxSamples));
  filterCoefficients f{{1}, std::vector<double>(d + 1, 0.0)};
  f.numerator[0] = 1;
  // Added rather than assigned, so that a delay of 0 gives the single coefficient 1 + amplitude.
  f.numerator[d] += amplitude;
  return f;
}

filterCoefficients firLinCoeff(const std::vector<double>& fir) {
  const auto at = [&](size_t k) { return k < fir.size() ? fir[k] : 0.0; };
  filterCoefficients f{{1}, {}};
  for (size_t k = 0; k < kPrecompSamplesPerCycle; ++k) f.numerator.push_back(at(k));
  // From coefficient 8 on, each one covers two samples: number 8 acts at lags 8 and 9, number 39
  // at 70 and 71. The numerator has 8 + 2 * 32 = 72 elements.
  for (size_t k = kPrecompSamplesPerCycle; k < kPrecompFirCoefficients; ++k) {
    f.numerator.push_back(at(k));
    f.numerator.push_back(at(k));
  }
  return f;
}

void applyLinearFilter(std::vector<double> a, std::vector<double> b, std::vector<double>& x) {
  if (!a.empty() && !floatEqual(a[0], 1.0) && !floatEqual(a[0], 0.0)) {
    const double a0 = a[0];
    for (double& v : a) v /= a0;
    for (double& v : b) v /= a0;
  }
  // The output needs its own vector, since later samples still read earlier inputs. Values before
  // the start count as 0.
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = 0; i < x.size(); ++i) {
    double acc = 0;
    for (size_t k = 0; k < b.size() && k <= i; ++k) acc += b[k] * x[i - k];
    for (size_t k = 1; k < a.size() && k <= i; ++k) acc -= a[k] * y[i - k];
    y[i] = acc;
  }
  x = std::move(y);
}

std::vector<double> forwardChain(const PrecompSettings& s, std::vector<double> x) {
  if (s.highPassEnable) applyHPCFilter(x, s.highPassTimeConstant, s.fs);
  if (s.bounceEnable) applyBounceFilter(x, s.bounceDelay, s.bounceAmplitude, s.fs);
  for (const auto& e : s.exponentials) {
    if (e.enable) applyExpFilter(x, e.timeConstant, e.amplitude, s.fs);
  }
  if (s.firEnable) {
    const filterCoefficients f = firLinCoeff(s.fir);
    applyLinearFilter(f.denominator, f.numerator, x);
  }
  return x;
}

std::vector<double> backwardChain(const PrecompSettings& s, std::vector<double> x) {
  std::vector<filterCoefficients> sets;
  for (const auto& e : s.exponentials) {
    if (e.enable) sets.push_back(expFilterLinCoeff(e.timeConstant, e.amplitude, s.fs));
  }
  if (s.highPassEnable) sets.push_back(highPassLinCoeff(s.highPassTimeConstant, s.fs));
  if (s.bounceEnable) sets.push_back(bounceLinCoeff(s.bounceDelay, s.bounceAmplitude, s.fs));
  if (s.firEnable) sets.push_back(firLinCoeff(s.fir));
  // Numerator and denominator trade places here, which turns each filter into its inverse.
  for (const filterCoefficients& f : sets) applyLinearFilter(f.numerator, f.denominator, x);
  return x;
}

int64_t latencySamples(const PrecompSettings& s) {
  int64_t samples = 0;
  for (const auto& e : s.exponentials) samples += e.enable ? 88 : 0;
  samples += s.highPassEnable ? 96 : 0;
  samples += s.bounceEnable ? 32 : 0;
  samples += s.firEnable ? 136 : 0;
  // The fixed 72 is added once: one exponential and the FIR give 88 + 136 + 72 = 296.
  return samples == 0 ? 0 : samples + 72;
}

}  // namespace oxmira::detail
