#include "modules/common/demodulator_filter.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "errors/exception.h"

namespace oxmira {

namespace {

constexpr size_t kDemodMaxOrder = 8;
using DemodFactorTable = std::array<double, kDemodMaxOrder>;

// sqrt(2^(1/n) - 1), to 15 decimal places.
constexpr DemodFactorTable kDemodFactor3dB = {1.0,
                                              0.643594252905583,
                                              0.509824528533959,
                                              0.434979442046082,
                                              0.385614256734674,
                                              0.349945779099238,
                                              0.322629065141088,
                                              0.300845030979835};

// Orders 1 to 4 are pi * C(2n-2, n-1) / 2^(2n-1); the instrument's filters of orders 5 to 8 were
// characterised by measurement, and those measured values are the ones the instruments document.
constexpr DemodFactorTable kDemodFactorNebw = {1.570796326794897,
                                               0.785398163397448,
                                               0.589048622548086,
                                               0.490873852123405,
                                               0.429512264413489,
                                               0.386562922927733,
                                               0.354349660176354,
                                               0.329039104803442};

// Settling time of a first-order filter, in time constants: the abscissas of the settling table.
constexpr std::array<double, 8> kDemodTcFirstOrder = {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0};

// Settling time of a filter of order 1 to 8 at each abscissa of kDemodTcFirstOrder.
constexpr std::array<std::array<double, 8>, kDemodMaxOrder> kDemodSettlingFactors = {{
    {0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 20.0, 30.0},
    {1.358, 2.147, 3.505, 5.937, 10.44, 19.0, 23.19, 33.5},
    {2.261, 3.259, 4.878, 7.631, 12.52, 21.54, 25.89, 36.58},
    {3.182, 4.352, 6.187, 9.208, 14.43, 23.85, 28.35, 39.31},
    {4.114, 5.434, 7.457, 10.71, 16.23, 26.02, 30.65, 41.7},
    {5.054, 6.509, 8.698, 12.17, 17.95, 28.08, 32.83, 44.34},
    {5.999, 7.576, 9.919, 13.58, 19.62, 30.05, 34.92, 46.77},
    {6.948, 8.639, 11.12, 14.97, 21.24, 31.97, 36.95, 48.85},
}};

constexpr double kDemodPi = 3.141592653589793;
constexpr double kDemodFloor = 1e-15;

[[noreturn]] void throwIllegalDemodOrder() {
  OXMIRA_THROW(VXAPIException("Illegal order for demodulator."));
}

double getDemodFactor(uint64_t order, const DemodFactorTable& table) {
  if (order == 0) {
    return 1.0;
  }
  if (order > kDemodMaxOrder) {
    throwIllegalDemodOrder();
  }
  return table[order - 1];
}

// factor / (2 pi x), with x floored so that 0 and negative values do not divide by zero.
double demodFactorOverTwoPi(double factor, double x) {
  const double floored = x < kDemodFloor ? kDemodFloor : x;
  return factor / ((floored + floored) * kDemodPi);
}

}  // namespace

double DemodulatorFilter::factor3dB() const {
  return getDemodFactor(order_, kDemodFactor3dB);
}

double DemodulatorFilter::factorNebw() const {
  return getDemodFactor(order_, kDemodFactorNebw);
}

double DemodulatorFilter::tc2bw3dB(double tc) const {
  return demodFactorOverTwoPi(factor3dB(), tc);
}

double DemodulatorFilter::bw3dB2tc(double bw) const {
  return demodFactorOverTwoPi(factor3dB(), bw);
}

double DemodulatorFilter::tc2nebw(double tc) const {
  return demodFactorOverTwoPi(factorNebw(), tc);
}

double DemodulatorFilter::nebw2tc(double nebw) const {
  return demodFactorOverTwoPi(factorNebw(), nebw);
}

double DemodulatorFilter::bw3dB2nebw(double bw) const {
  return (factorNebw() * bw) / factor3dB();
}

double DemodulatorFilter::nebw2bw3dB(double nebw) const {
  return (factor3dB() * nebw) / factorNebw();
}

double DemodulatorFilter::inaccuracy2tc(double inaccuracy) const {
  if (order_ > kDemodMaxOrder) {
    throwIllegalDemodOrder();
  }
  const auto& row = kDemodSettlingFactors[order_ == 0 ? 0 : order_ - 1];
  // std::max returns its first argument for a NaN, which keeps L NaN.
  const double l = -std::log(std::max(inaccuracy, kDemodFloor));
  const auto upper = std::upper_bound(kDemodTcFirstOrder.begin(), kDemodTcFirstOrder.end(), l);
  if (upper == kDemodTcFirstOrder.end()) {
    return row.back();
  }
  const auto k = static_cast<size_t>(upper - kDemodTcFirstOrder.begin());
  if (k == 0) {
    return row.front();
  }
  const double hi = kDemodTcFirstOrder[k];
  const double lo = kDemodTcFirstOrder[k - 1];
  const double w = (l - hi) / (lo - hi);
  return (row[k - 1] - row[k]) * w + row[k];
}

namespace detail {

void reset(DemodInfo& info) noexcept {
  const bool controlled = info.controlled;
  const bool subscribed = info.subscribed;
  info = DemodInfo{};
  info.controlled = controlled;
  info.subscribed = subscribed;
}

}  // namespace detail

}  // namespace oxmira
