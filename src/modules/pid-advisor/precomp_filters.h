#pragma once
// The precompensation filters of an AWG output as the instrument realises them: its 18-bit
// coefficient format, the nearest realisable setting of each filter, a model of each filter as the
// instrument computes it (blocks of 8 samples), the linear form of each filter for its inverse, and
// the two chains the precompensation advisor publishes:
//
//   detail::PrecompSettings s;                 // fs 2.4 GHz, everything disabled
//   s.exponentials[0] = {true, 1e-6, 0.1};
//   auto forward = detail::forwardChain(s, signal);    // the output with precompensation on
//   auto backward = detail::backwardChain(s, signal);  // the path these settings compensate
//
// Values, no state. Non-finite settings never reach an integer conversion: a not-a-number
// coefficient or delay counts as 0, infinities saturate.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace oxmira::detail {

inline constexpr uint64_t kPrecompSamplesPerCycle = 8;
inline constexpr uint64_t kPrecompExpStates = 2;
inline constexpr size_t kPrecompFirCoefficients = 40;
inline constexpr size_t kPrecompExponentials = 8;

// H(z) = numerator(z^-1) / denominator(z^-1), element 0 the current sample.
struct filterCoefficients {
  std::vector<double> denominator;
  std::vector<double> numerator;
};

struct PrecompSettings {
  struct Exponential {
    bool enable = false;
    double timeConstant = 1e-6;
    double amplitude = 0;
  };
  double fs = 2.4e9;
  std::array<Exponential, kPrecompExponentials> exponentials{};
  bool highPassEnable = false;
  double highPassTimeConstant = 1e-6;
  bool bounceEnable = false;
  double bounceDelay = 5e-9;
  double bounceAmplitude = 0;
  bool firEnable = false;
  std::vector<double> fir;
};

// The instrument's coefficient format: an 18-bit code over 2^(17 + shift), the shift a multiple of
// 4 up to 12 (or maxShift when that is positive and smaller).
double roundtoFPGA(double value, bool avoidZero, int maxShift);
// value rounded to `bits` fractional bits.
double RoundToQNotation(double value, int bits);

// (alpha, amplitude coefficient) that the instrument realises for a time constant and amplitude,
// and the settings that give such a pair.
std::pair<double, double> calcExpFilterParams(double timeConstant, double amplitude, double fs);
std::pair<double, double> calcExpFilterParamsReverse(double alpha, double coefficient, double fs);
// The realisable pair of settings (time constant, amplitude) nearest to the given one.
std::pair<double, double> realisableExponential(double timeConstant, double amplitude, double fs);
double calcHighPFilterParam(double timeConstant, double fs);
double calcHighPFilterParamReverse(double value, double fs);
double realisableHighPassTimeConstant(double timeConstant, double fs);
// A whole number of samples, 0 to 248.
double realisableBounceDelay(double delay, double fs);
// 40 coefficients in -4 ... 4 on 15 fractional bits; not-a-number becomes 0.
std::vector<double> realisableFir(std::vector<double> coefficients);

// Instrument models, in place.
void applyHPCFilter(std::vector<double>& x, double timeConstant, double fs);
void applyBounceFilter(std::vector<double>& x, double delay, double amplitude, double fs);
void applyExpFilter(std::vector<double>& x, double timeConstant, double amplitude, double fs);

filterCoefficients expFilterLinCoeff(double timeConstant, double amplitude, double fs);
filterCoefficients highPassLinCoeff(double timeConstant, double fs);
filterCoefficients bounceLinCoeff(double delay, double amplitude, double fs);
filterCoefficients firLinCoeff(const std::vector<double>& fir);

// y = (b/a) x by its difference equation; a is normalised to a0 = 1 unless a0 is 0 or 1.
void applyLinearFilter(std::vector<double> a, std::vector<double> b, std::vector<double>& x);

std::vector<double> forwardChain(const PrecompSettings& s, std::vector<double> x);
std::vector<double> backwardChain(const PrecompSettings& s, std::vector<double> x);
// The chain's latency in samples (0 with nothing enabled).
int64_t latencySamples(const PrecompSettings& s);

}  // namespace oxmira::detail
