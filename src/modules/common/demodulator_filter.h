#pragma once
// The low-pass filter at the end of an instrument's demodulator: `order` identical first-order
// sections. The measurement modules describe it by its time constant, its 3 dB bandwidth or its
// noise-equivalent bandwidth (NEBW); `DemodulatorFilter` converts between them and gives the
// settling time of a step for a relative inaccuracy:
//
//   DemodulatorFilter filter(4);
//   double bw = filter.tc2bw3dB(1e-3);        // Hz
//   double settle = filter.inaccuracy2tc(1e-3) * tc;
//
// Orders 1 to 8 are the instrument's; order 0 stands for a plain first-order filter with unit
// factors. Time constants and bandwidths at or below 1e-15 count as 1e-15, so a conversion never
// divides by zero.

#include <cstdint>
#include <limits>

namespace oxmira {

class DemodulatorFilter {
 public:
  // Stores the order; the conversions check it.
  explicit DemodulatorFilter(uint64_t order) noexcept : order_(order) {}

  uint64_t order() const noexcept { return order_; }

  // Factor of the 3 dB bandwidth and of the NEBW; VXAPIException "Illegal order for demodulator."
  // for an order above 8.
  double factor3dB() const;
  double factorNebw() const;

  // Time constant in seconds <-> bandwidth in Hz (the same expression serves both directions).
  double tc2bw3dB(double tc) const;
  double bw3dB2tc(double bw) const;
  double tc2nebw(double tc) const;
  double nebw2tc(double nebw) const;
  double bw3dB2nebw(double bw) const;
  double nebw2bw3dB(double nebw) const;

  // Settling time, in time constants, after which a step has settled to the relative inaccuracy
  // given (0.001 for 0.1 %); interpolated in the settling table of the order.
  double inaccuracy2tc(double inaccuracy) const;

 private:
  uint64_t order_;
};

namespace detail {

// The record that the sweeper, data acquisition and zoom FFT modules keep per demodulator index of
// a device. A new record holds the values that `reset` leaves, with both leading flags false.
struct DemodInfo {
  // The demodulator follows the swept oscillator.
  bool controlled = false;
  // The module subscribed a signal of this demodulator.
  bool subscribed = false;
  bool usedByImpedance = false;
  bool sinc = false;
  uint64_t harmonic = 1;
  // Filter order, read from the demodulator's node "order".
  uint64_t order = 1;
  // Time constant in seconds, read from the demodulator's node "timeconstant".
  double timeConstant = std::numeric_limits<double>::quiet_NaN();
  double rate = std::numeric_limits<double>::quiet_NaN();
  uint64_t oscSelect = 0;
  // Noise-equivalent bandwidth in Hz.
  double bandwidth = std::numeric_limits<double>::quiet_NaN();
  uint64_t sampleCount = 1;
};

// Gives every field but `controlled` and `subscribed` its value of a new record.
void reset(DemodInfo& info) noexcept;

}  // namespace detail

}  // namespace oxmira
