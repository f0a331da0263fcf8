#pragma once
// Single-input single-output rational transfer functions, continuous-time (polynomials in s) or
// discrete-time (polynomials in z), with an optional dead time: the algebra with which the PID
// advisor models its loop, and the frequency-domain analysis of such a loop.
//
//   TransferFn plant({2}, {1, 3, 3, 1}, TfProperties(0.0, 0.5, "u", "y", "plant"));
//   TransferFn loop = mult(controller, plant);
//   Margins m = margin(loop);                 // the most critical gain and phase margin
//   double bw = bandwidth(feedback(loop, 1.0), true);
//
// Coefficients are stored highest power first and never scaled: 1/(s + 2) is held as numerator
// [0, 1] over denominator [1, 2]. Every constructor and every operation that builds a result
// normalises the lists to equal length without a common leading zero; two empty lists are the
// all-zero function, which every operation that multiplies or evaluates polynomials refuses with
// `Exception`.
//
// Floating-point values are compared exactly where the rules below test for continuous time (a
// sample time of exactly 0), equal sample times and zero coefficients; a coefficient is negligible
// below the double epsilon. Frequencies are angular unless an `hz` flag says that a grid is in
// hertz. Everything works on values and holds no shared state.

#include <complex>
#include <string>
#include <utility>
#include <vector>

namespace oxmira {

struct TfProperties {
  TfProperties() = default;
  TfProperties(double sampleTime, double delay, std::string inputName, std::string outputName, std::string name)
      : sampleTime(sampleTime),
        delay(delay),
        inputName(std::move(inputName)),
        outputName(std::move(outputName)),
        name(std::move(name)) {}

  // Sampling period in seconds; exactly 0 means continuous time.
  double sampleTime = 0.0;
  // Dead time: seconds for a continuous-time function, samples for a discrete-time one.
  double delay = 0.0;
  std::string inputName;
  std::string outputName;
  // The function's own label (the PID advisor names the blocks of its loop with it).
  std::string name;
};

class TransferFn {
 public:
  TransferFn(std::vector<double> num, std::vector<double> den, TfProperties props);
  // Normalises again (no effect on a normalised source).
  TransferFn(const TransferFn& other);
  TransferFn(TransferFn&& other) noexcept = default;
  TransferFn& operator=(const TransferFn& other) = default;
  TransferFn& operator=(TransferFn&& other) noexcept = default;
  virtual ~TransferFn();

  const std::vector<double>& numerator() const noexcept { return num_; }
  const std::vector<double>& denumerator() const noexcept { return den_; }
  const TfProperties& props() const noexcept { return props_; }
  // Replaces all five properties; the coefficients stay.
  void setProps(TfProperties props) noexcept { props_ = std::move(props); }
  // True only for the Padé approximants built inside the library; decides the labels of `mult`.
  virtual bool isPade() const { return false; }

  // Replaces the function by its n-th power (n times the delay, labels kept, `name` emptied);
  // pow(0) gives 1/1 without delay.
  TransferFn& pow(unsigned long n);

 private:
  std::vector<double> num_;
  std::vector<double> den_;
  TfProperties props_;
};

struct Zpk {
  double gain = 1.0;
  std::vector<std::complex<double>> zeros;
  std::vector<std::complex<double>> poles;
};

// n values equally spaced from a to b (one value: a).
std::vector<double> linspaceTf(double a, double b, unsigned long n);
// n values 10^x, x equally spaced from a to b (one value: 10^a).
std::vector<double> logspaceTf(double a, double b, unsigned long n);

// Series product a * b. Exception "Sampling times must agree." when the sample times differ.
TransferFn mult(const TransferFn& a, const TransferFn& b);
// Closed loop g / (1 - sign g h); Exception "Feedback interconnection has infinite gain at all
// frequencies due to singular algebraic loops." when the closed loop's denominator vanishes.
TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign);
// Negative feedback through h.
TransferFn feedback(const TransferFn& g, const TransferFn& h);
// Negative feedback through the constant gain k.
TransferFn feedback(const TransferFn& g, double k);

// Padé approximant (numerator, denominator) of exp(-s delay) of the given order, denominator monic.
std::pair<std::vector<double>, std::vector<double>> pade(double delay, unsigned long order);
// g with its dead time replaced: by the approximant for a continuous-time g, by z^-k for a
// discrete-time g (k the whole samples of the delay; the order is not used then).
TransferFn pade(const TransferFn& g, unsigned long order);
// The same with the order min(ceil(delay + 3), 10) (0 without a positive delay).
TransferFn pade(const TransferFn& g);

// Roots of the polynomial p (highest power first) in the root finder's order; fewer when the
// finder does not converge for all of them, none for degrees above 100.
std::vector<std::complex<double>> roots(const std::vector<double>& p);
// Zeros, poles and gain; the all-zero function gives gain NaN.
Zpk zpk(const TransferFn& g);
// Gain at zero frequency (s = 0 or z = 1), dead time ignored; +inf for a pole there.
double dcgain(const TransferFn& g);
// Value at the point x, dead time included; +inf where the denominator vanishes.
std::complex<double> evalfr(const TransferFn& g, const std::complex<double>& x);

// ---------------------------------------------------------------------------------------------
// Frequency responses, stability margins and bandwidth

struct Margins {
  // True unless some phase margin is negative.
  bool stable = false;
  // Gain margins 1/|H| at the phase crossovers, as factors (not dB).
  std::vector<double> gainMargin;
  // Phase margins at the gain crossovers, degrees in (-180, 180].
  std::vector<double> phaseMargin;
  // Frequency of each gain margin, entry by entry.
  std::vector<double> gmFrequency;
  // Frequency of each phase margin, entry by entry.
  std::vector<double> pmFrequency;
};

// Magnitude (a factor) and phase (radians in (-pi, pi], not unwrapped) per grid frequency.
struct Mp {
  std::vector<double> magnitude;
  std::vector<double> phase;
};

struct FreqResponse {
  std::vector<std::complex<double>> response;
  // The grid as passed in, not scaled.
  std::vector<double> frequencies;
};

// g at each grid frequency (s = j w, or z = exp(j w T)), dead time included.
std::vector<std::complex<double>> freqresp(const TransferFn& g, const std::vector<double>& w, bool hz);
Mp bode(const TransferFn& g, const std::vector<double>& w, bool hz);
// On 512 frequencies from 0 to the Nyquist frequency of a discrete-time g; empty for continuous time.
Mp bode(const TransferFn& g, bool hz);
// A discrete-time g on a normalised grid (radians per sample; cycles per sample with `hz`),
// without its dead time.
FreqResponse freqz(const TransferFn& g, const std::vector<double>& w, bool hz);
// A continuous-time g at s = j w, without its dead time.
FreqResponse freqs(const TransferFn& g, const std::vector<double>& w, bool hz);
// Every gain and phase margin of the open loop g, found as roots of the crossover polynomials; a
// dead time takes part through its Padé approximant.
Margins allmargin(const TransferFn& g);
// Exactly one entry per vector: the gain margin closest to 1 on a log scale and the smallest phase
// margin by magnitude; +inf with frequency NaN where there is none.
Margins margin(const TransferFn& g);
// The lowest frequency at which |g| is 3 dB below its DC gain; NaN for an infinite DC gain, +inf
// for a negligible one or when the gain never falls that far.
double bandwidth(const TransferFn& g, bool hz);

}  // namespace oxmira
