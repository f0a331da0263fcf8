#pragma once
// Small numeric building blocks: running statistics of a sample stream (Welford), amplitude
// and phase of an I/Q pair, averaging-method names, a seeded 64-bit random generator, and the
// Rice distribution with an estimator of its parameters.

#include <cstdint>
#include <random>
#include <string>
#include <utility>

namespace oxmira {

class Statistics {
 public:
  // NaN samples are counted only; every other sample (infinities too) updates the statistics.
  void push(double sample) noexcept;

  uint64_t totalSampleSize() const noexcept { return count_ + nanCount_; }
  // The samples that were not NaN.
  uint64_t validSampleSize() const noexcept { return count_; }
  // NaN without samples.
  double mean() const noexcept;
  // Sample standard deviation; NaN below two samples.
  double rms() const noexcept;
  // Population variance; NaN without samples.
  double ms() const noexcept;
  // Mean of the squared samples; NaN without samples.
  double power() const noexcept;

 private:
  uint64_t count_ = 0;
  uint64_t nanCount_ = 0;
  double mean_ = 0;
  double squaredDeviations_ = 0;
  double sumOfSquares_ = 0;
};

double getAmplitude(double x, double y) noexcept;
// Radians, -pi to pi.
double getPhase(double x, double y) noexcept;

enum class AveragingMethod : int32_t { exponential = 0, uniform = 1 };
std::string toString(AveragingMethod method);

// MT19937-64.
class RandomGenerator {
 public:
  // Seeded from the steady clock.
  RandomGenerator();
  explicit RandomGenerator(uint32_t seed) : engine_(seed) {}

  uint64_t operator()() { return engine_(); }
  // Uniformly distributed 32-bit value.
  uint32_t nextUint32() { return std::uniform_int_distribution<uint32_t>()(engine_); }
  std::mt19937_64& engine() noexcept { return engine_; }

 private:
  std::mt19937_64 engine_;
};

// Density of the Rice distribution at x; NaN for nu < 0 or sigma <= 0, 0 for x <= 0.
double riceDistributionPdf(double x, double nu, double sigma);
// (nu, sigma) from a sample mean and standard deviation (Koay and Basser); NaN pair when the
// ratio is below what a Rice distribution can give.
std::pair<double, double> riceDistributionParamEstimation(double mean, double deviation);

namespace detail {
// Correction factor xi(theta) of the estimation and its derivative.
double riceXi(double theta);
double riceXiDerivative(double theta);
}  // namespace detail

}  // namespace oxmira
