/*
 * Accumulates running statistics over samples and evaluates and fits the Rice distribution. push
 * updates the sums that the accessors divide, so no sample is stored. For the fit,
 * riceDistributionParamEstimation runs a Newton search over ThetaFunctor, which relies on riceXi
 * and riceXiDerivative, and turns the theta it finds into nu and sigma.
 */
#include "utils/statistics.h"

#include <boost/math/special_functions/bessel.hpp>
#include <boost/math/tools/roots.hpp>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>

#include "utils/numbers.h"

namespace oxmira {
namespace {

// Mean-to-deviation ratio of a Rayleigh distribution, sqrt(pi / (4 - pi)).
constexpr double kRayleighRatio = 1.9130583994016839;
constexpr double kLowestRatio = 1.7791442936521231;
constexpr double kNoNoiseRatio = 1e9;
constexpr int kMaxIterations = 100;

double besselI(int order, double x) {
  return static_cast<double>(boost::math::cyl_bessel_i(order, static_cast<long double>(x)));
}

// g(theta) = sqrt(xi (1 + r^2) - 2) - theta and its derivative, whose root is the Rice theta.
struct ThetaFunctor {
  // Measured mean over deviation, constant during one search.
  double ratio;
  std::pair<double, double> operator()(double theta) const {
    const double scale = 1 + ratio * ratio;
    const double root = std::sqrt(detail::riceXi(theta) * scale - 2);
    return {root - theta, detail::riceXiDerivative(theta) * scale / (2 * root) - 1};
  }
};

}  // namespace

// Updates the mean incrementally and adds to the squared deviations using both the old and the new
// mean, so the order of these lines matters. Samples 2 and 4 give mean 3, squared deviations 2, ms
// 1 and power 10. A NaN is only counted, as it would spoil every later result.
void Statistics::push(double sample) noexcept {
  if (std::isnan(sample)) {
    ++nanCount_;
    return;
  }
  const auto n = ++count_;
  const double old = mean_;
  mean_ = old + (sample - old) / static_cast<double>(n);
  squaredDeviations_ += (sample - mean_) * (sample - old);
  sumOfSquares_ += sample * sample;
}

double Statistics::mean() const noexcept {
  return count_ == 0 ? kNaN : mean_;
}

// Spread about the mean with divisor n - 1, hence NaN below two samples; ms divides by n instead.
double Statistics::rms() const noexcept {
  return count_ < 2 ? kNaN : std::sqrt(squaredDeviations_ / static_cast<double>(count_ - 1));
}

double Statistics::ms() const noexcept {
  return count_ == 0 ? kNaN : squaredDeviations_ / static_cast<double>(count_);
}

double Statistics::power() const noexcept {
  return count_ == 0 ? kNaN : sumOfSquares_ / static_cast<double>(count_);
}

double getAmplitude(double x, double y) noexcept {
  return std::sqrt(x * x + y * y);
}

double getPhase(double x, double y) noexcept {
  return std::atan2(y, x);
}

std::string toString(AveragingMethod method) {
  switch (method) {
    case AveragingMethod::exponential:
      return "exponential";
    case AveragingMethod::uniform:
      return "uniform";
    default:
      return "unknown";
  }
}

RandomGenerator::RandomGenerator()
    : engine_(
          static_cast<uint64_t>(std::llabs(std::chrono::steady_clock::now().time_since_epoch().count()))) {}

double riceDistributionPdf(double x, double nu, double sigma) {
  if (nu < 0 || sigma <= 0) return kNaN;
  if (x <= 0) return 0;
  const double s2 = sigma * sigma;
  const double z = x * nu / s2;
  // For large z the Bessel value would overflow a double while the exponential vanishes. The
  // asymptotic form joins both exponents into one. nu cannot be 0 here, since z would be 0 too.
  if (z > 600) {
    return std::sqrt(x / nu) * 1 / (sigma * 2.5066282746310002) * std::exp(-(x - nu) * (x - nu) / (2 * s2));
  }
  return (x / s2) * std::exp(-(x * x + nu * nu) / (2 * s2)) * besselI(0, z);
}

namespace detail {

// Variance of the distribution in units of sigma squared, for theta = nu / sigma. It rises from 2
// - pi / 2 at theta 0 towards 1; the series for large theta avoids multiplying a vanishing
// exponential by huge Bessel values.
double riceXi(double theta) {
  const double t2 = theta * theta;
  if (theta > 35) return 1 - 1 / (2 * t2) - 0.501127381657557 / (t2 * t2);
  const double t = t2 / 4;
  const double inner = (2 + t2) * besselI(0, t) + t2 * besselI(1, t);
  return 2 + t2 - (std::numbers::pi / 8) * std::exp(-t2 / 2) * inner * inner;
}

// Switches to its series at the same theta as riceXi; keep the two thresholds equal so that Newton
// sees a matching value and slope.
double riceXiDerivative(double theta) {
  const double t2 = theta * theta;
  if (theta > 35) return 1 / (t2 * theta) + 2.004509526630228 / (t2 * t2 * theta);
  const double t = t2 / 4;
  const double i0 = besselI(0, t);
  const double i1 = besselI(1, t);
  return 2 * theta -
         (std::numbers::pi / 4) * theta * std::exp(-t2 / 2) * (t2 * i1 + (2 + t2) * i0) * (i0 + i1);
}

}  // namespace detail

std::pair<double, double> riceDistributionParamEstimation(double m, double s) {
  // Written as negations so that NaN inputs are refused too.
  if (!(m > 0) || !(s > 0)) return {kNaN, kNaN};
  double r = m / s;
  if (r > kNoNoiseRatio) return {m, s};
  if (r <= kRayleighRatio) {
    if (r < kLowestRatio) return {kNaN, kNaN};
    // A ratio slightly under the Rayleigh limit is lifted to it by shrinking s with m unchanged: m
    // 1.8 and s 1 give s of about 0.941.
    s = s * r / kRayleighRatio;
    r = kRayleighRatio;
  }
  boost::uintmax_t iterations = kMaxIterations;
  // The search starts at 0 and is confined to 0..r. iterations carries the cap in and the number
  // used out, and reaching the cap counts as failure.
  const double theta =
      boost::math::tools::newton_raphson_iterate(ThetaFunctor{r}, 0.0, 0.0, r, 34, iterations);
  if (iterations >= static_cast<boost::uintmax_t>(kMaxIterations)) return {kNaN, kNaN};
  const double xi = detail::riceXi(theta);
  const double sigma = s / std::sqrt(xi);
  // Follows from m^2 + s^2 = nu^2 + 2 sigma^2 with s^2 = xi sigma^2.
  const double nu = std::sqrt(m * m + (xi - 2) * sigma * sigma);
  return {nu, sigma};
}

}  // namespace oxmira
