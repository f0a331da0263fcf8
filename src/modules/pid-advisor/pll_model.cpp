/*
 * Builds the loop in the constructor as one transfer function per block, multiplies the blocks
 * into the open loop and closes that with unity feedback. The later products read members assigned
 * earlier, so the order of the assignments matters. plantChain() hands out the same blocks
 * unmultiplied, with repeat counts and without the controller.
 */
#include "modules/pid-advisor/pll_model.h"

#include <cmath>
#include <vector>

#include "modules/common/demodulator_filter.h"

namespace oxmira::detail {

PllModel::PllModel(double p, double i, double d, uint64_t order, double demodBandwidth, uint64_t exponent)
    : rateExponent(exponent) {
  const uint64_t decimation = uint64_t{1} << (exponent & 63U);
  const double scale = static_cast<double>(decimation);
  sampleRate = kPllBaseRate / scale;
  const double ts = 1 / sampleRate;

  // 25 base-rate periods rounded up to whole loop samples, plus 2: exponent 2 gives ceil(25 / 4) +
  // 2 = 9.
  const auto delay = static_cast<uint64_t>(std::ceil(25 / scale)) + 2;
  std::vector<double> delayNum(delay + 1, 0.0);
  std::vector<double> delayDen(delay + 1, 0.0);
  delayNum.back() = 1;
  delayDen.front() = 1;
  delayTf = TransferFunction(delayNum, delayDen, ts);

  const double tc = DemodulatorFilter(order).bw3dB2tc(demodBandwidth);
  const double alpha = std::exp(-1 / (tc * sampleRate));
  const double b = 1 - alpha;
  // One pole at alpha with a gain of 1 at DC, so a cascade of any order keeps the DC gain at 1.
  stageTf = TransferFunction({b, 0}, {1, -(1 - b)}, ts);

  std::vector<double> filterNum{1};
  std::vector<double> filterDen{1};
  for (uint64_t k = 0; k < order; ++k) {
    filterNum = conv(filterNum, stageTf.numerator);
    filterDen = conv(filterDen, stageTf.denominator);
  }
  filterTf = TransferFunction(filterNum, filterDen, ts);

  // p + i'/(1 - z^-1) + d'(1 - z^-1): the integral gain scaled up, the derivative gain down by the
  // decimation.
  const bool hasI = i != 0.0;
  const bool hasD = d != 0.0;
  const double iScaled = i * scale;
  const double dScaled = d / scale;
  // Without an integral gain the pole at z = 1 is left out, so no zero has to cancel it.
  if (!hasI && !hasD) {
    controllerTf = TransferFunction({p}, {1}, ts);
  } else if (!hasI) {
    controllerTf = TransferFunction({p + dScaled, -dScaled}, {1, 0}, ts);
  } else if (!hasD) {
    controllerTf = TransferFunction({iScaled + p, -p}, {1, -1}, ts);
  } else {
    controllerTf = TransferFunction({iScaled + p + dScaled, -2 * dScaled - p, dScaled}, {1, -1, 0}, ts);
  }

  ncoTf = TransferFunction({2 / sampleRate, 0}, {1, -1}, ts);

  openLoopTf = TransferFunction(conv(conv(ncoTf.numerator, delayTf.numerator),
                                     conv(filterTf.numerator, controllerTf.numerator)),
                                conv(conv(ncoTf.denominator, delayTf.denominator),
                                     conv(filterTf.denominator, controllerTf.denominator)),
                                ts);
  openLoopTf.kernel();

  // Unity feedback turns N / D into N / (D + N). Adding by index needs both polynomials to be
  // equally long.
  std::vector<double> closedDen = openLoopTf.denominator;
  for (size_t k = 0; k < closedDen.size() && k < openLoopTf.numerator.size(); ++k) {
    closedDen[k] += openLoopTf.numerator[k];
  }
  closedLoopTf = TransferFunction(openLoopTf.numerator, closedDen, openLoopTf.sampleTime);
  closedLoopTf.kernel();
}

Chain PllModel::plantChain(uint64_t order) const {
  return {{ncoTf, 1}, {delayTf, 1}, {stageTf, order}};
}

}  // namespace oxmira::detail
