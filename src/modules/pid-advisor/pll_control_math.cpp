/*
 * Evaluates discrete-time transfer functions on the unit circle and derives loop figures from
 * them. A frequency in Hz becomes a point z, Rational computes the complex response there, and
 * freqzChain() combines the stages into one gain and one phase. The crossover scans call these
 * evaluations repeatedly through a callback, and the bandwidth and margin functions build on the
 * scans. Frequencies are in Hz throughout, but bandwidth() returns rad/s. The remaining functions
 * convert responses to lists and build polynomials and grids.
 */
#include "modules/pid-advisor/pll_control_math.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>

namespace oxmira::detail {

namespace {

constexpr double kZPi = 3.141592653589793;
constexpr double kZTwoPi = 6.283185307179586;

bool isZero(double c) {
  return c == 0.0;
}

// Drops the zeros at the end, then at the front; returns the index, in v as passed, of its last
// non-zero coefficient (the degree in z^-1). An all-zero list becomes empty.
int64_t polyTrim(std::vector<double>& v) {
  while (!v.empty() && isZero(v.back())) v.pop_back();
  const int64_t last = static_cast<int64_t>(v.size()) - 1;
  const auto first = std::find_if(v.begin(), v.end(), [](double c) { return !isZero(c); });
  v.erase(v.begin(), first);
  return last;
}

// Reverses v and trims the zeros at both ends; returns the number of zeros that led v as passed
// (the power of z^-1 that the polynomial has as a factor).
int64_t ipolyTrim(std::vector<double>& v) {
  const auto first = std::find_if(v.begin(), v.end(), [](double c) { return !isZero(c); });
  const auto leading = static_cast<int64_t>(first - v.begin());
  std::reverse(v.begin(), v.end());
  while (!v.empty() && isZero(v.back())) v.pop_back();
  const auto front = std::find_if(v.begin(), v.end(), [](double c) { return !isZero(c); });
  v.erase(v.begin(), front);
  return leading;
}

// Horner's rule in real arithmetic (the library's complex product checks for infinities at every
// step).
std::complex<double> horner(const std::vector<double>& c, const std::complex<double>& x) {
  const double xr = x.real();
  const double xi = x.imag();
  double re = 0;
  double im = 0;
  // The first coefficient gets the highest power: {2, 3} gives 2x + 3.
  for (double k : c) {
    const double nextRe = re * xr - im * xi + k;
    im = re * xi + im * xr;
    re = nextRe;
  }
  return {re, im};
}

// x^m through the principal logarithm.
std::complex<double> ipow(const std::complex<double>& x, int64_t m) {
  // The principal branch is enough because m is whole: another branch would add a multiple of 2 pi
  // i to the exponent, which leaves the result unchanged. Negative m works as well.
  const std::complex<double> logX(std::log(std::hypot(x.real(), x.imag())), std::atan2(x.imag(), x.real()));
  return std::exp(static_cast<double>(m) * logX);
}

// B(z^-1)/A(z^-1), evaluated in z inside the unit circle and in 1/z outside, so that no power of
// a large argument is formed. The trimmed coefficient lists are made once per function, so a grid
// of frequencies shares them.
class Rational {
 public:
  // The copies for the reversed form are taken before polyTrim() changes b and a, since
  // ipolyTrim() has to count the leading zeros of the full lists.
  Rational(std::vector<double> b, std::vector<double> a) : bi_(b), ai_(a) {
    w_ = polyTrim(b);
    x_ = polyTrim(a);
    pb_ = ipolyTrim(bi_);
    pa_ = ipolyTrim(ai_);
    b_ = std::move(b);
    a_ = std::move(a);
  }

  std::complex<double> operator()(const std::complex<double>& z) const {
    // A zero numerator gives zero before the denominator is looked at.
    if (b_.empty()) return {0.0, 0.0};
    if (1.0 >= std::hypot(z.real(), z.imag())) {
      // Each trimmed list in z stands for its polynomial times a power of z. With b = {0, 2, 3},
      // 2z^-1 + 3z^-2 equals z^-2 (2z + 3), so the two degrees combine into the exponent x_ - w_.
      return ipow(z, x_ - w_) * horner(b_, z) / horner(a_, z);
    }
    const std::complex<double> inv = 1.0 / z;
    // The same split in 1/z: the factors taken out are the leading delays, so the exponent is pb_
    // - pa_. Rounding may put a point of the unit circle on either side of the test; both forms
    // describe the same value.
    return ipow(inv, pb_ - pa_) * horner(bi_, inv) / horner(ai_, inv);
  }

