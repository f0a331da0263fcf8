/*
 * Builds one cubic per interval from complex samples and evaluates it at a query point. precalc
 * turns the samples into widths and secants, pchipslopes and pchipend derive a slope per point
 * from them, and precalc combines both into the higher coefficients. interpolateImpl runs precalc
 * just while no coefficients are held, so a caller whose x or y change has to call precalc again
 * itself.
 */
#include "modules/common/interpolator_pchip.h"

#include <cmath>

namespace oxmira {

namespace {

using Complex = std::complex<double>;
constexpr double kEpsilon = 2.220446049250313e-16;

Complex direction(const Complex& z) {
  const double magnitude = std::abs(z);
  // Magnitudes up to kEpsilon count as zero, so the division never meets a vanishing divisor.
  return magnitude > kEpsilon ? z / magnitude : Complex(0.0, 0.0);
}

bool isZero(const Complex& z) {
  return z.real() == 0.0 && z.imag() == 0.0;
}

}  // namespace

void InterpolatorComplexPchip<double, Complex>::precalc(const std::vector<double>& x, const std::vector<Complex>& y) {
  const size_t n = std::min(x.size(), y.size());
  if (n < 2) {
    return;
  }
  cubicCoeffs_.assign(n - 1, Complex());
  quadCoeffs_.assign(n - 1, Complex());
  slopes_.assign(n, Complex());
  std::vector<double> h(n - 1);
  std::vector<Complex> delta(n - 1);
  for (size_t i = 0; i + 1 < n; ++i) {
    h[i] = x[i + 1] - x[i];
    delta[i] = (y[i + 1] - y[i]) / h[i];
  }
  pchipslopes(h, delta);
  for (size_t i = 0; i + 1 < n; ++i) {
    quadCoeffs_[i] = (3.0 * delta[i] - 2.0 * slopes_[i] - slopes_[i + 1]) / h[i];
    cubicCoeffs_[i] = (slopes_[i] - 2.0 * delta[i] + slopes_[i + 1]) / (h[i] * h[i]);
  }
}

void InterpolatorComplexPchip<double, Complex>::pchipslopes(const std::vector<double>& h,
                                                            const std::vector<Complex>& delta) {
  const size_t m = delta.size();
  if (m < 2) {
    return;
  }
  for (size_t j = 1; j < m; ++j) {
    const Complex& before = delta[j - 1];
    const Complex& after = delta[j];
    if (isZero(before) || isZero(after)) {
      continue;
    }
    // Secants pointing in opposite directions (a turning point) get a flat slope, as in the real rule.
    const Complex d1 = direction(before);
    const Complex d2 = direction(after);
    // The dot product of the unit directions is the cosine of their angle; a right angle already
    // counts as a turn.
    if (d1.real() * d2.real() + d1.imag() * d2.imag() <= 0.0) {
      continue;
    }
    // Weighted harmonic mean: widths 1 and 2 give w1 = 5 and w2 = 4, so secants 1 and 2 yield 9 /
    // (5/1 + 4/2) = 9/7.
    const double w1 = 2.0 * h[j] + h[j - 1];
    const double w2 = h[j] + 2.0 * h[j - 1];
    const Complex denominator = w1 / before + w2 / after;
    // Terms that cancel leave no usable mean: the slope stays flat instead of growing without bound.
    if (std::abs(denominator) <= 1e-12 * (w1 / std::abs(before) + w2 / std::abs(after))) {
      continue;
    }
    slopes_[j] = (w1 + w2) / denominator;
  }
  slopes_[0] = pchipend(h[0], h[1], delta[0], delta[1]);
  slopes_[m] = pchipend(h[m - 1], h[m - 2], delta[m - 1], delta[m - 2]);
}

Complex InterpolatorComplexPchip<double, Complex>::pchipend(double h1, double h2, const Complex& del1,
                                                           const Complex& del2) {
  // Three-point end formula: with widths 1 and 1, secants 1 and 2 give (3 - 2) / 2 = 0.5, while 1
  // and 4 give -0.5, which the next check flattens to 0.
  const Complex d = ((2.0 * h1 + h2) * del1 - h1 * del2) / (h1 + h2);
  if (direction(d) != direction(del1)) {
    return Complex(0.0, 0.0);
  }
  if (direction(del1) != direction(del2) && std::abs(d) > std::abs(3.0 * del1)) {
    return 3.0 * del1;
  }
  return d;
}

Complex InterpolatorComplexPchip<double, Complex>::interpolateImpl(const std::vector<double>& x,
                                                                  const std::vector<Complex>& y, uint64_t index,
                                                                  double xq) {
  if (cubicCoeffs_.empty()) {
    precalc(x, y);
  }
  // An interval outside the data has no polynomial: NaN instead of reading past the coefficients.
  if (index < 1 || index >= slopes_.size() || index >= x.size() || index >= y.size()) {
    const double nan = std::nan("");
    return Complex(nan, nan);
  }
  // index names the right end of the interval, so index 1 evaluates from x[0].
  const size_t k = index - 1;
  const double s = xq - x[k];
  return y[k] + s * (slopes_[k] + s * (quadCoeffs_[k] + s * cubicCoeffs_[k]));
}

}  // namespace oxmira
