/*
 * Models single-input, single-output transfer functions as two coefficient lists, highest power
 * first, with sample time, dead time and labels. The constructors bring both lists to a common
 * length, and the algebra (products, feedback, dead-time approximation) builds new functions from
 * list products and sums. Evaluation goes through one guarded rational evaluator, at j omega for a
 * sample time of 0 and on the unit circle otherwise. The margin code turns each crossover
 * condition into a polynomial, takes its roots, keeps those at positive real frequencies and
 * evaluates the loop there. Bandwidth is found by the same route, after scaling the function so
 * that its -3 dB level becomes a gain of 1.
 */
#include "modules/common/transfer_fn.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "errors/exception.h"
#include "modules/common/rpoly.h"

namespace oxmira {

namespace {

constexpr double kTfEps = 2.220446049250313e-16;
// A root lies on the frequency axis or the unit circle within 2^-26.
constexpr double kTfRootTolerance = 1.4901161193847656e-08;
constexpr double kTfTwoPi = 6.283185307179586;
constexpr double kTfPi = 3.141592653589793;
constexpr double kTfInf = std::numeric_limits<double>::infinity();
constexpr double kTfNaN = std::numeric_limits<double>::quiet_NaN();

using TfCoefficients = std::vector<double>;
using TfComplexCoefficients = std::vector<std::complex<double>>;

// A Padé approximant of a dead time; only its flag differs from a plain function.
class TransferFnPade final : public TransferFn {
 public:
  using TransferFn::TransferFn;
  bool isPade() const override { return true; }
};

// Pads the shorter list at its front to equal length, then drops the leading positions at which
// both lists hold exactly 0.
void kernel(TfCoefficients& num, TfCoefficients& den) {
  // Example: {0, 0, 3} over {1, 2} is first padded to {0, 1, 2} below and then loses one position,
  // giving {0, 3} over {1, 2}. A zero in just one list stays, since dropping it would shift the
  // powers against each other. If both lists hold nothing but zeros, both end up empty, which is
  // the state requireCoefficients refuses.
  const size_t length = std::max(num.size(), den.size());
  num.insert(num.begin(), length - num.size(), 0.0);
  den.insert(den.begin(), length - den.size(), 0.0);
  size_t k = 0;
  while (k < length && num[k] == 0.0 && den[k] == 0.0) {
    ++k;
  }
  num.erase(num.begin(), num.begin() + static_cast<std::ptrdiff_t>(k));
  den.erase(den.begin(), den.begin() + static_cast<std::ptrdiff_t>(k));
}

// The product of two coefficient lists; element j accumulates a[i] b[j - i] for increasing i.
template <class T>
std::vector<T> polyMul(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.empty() || b.empty()) {
    return {};
  }
  std::vector<T> product(a.size() + b.size() - 1, T(0.0));
  for (size_t j = 0; j < product.size(); ++j) {
    // These bounds keep both indices inside their lists. With 2 and 3 coefficients, element 3 has
    // first = last = 1 and is a[1] b[2] alone.
    const size_t first = j >= b.size() ? j - b.size() + 1 : 0;
    const size_t last = std::min(j, a.size() - 1);
    T sum(0.0);
    for (size_t i = first; i <= last; ++i) {
      sum += a[i] * b[j - i];
    }
    product[j] = sum;
  }
  return product;
}

// p + factor q, the lists aligned at their constant terms.
TfCoefficients polyAdd(const TfCoefficients& p, const TfCoefficients& q, double factor) {
  TfCoefficients sum(std::max(p.size(), q.size()), 0.0);
  const size_t n = sum.size();
  for (size_t i = 0; i < p.size(); ++i) {
    sum[n - p.size() + i] = p[i];
  }
  // The shorter list is shifted right to line up the constants: {1, 2, 3} plus -1 times {1, 1}
  // gives {1, 1, 2}. Leading terms that cancel stay as zeros, so the length does not shrink.
  for (size_t i = 0; i < q.size(); ++i) {
    sum[n - q.size() + i] += factor * q[i];
  }
  return sum;
}

bool allNegligible(const TfCoefficients& p) {
  // The limit is absolute, not relative to the other list. An empty list counts as negligible, a
  // list with a NaN does not.
  return std::all_of(p.begin(), p.end(), [](double c) { return std::fabs(c) < kTfEps; });
}

std::complex<double> hornerTf(const TfCoefficients& p, size_t first, const std::complex<double>& x) {
  // Needs first < p.size(). evaluateRational meets this because a list that is not negligible has
  // a nonzero coefficient. Example: {2, 3, 4} at x = 2 runs 2, 7, 18.
  std::complex<double> accumulator = p[first];
  for (size_t i = first + 1; i < p.size(); ++i) {
    accumulator = accumulator * x + p[i];
  }
  return accumulator;
}

size_t leadingZerosTf(const TfCoefficients& p) {
  size_t k = 0;
  while (k < p.size() && p[k] == 0.0) {
    ++k;
  }
  return k;
}

// num(x) / den(x): 0 for a negligible numerator, +inf for a negligible or vanishing denominator.
std::complex<double> evaluateRational(const TfCoefficients& num, const TfCoefficients& den,
                                      const std::complex<double>& x) {
  // The numerator is tested first, so a ratio with both lists negligible gives 0 and not infinity.
  if (allNegligible(num)) {
    return 0.0;
  }
  if (allNegligible(den)) {
    return kTfInf;
  }
  // Without the leading zeros no 0 * inf arises for an infinite x.
  const std::complex<double> n = hornerTf(num, leadingZerosTf(num), x);
  const std::complex<double> d = hornerTf(den, leadingZerosTf(den), x);
  // The sign of the numerator is not carried over: -1 / s at s = 0 also gives +inf. Callers such
  // as bandwidth compare against this one value.
  if (d.real() == 0.0 && d.imag() == 0.0) {
    return kTfInf;
  }
  return n / d;
}

bool isContinuousTf(const TransferFn& g) {
  return g.props().sampleTime == 0.0;
}

// The all-zero function has no polynomials to multiply or evaluate.
void requireCoefficients(const TransferFn& g) {
  if (g.numerator().empty()) {
    OXMIRA_THROW(Exception("The transfer function is zero: it has no polynomials to multiply or evaluate."));
  }
}

unsigned long padeOrderFor(double delay) {
  // Written as a negation so that a NaN dead time gets order 0 too, like zero and negative ones.
  if (!(delay > 0.0)) {
    return 0;
  }
  const double order = std::ceil(delay + 3.0);
  // Compared as a double before the cast, so a huge or infinite dead time cannot overflow the
  // integer. Examples: 0.5 gives order 4, 2.2 gives 6, and everything above 6 gives 10.
  return order < 10.0 ? static_cast<unsigned long>(order) : 10;
}

// The point at which g is evaluated for the (angular) frequency f.
std::complex<double> evaluationPoint(const TransferFn& g, double f) {
  if (isContinuousTf(g)) {
    return {0.0, f};
  }
  const double theta = f * g.props().sampleTime;
  if (theta == 0.0) {
    return 1.0;
  }
  return {std::cos(theta), std::sin(theta)};
}

double gridFrequency(double w, bool hz) {
  return hz ? w * kTfTwoPi : w;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TransferFn

TransferFn::TransferFn(std::vector<double> num, std::vector<double> den, TfProperties props)
    : num_(std::move(num)), den_(std::move(den)), props_(std::move(props)) {
  // From here on both lists have the same length and do not both start with 0, or both are empty.
  // The crossover code relies on this when it indexes two lists with one counter and when it takes
  // the length from the numerator alone.
  kernel(num_, den_);
}

TransferFn::TransferFn(const TransferFn& other) : num_(other.num_), den_(other.den_), props_(other.props_) {
  kernel(num_, den_);
}

TransferFn::~TransferFn() = default;

TransferFn& TransferFn::pow(unsigned long n) {
  // The zeroth power is the constant 1 even for the all-zero function. Sample time and signal
  // labels stay.
  if (n == 0) {
    num_ = {1.0};
    den_ = {1.0};
    props_.delay = 0.0;
    props_.name.clear();
    return *this;
  }
  // The name is cleared to match higher powers, whose result comes from mult without a name.
  if (n == 1) {
    props_.name.clear();
    return *this;
  }
  // The product is built in separate objects and moved in at the end, so an exception from mult,
  // as for the all-zero function, leaves this object as it was. Each step adds the base's dead
  // time, so the result has n times the original one.
  const TransferFn base(num_, den_, props_);
  TransferFn accumulator = base;
  for (unsigned long i = 1; i < n; ++i) {
    accumulator = mult(accumulator, base);
  }
  num_ = std::move(accumulator.num_);
  den_ = std::move(accumulator.den_);
  props_ = std::move(accumulator.props_);
  return *this;
}

std::vector<double> linspaceTf(double a, double b, unsigned long n) {
  std::vector<double> values;
  if (n == 0) {
    return values;
  }
  // A single point is a; this also keeps the division by n - 1 away from 0.
  if (n == 1) {
    values.push_back(a);
    return values;
  }
  values.resize(n);
  const double step = (b - a) / static_cast<double>(n - 1);
  for (unsigned long i = 0; i < n; ++i) {
    // Computed from the index rather than by repeated addition, so rounding errors do not pile up.
    // The last value may still differ from b by rounding.
    values[i] = static_cast<double>(i) * step + a;
  }
  return values;
}

std::vector<double> logspaceTf(double a, double b, unsigned long n) {
  // Here a and b are exponents: 0, 2 and 3 points give 1, 10 and 100.
  std::vector<double> values = linspaceTf(a, b, n);
  for (double& value : values) {
    value = std::pow(10.0, value);
  }
  return values;
}

TransferFn mult(const TransferFn& a, const TransferFn& b) {
  // The comparison is exact, with no tolerance, and a NaN sample time is refused as well.
  if (!(a.props().sampleTime == b.props().sampleTime)) {
    OXMIRA_THROW(Exception("Sampling times must agree."));
  }
  requireCoefficients(a);
  requireCoefficients(b);
  // A Padé factor keeps the labels of the function whose dead time it replaces.
  const bool aPade = a.isPade();
  const bool bPade = b.isPade();
  // The signal passes b first and then a, so the input label comes from b and the output label
  // from a. When exactly one factor is a Padé approximant, both labels come from the other one.
  const TfProperties& inputSide = (!aPade && bPade) ? a.props() : b.props();
  const TfProperties& outputSide = (aPade && !bPade) ? b.props() : a.props();
  TfProperties props(a.props().sampleTime, a.props().delay + b.props().delay, inputSide.inputName,
                     outputSide.outputName, "");
  // Common factors of numerator and denominator are not cancelled, so the orders add up with every
  // product.
  return TransferFn(polyMul(a.numerator(), b.numerator()), polyMul(a.denumerator(), b.denumerator()),
                    std::move(props));
}

TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign) {
  requireCoefficients(g);
  requireCoefficients(h);
  // G / (1 - sign G H) with the fractions cleared: Ng Dh over Dg Dh - sign Ng Nh. A sign of -1 is
  // negative feedback: g = 1/s with h = 1 gives {0, 1} over {1, 1}, which is 1 / (s + 1).
  TfCoefficients num = polyMul(g.numerator(), h.denumerator());
  TfCoefficients den =
      polyAdd(polyMul(g.denumerator(), h.denumerator()), polyMul(g.numerator(), h.numerator()), -sign);
  // Happens when the loop cancels itself at all frequencies, as for g = 1 and h = 1 with sign +1,
  // where the denominator is 1 - 1. The negated form also refuses a denominator whose coefficients
  // are all NaN.
  if (std::none_of(den.begin(), den.end(), [](double c) { return std::fabs(c) >= kTfEps; })) {
    OXMIRA_THROW(Exception(
        "Feedback interconnection has infinite gain at all frequencies due to singular algebraic loops."));
  }
  TfProperties props(g.props().sampleTime, g.props().delay + h.props().delay, g.props().inputName,
                     g.props().outputName, "");
  return TransferFn(std::move(num), std::move(den), std::move(props));
}

TransferFn feedback(const TransferFn& g, const TransferFn& h) {
  return feedback(g, h, -1.0);
}

TransferFn feedback(const TransferFn& g, double k) {
  return feedback(g, TransferFn({k}, {1.0}, g.props()), -1.0);
}

std::pair<std::vector<double>, std::vector<double>> pade(double delay, unsigned long order) {
  if (delay == 0.0) {
    return {{1.0}, {1.0}};
  }
  // n + 1 would wrap to 0 here, and the writes to element n below would hit empty lists.
  if (order == std::numeric_limits<unsigned long>::max()) {
    OXMIRA_THROW(VXOutOfRangeException("Pade order " + std::to_string(order) + " is too large."));
  }
  const unsigned long n = order;
  TfCoefficients num(n + 1, 0.0);
  TfCoefficients den(n + 1, 0.0);
  num[n] = 1.0;
  den[n] = 1.0;
  double b = 2.0 * static_cast<double>(n);
  double d = 1.0;
  for (unsigned long i = n; i >= 1; --i) {
    // Ratio of neighbouring coefficients, worked from the constant term up to the highest power.
    // For delay 1 and order 2 the factors are 2 / 4 = 1/2 and 1 / 3 / 2 = 1/6, so the denominator
    // is {1/12, 1/2, 1}. The numerator has the same magnitudes with alternating signs.
    const double e = ((static_cast<double>(i) * delay) / b) / d;
    num[i - 1] = -e * num[i];
    den[i - 1] = e * den[i];
    b -= 1.0;
    d += 1.0;
  }
  // Saved before the loop, because its first pass overwrites den[0]. The example above becomes {1,
  // -6, 12} over {1, 6, 12}.
  const double lead = den[0];
  for (size_t i = 0; i <= n; ++i) {
    num[i] /= lead;
    den[i] /= lead;
  }
  return {std::move(num), std::move(den)};
}

TransferFn pade(const TransferFn& g, unsigned long order) {
  const TfProperties& props = g.props();
  if (isContinuousTf(g)) {
    auto [num, den] = pade(props.delay, order);
    const TransferFnPade approximant(std::move(num), std::move(den),
                                     TfProperties(props.sampleTime, 0.0, "pade", "pade", "pade"));
    TransferFn result = mult(g, approximant);
    // mult has kept g's dead time and cleared the name. The dead time is now part of the
    // polynomials, so it must be set to 0 or it would count twice; the name is restored.
    result.setProps(TfProperties(props.sampleTime, 0.0, props.inputName, props.outputName, props.name));
    return result;
  }
  if (!(props.delay > 0.0)) {
    return g;
  }
  // z^-k: k whole samples; a dead time beyond the exact integers of a double cannot be held.
  if (!(props.delay < 9007199254740992.0)) {
    OXMIRA_THROW(VXOutOfRangeException("Dead time of " + std::to_string(props.delay) + " samples is too large."));
  }
  const auto k = static_cast<size_t>(props.delay);
  // Multiplying the denominator by z^k is the delay itself; the zeros before the numerator only
  // keep the lengths equal. With k = 2, {0, 1} over {1, -0.5} becomes {0, 0, 0, 1} over {1, -0.5,
  // 0, 0}. The order argument plays no part for discrete functions.
  TfCoefficients num(k, 0.0);
  num.insert(num.end(), g.numerator().begin(), g.numerator().end());
  TfCoefficients den = g.denumerator();
  den.insert(den.end(), k, 0.0);
  return TransferFn(std::move(num), std::move(den),
                    TfProperties(props.sampleTime, 0.0, props.inputName, props.outputName, props.name));
}

TransferFn pade(const TransferFn& g) {
  return pade(g, padeOrderFor(g.props().delay));
}

std::vector<std::complex<double>> roots(const std::vector<double>& p) {
  const size_t first = leadingZerosTf(p);
  std::vector<std::complex<double>> result;
  // Constants, empty lists and all-zero lists have no roots to report. Leading zeros are skipped
  // because the root finder needs a nonzero leading coefficient.
  if (p.size() - first < 2) {
    return result;
  }
  // Any degree above the finder's limit is refused by it, with its log line.
  const size_t length = p.size() - first;
  const int degree = length - 1 > static_cast<size_t>(MAXDEGREE) ? MAXDEGREE + 1 : static_cast<int>(length - 1);
  std::vector<double> zeror(static_cast<size_t>(degree), 0.0);
  std::vector<double> zeroi(static_cast<size_t>(degree), 0.0);
  // Goes in as the degree and is read back as the number of roots found, which bounds the copy
  // below.
  int found = degree;
  rpoly(p.data() + first, found, zeror.data(), zeroi.data());
  for (int i = 0; i < found; ++i) {
    result.emplace_back(zeror[static_cast<size_t>(i)], zeroi[static_cast<size_t>(i)]);
  }
  return result;
}

Zpk zpk(const TransferFn& g) {
  Zpk result;
  const TfCoefficients& num = g.numerator();
  const TfCoefficients& den = g.denumerator();
  double a = kTfNaN;
  if (!num.empty()) {
    result.zeros = roots(num);
    // Counting back from the end by the number of roots lands on the leading coefficient behind
    // the padding: {0, 2, 4} has one root, so index 3 - 1 - 1 = 1 gives 2.
    a = num[num.size() - 1 - result.zeros.size()];
  }
  // A zero numerator ends here with gain 0 and no poles listed. An empty one leaves a as NaN,
  // which passes this test and makes the gain NaN.
  if (a == 0.0) {
    result.gain = 0.0;
    return result;
  }
  double d = kTfNaN;
  if (!den.empty()) {
    result.poles = roots(den);
    d = den[den.size() - 1 - result.poles.size()];
  }
  result.gain = a / d;
  return result;
}

double dcgain(const TransferFn& g) {
  requireCoefficients(g);
  auto trailingZeros = [](const TfCoefficients& p) {
    size_t t = 0;
    while (t < p.size() && p[p.size() - 1 - t] == 0.0) {
      ++t;
    }
    return t;
  };
  // Cancels the powers of s that both lists share, which would otherwise read as 0 / 0 at s = 0:
  // {0, 1, 0} over {1, 1, 0} becomes {0, 1} over {1, 1} with DC gain 1. For discrete functions
  // this removes shared factors z, which are 1 at the point z = 1.
  const size_t t = std::min(trailingZeros(g.numerator()), trailingZeros(g.denumerator()));
  const TfCoefficients num(g.numerator().begin(), g.numerator().end() - static_cast<std::ptrdiff_t>(t));
  const TfCoefficients den(g.denumerator().begin(), g.denumerator().end() - static_cast<std::ptrdiff_t>(t));
  const double point = isContinuousTf(g) ? 0.0 : 1.0;
  return evaluateRational(num, den, point).real();
}

std::complex<double> evalfr(const TransferFn& g, const std::complex<double>& x) {
  requireCoefficients(g);
  const double delay = g.props().delay;
  std::complex<double> factor;
  if (isContinuousTf(g)) {
    factor = std::exp(-delay * x);
  } else {
    // The logarithm below does not exist at 0, so the result there is +inf whatever the
    // coefficients are.
    if (x.real() == 0.0 && x.imag() == 0.0) {
      return kTfInf;
    }
    // z^-delay through the principal logarithm, with the dead time counted in samples. For z = j
    // and 2 samples the exponent is -j pi, so the factor is -1.
    const std::complex<double> logX(std::log(std::hypot(x.real(), x.imag())), std::atan2(x.imag(), x.real()));
    factor = std::exp(-delay * logX);
  }
  return factor * evaluateRational(g.numerator(), g.denumerator(), x);
}

// ---------------------------------------------------------------------------------------------
// Frequency responses

std::vector<std::complex<double>> freqresp(const TransferFn& g, const std::vector<double>& w, bool hz) {
  requireCoefficients(g);
  std::vector<std::complex<double>> response;
  response.reserve(w.size());
  for (const double value : w) {
    response.push_back(evalfr(g, evaluationPoint(g, gridFrequency(value, hz))));
  }
  return response;
}

Mp bode(const TransferFn& g, const std::vector<double>& w, bool hz) {
  Mp result;
  for (const auto& h : freqresp(g, w, hz)) {
    // Magnitudes are plain ratios, not decibels. Phases are in radians from -pi to pi and are not
    // unwrapped.
    result.magnitude.push_back(std::hypot(h.real(), h.imag()));
    result.phase.push_back(std::atan2(h.imag(), h.real()));
  }
  return result;
}

Mp bode(const TransferFn& g, bool hz) {
  // A continuous function has no Nyquist frequency at which a default grid could end, so its
  // result is empty. The all-zero function still raises.
  if (isContinuousTf(g)) {
    requireCoefficients(g);
    return {};
  }
  return bode(g, linspaceTf(0.0, kTfPi / g.props().sampleTime, 512), hz);
}

namespace {

// The common body of freqs (continuous) and freqz (discrete, on a normalised grid).
FreqResponse freqTf(const TransferFn& g, const std::vector<double>& w, bool continuous, bool hz) {
  // Only the ratio of the polynomials is evaluated; the dead time is not applied, unlike in
  // freqresp. On the discrete path the sample time is not used either, so the grid is in angle per
  // sample.
  requireCoefficients(g);
  FreqResponse result;
  result.frequencies = w;
  result.response.reserve(w.size());
  if (continuous) {
    for (const double value : w) {
      result.response.push_back(
          evaluateRational(g.numerator(), g.denumerator(), {0.0, gridFrequency(value, hz)}));
    }
    return result;
  }
  // The stored lists read as ascending powers of z^-1 give g at z = exp(j omega).
  TfCoefficients num(g.numerator().rbegin(), g.numerator().rend());
  TfCoefficients den(g.denumerator().rbegin(), g.denumerator().rend());
  // Reversing turns a factor z shared by both lists into shared leading zeros, which are dropped
  // here. As an example of the reversal, {0, 1} over {1, -0.5} becomes {1, 0} over {-0.5, 1},
  // which at x = 1/z is again 1 / (z - 0.5).
  kernel(num, den);
  for (const double value : w) {
    const double omega = gridFrequency(value, hz);
    result.response.push_back(evaluateRational(num, den, {std::cos(-omega), std::sin(-omega)}));
  }
  return result;
}

TfComplexCoefficients conjTf(TfComplexCoefficients a) {
  for (auto& c : a) {
    c = std::conj(c);
  }
  return a;
}

TfComplexCoefficients convTf(const TfComplexCoefficients& a, const TfComplexCoefficients& b) {
  return polyMul(a, b);
}

// Coefficient k of N(j w) as a polynomial in w: p[k] j^(L-1-k), the power through the complex
// logarithm of j (so with the rounding residues of cos and sin of multiples of pi/2).
TfComplexCoefficients toFrequencyAxis(const TfCoefficients& p) {
  const std::complex<double> logJ(std::log(std::hypot(0.0, 1.0)), std::atan2(1.0, 0.0));
  TfComplexCoefficients result(p.size());
  for (size_t k = 0; k < p.size(); ++k) {
    // The power of this coefficient: {1, 2, 3} turns into about {-1, 2j, 3}, that is -w^2 + 2jw +
    // 3.
    const size_t m = p.size() - 1 - k;
    const std::complex<double> jPower = m == 0 ? std::complex<double>(1.0) : std::exp(static_cast<double>(m) * logJ);
    result[k] = p[k] * jPower;
  }
  return result;
}

template <class Part>
TfCoefficients partsOfTf(const TfComplexCoefficients& a, Part part) {
  TfCoefficients result(a.size());
  std::transform(a.begin(), a.end(), result.begin(), part);
  return result;
}

// Crossover roots on the positive frequency axis with the value of P there.
template <class F>
void forEachCrossover(const std::vector<std::complex<double>>& crossovers, const TransferFn& p, F&& f) {
  for (const auto& omega : crossovers) {
    // The tolerance absorbs the root finder's rounding. Zero and negative frequencies are dropped,
    // as the crossover polynomials have mirrored roots that would report a crossing twice.
    if (std::fabs(omega.imag()) < kTfRootTolerance && omega.real() > 0.0) {
      const double frequency = omega.real();
      f(frequency, evalfr(p, evaluationPoint(p, frequency)));
    }
  }
}

void gmFilter(const std::vector<std::complex<double>>& crossovers, const TransferFn& p,
              std::vector<double>& gainMargins, std::vector<double>& frequencies) {
  // Margins of 1 or more first, then those below 1, each group in root order.
  std::vector<double> margins[2];
  std::vector<double> groupFrequencies[2];
  forEachCrossover(crossovers, p, [&](double frequency, const std::complex<double>& h) {
    // Crossings with a real part of 0 or more are at phase 0, not 180 degrees, and keep group -1.
    // A value of -0.5 gives margin 2 in group 0, and -4 gives 0.25 in group 1.
    int group = -1;
    if (h.real() >= -1.0 && h.real() < 0.0) {
      group = 0;
    } else if (h.real() < -1.0) {
      group = 1;
    }
    if (group >= 0) {
      margins[group].push_back(1.0 / std::hypot(h.real(), h.imag()));
      groupFrequencies[group].push_back(frequency);
    }
  });
  if (margins[0].empty() && margins[1].empty()) {
    return;
  }
  gainMargins = std::move(margins[0]);
  gainMargins.insert(gainMargins.end(), margins[1].begin(), margins[1].end());
  frequencies = std::move(groupFrequencies[0]);
  frequencies.insert(frequencies.end(), groupFrequencies[1].begin(), groupFrequencies[1].end());
}

void pmFilter(const std::vector<std::complex<double>>& crossovers, const TransferFn& p,
              std::vector<double>& phaseMargins, std::vector<double>& frequencies) {
  forEachCrossover(crossovers, p, [&](double frequency, const std::complex<double>& h) {
    double pm = std::atan2(h.imag(), h.real()) * 57.29577951308232 + 180.0;
    // Adding 180 gives 0 to 360, which is folded to above -180 and up to 180. A loop phase of -135
    // degrees gives 45; a phase of 135 gives 315 and then -45.
    if (std::fabs(pm) > 180.0) {
      pm -= 360.0;
    }
    phaseMargins.push_back(pm);
    frequencies.push_back(frequency);
  });
}

void continuousCrossovers(const TransferFn& p, Margins& margins) {
  const TfComplexCoefficients np = toFrequencyAxis(p.numerator());
  const TfComplexCoefficients dp = toFrequencyAxis(p.denumerator());
  // Im(N(jw) conj(D(jw))) = 0: the phase of the loop is 0 or 180 degrees.
  const auto phaseCrossing = partsOfTf(convTf(np, conjTf(dp)), [](const auto& c) { return c.imag(); });
  gmFilter(roots(phaseCrossing), p, margins.gainMargin, margins.gmFrequency);
  // |N(jw)|^2 - |D(jw)|^2 = 0: the loop gain is 1.
  const TfComplexCoefficients a = convTf(np, conjTf(np));
  const TfComplexCoefficients b = convTf(dp, conjTf(dp));
  // For P = 2 / (s + 1) this is 4 - (w^2 + 1), whose positive root is about 1.732; the loop phase
  // there is -60 degrees and the margin 120. Conjugating the coefficients alone is enough because
  // w is real.
  TfCoefficients gainCrossing(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    gainCrossing[i] = (a[i] - b[i]).real();
  }
  pmFilter(roots(gainCrossing), p, margins.phaseMargin, margins.pmFrequency);
}

// Roots on the unit circle of a polynomial in z, as (real) angular frequencies.
std::vector<std::complex<double>> unitCircleFrequencies(const TfCoefficients& polynomial, double sampleTime) {
  std::vector<std::complex<double>> frequencies;
  for (const auto& r : roots(polynomial)) {
    const double modulus = std::hypot(r.real(), r.imag());
    if (std::fabs(modulus - 1.0) < kTfRootTolerance) {
      // (ln|r| + j arg r) / (j T)
      frequencies.emplace_back(std::atan2(r.imag(), r.real()) / sampleTime, -std::log(modulus) / sampleTime);
    }
  }
  return frequencies;
}

void discreteCrossovers(const TransferFn& p, Margins& margins) {
  // T(z) = P(1/z), which equals conj(P) on the unit circle.
  const size_t length = p.numerator().size();
  // Reversing both lists swaps z for 1/z. The zeros appended next multiply both by the same power
  // of z, so the ratio stays, and the extra roots at 0 fail the unit circle test. The length is at
  // least 1, since allmargin refuses empty lists.
  TfCoefficients tNum(p.numerator().rbegin(), p.numerator().rend());
  TfCoefficients tDen(p.denumerator().rbegin(), p.denumerator().rend());
  tNum.insert(tNum.end(), length - 1, 0.0);
  tDen.insert(tDen.end(), length - 1, 0.0);
  kernel(tNum, tDen);
  const double sampleTime = p.props().sampleTime;
  // P - conj(P) = 0 with the denominators cleared: the loop value is real there.
  const auto phaseCrossings = unitCircleFrequencies(
      polyAdd(polyMul(p.numerator(), tDen), polyMul(tNum, p.denumerator()), -1.0), sampleTime);
  if (!phaseCrossings.empty()) {
    gmFilter(phaseCrossings, p, margins.gainMargin, margins.gmFrequency);
  }
  // P conj(P) = 1 with the denominators cleared: the loop gain is 1 there.
  const auto gainCrossings = unitCircleFrequencies(
      polyAdd(polyMul(p.numerator(), tNum), polyMul(p.denumerator(), tDen), -1.0), sampleTime);
  if (!gainCrossings.empty()) {
    pmFilter(gainCrossings, p, margins.phaseMargin, margins.pmFrequency);
  }
}

}  // namespace

FreqResponse freqz(const TransferFn& g, const std::vector<double>& w, bool hz) {
  return freqTf(g, w, false, hz);
}

FreqResponse freqs(const TransferFn& g, const std::vector<double>& w, bool hz) {
  return freqTf(g, w, true, hz);
}

Margins allmargin(const TransferFn& g) {
  requireCoefficients(g);
  // Moves the dead time into the polynomials first, since the crossover conditions see nothing but
  // coefficients.
  const TransferFn p = pade(g);
  Margins margins;
  if (isContinuousTf(g)) {
    continuousCrossovers(p, margins);
  } else {
    discreteCrossovers(p, margins);
  }
  // Means just that no phase margin is negative: a loop without gain crossings counts as stable,
  // and gain margins are not consulted.
  margins.stable = std::none_of(margins.phaseMargin.begin(), margins.phaseMargin.end(),
                                [](double pm) { return pm < 0.0; });
  return margins;
}

Margins margin(const TransferFn& g) {
  const Margins all = allmargin(g);
  Margins result;
  result.stable = all.stable;
  if (all.gainMargin.empty()) {
    result.gainMargin = {kTfInf};
    result.gmFrequency = {kTfNaN};
  } else {
    // The margin closest to 1 on a logarithmic scale, among the positive ones.
    size_t chosen = 0;
    double best = kTfInf;
    bool anyPositive = false;
    for (size_t i = 0; i < all.gainMargin.size(); ++i) {
      if (all.gainMargin[i] > 0.0) {
        const double distance = std::fabs(std::log(all.gainMargin[i]) / 0.6931471805599453);
        // The first positive margin is taken whatever its distance, and ties keep the earlier one.
        // Of 0.25 and 3, with distances 2 and about 1.58, 3 is chosen; of 2 and 0.5, the 2 stays.
        if (!anyPositive || distance < best) {
          best = distance;
          chosen = i;
          anyPositive = true;
        }
      }
    }
    result.gainMargin = {all.gainMargin[chosen]};
    result.gmFrequency = {all.gmFrequency[chosen]};
  }
  if (all.phaseMargin.empty()) {
    result.phaseMargin = {kTfInf};
    result.pmFrequency = {kTfNaN};
  } else {
    size_t chosen = 0;
    for (size_t i = 1; i < all.phaseMargin.size(); ++i) {
      // Compared by size but returned with its sign: of 35 and -20 the result is -20.
      if (std::fabs(all.phaseMargin[i]) < std::fabs(all.phaseMargin[chosen])) {
        chosen = i;
      }
    }
    result.phaseMargin = {all.phaseMargin[chosen]};
    result.pmFrequency = {all.pmFrequency[chosen]};
  }
  return result;
}

double bandwidth(const TransferFn& g, bool hz) {
  const double d = dcgain(g);
  // Against an infinite DC gain, as with an integrator, no -3 dB level can be formed.
  if (d == kTfInf) {
    return kTfNaN;
  }
  if (std::fabs(d) < kTfEps) {
    return kTfInf;
  }
  // 10^(-3/20): exactly 3 dB below the DC gain, not 1/sqrt(2).
  const double scale = std::fabs(d) * 0.7079457843841379;
  TfCoefficients num = g.numerator();
  for (double& c : num) {
    c /= scale;
  }
  // After the scaling the gain is 1 exactly where g is 3 dB below its DC gain, so the gain
  // crossovers are the wanted frequencies. For 1 / (s + 1) the numerator becomes about 1.4125 and
  // the crossing lies near 0.9976.
  const Margins m = allmargin(TransferFn(std::move(num), g.denumerator(), g.props()));
  if (m.pmFrequency.empty()) {
    return kTfInf;
  }
  // With several crossings the lowest one counts; with none, the result above is infinite.
  const double lowest = *std::min_element(m.pmFrequency.begin(), m.pmFrequency.end());
  return hz ? lowest / kTfTwoPi : lowest;
}

}  // namespace oxmira
