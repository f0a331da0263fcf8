#pragma once
// Piecewise cubic Hermite interpolation of complex samples y(x) over strictly increasing real x, with the
// shape-preserving slopes of the PCHIP method extended to complex values (the sign of z is its direction
// z/|z|). The object keeps only the coefficients; every call receives x and y, and the caller finds the
// interval. An interior slope is 0 where the neighbouring secants disagree in direction or where the weighted
// mean has a vanishing denominator, so finite data always gives finite values.

#include <complex>
#include <cstdint>
#include <vector>

namespace oxmira {

template <typename X, typename Y>
class InterpolatorComplexBase {
 public:
  virtual Y interpolateImpl(const std::vector<X>& x, const std::vector<Y>& y, uint64_t index, X xq) = 0;

 protected:
  ~InterpolatorComplexBase() = default;
};

template <typename X, typename Y>
class InterpolatorComplexPchip;

template <>
class InterpolatorComplexPchip<double, std::complex<double>>
    : public InterpolatorComplexBase<double, std::complex<double>> {
 public:
  using Complex = std::complex<double>;

  // Coefficients for x and y (same length, x strictly increasing); nothing with fewer than two points.
  void precalc(const std::vector<double>& x, const std::vector<Complex>& y);
  // The value at xq on the interval ending at point `index` (1 <= index <= N - 1).
  Complex interpolateImpl(const std::vector<double>& x, const std::vector<Complex>& y, uint64_t index,
                          double xq) override;

  void pchipslopes(const std::vector<double>& h, const std::vector<Complex>& delta);
  static Complex pchipend(double h1, double h2, const Complex& del1, const Complex& del2);

  const std::vector<Complex>& cubicCoeffs() const { return cubicCoeffs_; }
  const std::vector<Complex>& quadCoeffs() const { return quadCoeffs_; }
  const std::vector<Complex>& slopes() const { return slopes_; }

 private:
  std::vector<Complex> cubicCoeffs_;
  std::vector<Complex> quadCoeffs_;
  std::vector<Complex> slopes_;
};

}  // namespace oxmira