 private:
  std::vector<double> bi_;
  std::vector<double> ai_;
  std::vector<double> b_;
  std::vector<double> a_;
  int64_t w_ = 0;
  int64_t x_ = 0;
  int64_t pb_ = 0;
  int64_t pa_ = 0;
};

std::complex<double> unitPoint(const TransferFunction& tf, double frequency) {
  // A quarter of the sample rate gives z = j. The response repeats with the sample rate, so
  // frequencies above half of it bring nothing new.
  const double theta = kZTwoPi * frequency * tf.sampleTime;
  return {std::cos(theta), std::sin(theta)};
}

// The coarse-to-fine scan upwards in frequency: steps of 10 Hz down to 1e-4 Hz, each scan starting
// one step of the previous below the frequency it found.
double scanCrossOver(const std::function<double(double)>& measure, double level) {
  double step = 10;
  double lo = 1e-4;
  double hi = 1e6;
  for (;;) {
    const double start = lo;
    for (double f = lo; f <= hi; f += step) {
      if (measure(f) < level) {
        hi = f;
        break;
      }
    }
    // Taken when the measure is already below the level at the very start of a scan, for example
    // at 1e-4 Hz in the first pass.
    if (std::abs(hi - start) < 1e-4) return start;
    const double newStep = step * 0.1;
    lo = std::max(hi - step, 1e-4);
    // One fine step of extra room keeps the frequency just found within the next scan despite
    // rounding in the accumulated f.
    hi = hi + newStep;
    step = newStep;
    if (!(step > 1e-4)) return hi;
  }
}

double closedLoopGain(const Chain& chain, double f) {
  double g = 0;
  double p = 0;
  freqzChain(chain, f, g, p);
  closedLoop(g, p);
  return g;
}

}  // namespace

void TransferFunction::kernel() {
  std::vector<double>& num = numerator;
  std::vector<double>& den = denominator;
  // Padding goes to the front: {1} over {1, -0.5} becomes {0, 1} over {1, -0.5}.
  if (num.size() < den.size()) num.insert(num.begin(), den.size() - num.size(), 0.0);
  if (den.size() < num.size()) den.insert(den.begin(), num.size() - den.size(), 0.0);
  // A position may go only when both lists hold zero there; dropping it from one list alone would
  // shift the coefficients against each other. Two all-zero lists both end up empty.
  size_t n = num.size();
  while (n > 0 && isZero(num[n - 1]) && isZero(den[n - 1])) --n;
  size_t i = 0;
  while (i < n && isZero(num[i]) && isZero(den[i])) ++i;
  num = std::vector<double>(num.begin() + static_cast<std::ptrdiff_t>(i), num.begin() + static_cast<std::ptrdiff_t>(n));
  den = std::vector<double>(den.begin() + static_cast<std::ptrdiff_t>(i), den.begin() + static_cast<std::ptrdiff_t>(n));
}

std::complex<double> freqz(const TransferFunction& tf, double frequency) {
  return Rational(tf.numerator, tf.denominator)(unitPoint(tf, frequency));
}

std::vector<std::complex<double>> freqz(const TransferFunction& tf, const std::vector<double>& frequencies) {
  // Built once for the whole grid, whereas the single-frequency overload trims the coefficient
  // lists on each call.
  const Rational h(tf.numerator, tf.denominator);
  std::vector<std::complex<double>> out;
  out.reserve(frequencies.size());
  for (double f : frequencies) out.push_back(h(unitPoint(tf, f)));
  return out;
}

void freqzChain(const Chain& chain, double frequency, double& gain, double& phase) {
  gain = 1.0;
  phase = 0.0;
  for (const auto& [tf, k] : chain) {
    const std::complex<double> h = freqz(tf, frequency);
    const double m = static_cast<double>(k);
    gain *= std::pow(std::hypot(h.real(), h.imag()), m);
    // Scaling the angle instead of taking the angle of the product keeps the accumulated lag: four
    // equal stages at -60 degrees give -240, not 120.
    phase += m * std::atan2(h.imag(), h.real());
  }
}

void freqzChain(const Chain& chain, const std::vector<double>& frequencies, std::vector<double>& gains,
                std::vector<double>& phases) {
  // The outputs are cleared first, so neither may be the same vector as the frequency list.
  gains.clear();
  phases.clear();
  gains.reserve(frequencies.size());
  phases.reserve(frequencies.size());
  for (double f : frequencies) {
    double g = 0;
    double p = 0;
    freqzChain(chain, f, g, p);
    gains.push_back(g);
    phases.push_back(p);
  }
}

void closedLoop(double& gain, double& phase) {
  // Both inputs are read into l before either is overwritten. A gain of 1 at phase 0 gives 0.5.
  // The phase returned is a principal value, so any accumulated turns of the chain are gone.
  const std::complex<double> l(gain * std::cos(phase), gain * std::sin(phase));
  const std::complex<double> t = l / (1.0 + l);
  gain = std::hypot(t.real(), t.imag());
  phase = std::atan2(t.imag(), t.real());
}

void closedLoop(std::vector<double>& gains, std::vector<double>& phases) {
  for (size_t k = 0; k < gains.size() && k < phases.size(); ++k) closedLoop(gains[k], phases[k]);
}

double gainCrossOver(const TransferFunction& tf, double level) {
  return scanCrossOver(
      [&](double f) {
        const std::complex<double> h = freqz(tf, f);
        return std::hypot(h.real(), h.imag());
      },
      level);
}

double gainCrossOver(const Chain& chain, double level) {
  return scanCrossOver([&](double f) { return closedLoopGain(chain, f); }, level);
}

double openLoopCrossOver(const Chain& chain, double level) {
  return scanCrossOver(
      [&](double f) {
        double g = 0;
        double p = 0;
        freqzChain(chain, f, g, p);
        return g;
      },
      level);
}

double bandwidth(const TransferFunction& tf) {
  return kZTwoPi * gainCrossOver(tf, kMinus3dB);
}

double bandwidth(const Chain& chain) {
  return kZTwoPi * gainCrossOver(chain, kMinus3dB);
}

Margins allmargin(const Chain& chain) {
  const double fc = openLoopCrossOver(chain, 1.0);
  double phi = 0;
  for (const auto& [tf, k] : chain) {
    const std::complex<double> h = freqz(tf, fc);
    phi += static_cast<double>(k) * std::atan2(h.imag(), h.real());
  }
  // Brings the phase into 0 to 2 pi, so the margin falls between -180 and 180 degrees. A loop
  // phase of -120 degrees becomes 240 and gives a margin of 60; -200 becomes 160 and gives -20.
  const double reduced = phi - std::floor(phi / kZTwoPi) * kZTwoPi;
  Margins m;
  m.valid = true;
  m.phaseMargins = {(reduced - kZPi) * 180 / kZPi};
  m.frequencies = {fc};
  return m;
}

std::vector<double> phase(const std::vector<std::complex<double>>& h) {
  std::vector<double> out(h.size());
  for (size_t k = 0; k < h.size(); ++k) out[k] = std::atan2(h[k].imag(), h[k].real());
  return out;
}

std::vector<double> phaseDeg(const std::vector<std::complex<double>>& h) {
  std::vector<double> out(h.size());
  for (size_t k = 0; k < h.size(); ++k) out[k] = std::atan2(h[k].imag(), h[k].real()) / kZPi * 180;
  return out;
}

std::vector<double> gain(const std::vector<std::complex<double>>& h) {
  std::vector<double> out(h.size());
  for (size_t k = 0; k < h.size(); ++k) out[k] = std::hypot(h[k].real(), h[k].imag());
  return out;
}

std::vector<double> gainDB(const std::vector<std::complex<double>>& h) {
  std::vector<double> out(h.size());
  // A response of exactly zero yields minus infinity; a magnitude of 0.5 yields about -6.02 dB.
  for (size_t k = 0; k < h.size(); ++k) out[k] = 20 * std::log10(std::hypot(h[k].real(), h[k].imag()));
  return out;
}

std::vector<double> conv(const std::vector<double>& a, const std::vector<double>& b) {
  // Needed because the unsigned lengths below would wrap around for an empty list.
  if (a.empty() || b.empty()) return {};
  const size_t la = a.size();
  const size_t lb = b.size();
  std::vector<double> c(la + lb - 1, 0.0);
  for (size_t i = 0; i < c.size(); ++i) {
    double acc = 0;
    // The limits keep both j and i - j inside their lists. For {1, 2} and {3, 4} the middle term
    // is 1 * 4 + 2 * 3 = 10, and the result is {3, 10, 8}.
    const size_t jFirst = i >= lb - 1 ? i - (lb - 1) : 0;
    const size_t jLast = std::min(i, la - 1);
    for (size_t j = jFirst; j <= jLast; ++j) acc += a[j] * b[i - j];
    c[i] = acc;
  }
  return c;
}

std::vector<double> linspace(double a, double b, uint64_t n) {
  // Zero and one point are handled apart because n - 1 would wrap around or make the step divide
  // by zero.
  if (n == 0) return {};
  if (n == 1) return {a};
  const double step = (b - a) / static_cast<double>(n - 1);
  std::vector<double> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = step * static_cast<double>(i) + a;
  return out;
}

// The limits are exponents, so 0 and 3 with four points give 1, 10, 100 and 1000. Neighbouring
// points have a constant ratio, which the window shifts of the gain search depend on.
std::vector<double> logspace(double a, double b, uint64_t n) {
  std::vector<double> out = linspace(a, b, n);
  for (double& v : out) v = std::pow(10.0, v);
  return out;
}

}  // namespace oxmira::detail
