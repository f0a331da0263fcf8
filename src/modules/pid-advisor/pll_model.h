#pragma once
// The PLL advisor's discrete-time model of an instrument's phase-locked loop, at the loop rate
// 14 062 500 / 2^e Hz:
//
//   oscillator (2/fs, accumulating) -> loop delay -> demodulator filter -> PI(D) controller -> back
//
//   detail::PllModel model(p, i, 0, 4, 20000.0, 2);   // gains in loop units, order 4, 20 kHz, e = 2
//   auto h = detail::freqz(model.closedLoopTf, 1000.0);
//
// Every factor is built with numerator and denominator of equal length. The model is a value,
// built and evaluated on one thread. An order above 8 raises VXAPIException (the demodulator
// filter's); non-finite inputs give non-finite coefficients.

#include <cstdint>

#include "modules/pid-advisor/pll_control_math.h"

namespace oxmira::detail {

inline constexpr double kPllBaseRate = 14062500.0;

struct PllModel {
  // p, i and d in loop units, i and d referred to the base rate; demodBandwidth the 3 dB
  // bandwidth of the demodulator filter in Hz; rateExponent e (0 ... 31).
  PllModel(double p, double i, double d, uint64_t order, double demodBandwidth, uint64_t rateExponent);

  // The loop without its controller: oscillator, delay and `order` filter stages.
  Chain plantChain(uint64_t order) const;

  uint64_t rateExponent = 0;
  double sampleRate = kPllBaseRate;
  TransferFunction delayTf;
  TransferFunction stageTf;
  TransferFunction filterTf;
  TransferFunction controllerTf;
  TransferFunction ncoTf;
  TransferFunction openLoopTf;
  TransferFunction closedLoopTf;
};

}  // namespace oxmira::detail
