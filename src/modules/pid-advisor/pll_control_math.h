#pragma once
// Discrete-time control math of the PLL advisor. A `TransferFunction` holds its coefficients in
// ascending powers of z^-1 (b0 + b1 z^-1 + ...) with a sample time; it is kept apart from
// `oxmira::TransferFn` (powers of s, or of z highest power first) so that the two conventions never
// meet without a conversion. A chain is a list of (function, multiplicity) pairs standing for the
// product of the functions raised to their multiplicities.
//
//   detail::TransferFunction stage({b, 0}, {1, b - 1}, 1 / fs);
//   std::complex<double> h = detail::freqz(stage, 1000.0);          // at 1 kHz
//   detail::Chain loop = {{nco, 1}, {stage, 4}, {controller, 1}};
//   double bw = detail::bandwidth(loop) / (2 * pi);                  // closed-loop -3 dB, Hz
//
// Everything is a free function on values: reentrant, no state, no errors but running out of
// memory. Inputs are not validated; non-finite coefficients give non-finite responses, and every
// scan below ends after a bounded number of evaluations whatever the values.

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace oxmira::detail {

struct TransferFunction {
  TransferFunction() = default;
  TransferFunction(std::vector<double> num, std::vector<double> den, double ts)
      : numerator(std::move(num)), denominator(std::move(den)), sampleTime(ts) {}

  // Pads the shorter list with leading zeros to equal length, then drops the positions at either
  // end where both lists hold zero. The value read in descending powers of z is unchanged.
  void kernel();

  std::vector<double> numerator;
  std::vector<double> denominator;
  double sampleTime = 1.0;
};

using Chain = std::vector<std::pair<TransferFunction, uint64_t>>;

struct Margins {
  bool valid = false;
  std::vector<double> phaseMargins;  // degrees
  std::vector<double> frequencies;   // Hz
};

// H(e^{j 2 pi f T}), f in Hz.
std::complex<double> freqz(const TransferFunction& tf, double frequency);
std::vector<std::complex<double>> freqz(const TransferFunction& tf, const std::vector<double>& frequencies);

// Gain (product of |H|^k) and phase (plain sum of k arg H, not unwrapped) of a chain.
void freqzChain(const Chain& chain, double frequency, double& gain, double& phase);
void freqzChain(const Chain& chain, const std::vector<double>& frequencies, std::vector<double>& gains,
                std::vector<double>& phases);

// Gain and phase of L/(1 + L) from those of L, in place.
void closedLoop(double& gain, double& phase);
void closedLoop(std::vector<double>& gains, std::vector<double>& phases);

// The first frequency (Hz, coarse-to-fine scan upwards from 1e-4 Hz, 1e-4 Hz resolution) at which
// |H| (for a chain: the closed-loop gain |L/(1 + L)|) falls below `level`.
double gainCrossOver(const TransferFunction& tf, double level);
double gainCrossOver(const Chain& chain, double level);
// The same scan on the open-loop gain |L| of a chain.
double openLoopCrossOver(const Chain& chain, double level);

// -3 dB bandwidth in rad/s: of the function itself, or of the chain's closed loop.
double bandwidth(const TransferFunction& tf);
double bandwidth(const Chain& chain);

// The phase margin (degrees) of the chain's loop, taken where the open-loop gain |L| first falls
// below 1, with that frequency (Hz).
Margins allmargin(const Chain& chain);

std::vector<double> phase(const std::vector<std::complex<double>>& h);
std::vector<double> phaseDeg(const std::vector<std::complex<double>>& h);
std::vector<double> gain(const std::vector<std::complex<double>>& h);
std::vector<double> gainDB(const std::vector<std::complex<double>>& h);

// Full convolution of two non-empty coefficient lists.
std::vector<double> conv(const std::vector<double>& a, const std::vector<double>& b);
// n points from a to b (n >= 2); logspace gives the powers of ten of those points.
std::vector<double> linspace(double a, double b, uint64_t n);
std::vector<double> logspace(double a, double b, uint64_t n);

// 10^(-3/20).
inline constexpr double kMinus3dB = 0.7079457843841379;

}  // namespace oxmira::detail
