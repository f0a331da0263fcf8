// The PLL advisor's closed-loop response (the advised loop for 10 kHz with a fourth-order filter,
// evaluated on its 250-point grid from 0.1 Hz to 200 kHz) against numpy evaluating the same
// exported coefficients with numpy.polyval, timed in the same run: the benchmark starts Debian's
// Python once, which checks numpy's values against ours (largest relative difference) and times
// numpy (best of five autoranged repeats).
//
// Which form numpy evaluates matters. The exported arrays have equal length, so read first
// coefficient first they are the polynomials in descending powers of z, and that is the form our
// response takes on the unit circle: Horner's rule in z = e^{j 2 pi f T} wherever |z| <= 1 (the
// powers of z^-1 only where rounding puts |z| above 1; `outside_points` counts those, 0 on this
// grid). The closed-loop denominator has a double pole close to z = 1 (oscillator and integrator),
// so at the lowest frequencies its value is a tiny difference of terms of order one: its condition
// number reaches about 1e12 there, and any two evaluation orders of the same coefficients part by
// about 1e-4 in relative terms. Both are then equally far from the exact value of those
// coefficients, which Python computes in rational arithmetic at our unit points. numpy therefore
// evaluates the form we evaluate, numpy.polyval in z; the other reading, numpy.polyval of the
// reversed arrays in z^-1, is timed and compared beside it.
//
// Counters: ours_us, numpy_us, ratio (goal at most 1), max_rel_diff (goal at most 1e-9) for
// numpy.polyval in z; zinv_us, zinv_ratio, zinv_rel_diff for numpy.polyval in z^-1; ours_exact_err
// and zinv_exact_err, the largest relative distance of each from the exact value; outside_points;
// factor_rel_diff, the largest relative distance of our response from the loop evaluated factor by
// factor (what the rounding of the expanded coefficients themselves costs).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "numpy_baseline.h"

#include "modules/pid-advisor/pll_control_math.h"
#include "modules/pid-advisor/pll_model.h"

namespace oxmira {
namespace pll_response_bench {
namespace {

// numpy's time and difference for polyval in z, then for polyval in z^-1 (time, difference),
// then the exact-value distances of ours and of the z^-1 form.
bench::NumpyResult numpyResponse(const detail::TransferFunction& tf, const std::vector<double>& grid,
                                 const std::vector<std::complex<double>>& ours) {
  std::vector<double> re, im;
  for (const auto& z : ours) {
    re.push_back(z.real());
    im.push_back(z.imag());
  }
  const std::string script = fmt::format(
      "import timeit, numpy as np\n"
      "from fractions import Fraction\n"
      "num = np.array({}); den = np.array({}); ts = {:.17g}\n"
      "f = np.array({})\n"
      "ours = np.array({}) + 1j * np.array({})\n"
      "def response():\n"
      "    z = np.exp(1j * (2 * np.pi * f * ts))\n"
      "    return np.polyval(num, z) / np.polyval(den, z)\n"
      "numr = num[::-1].copy(); denr = den[::-1].copy()\n"
      "def response_zinv():\n"
      "    w = np.exp(-1j * (2 * np.pi * f * ts))\n"
      "    return np.polyval(numr, w) / np.polyval(denr, w)\n"
      "def rel(a, b):\n"
      "    return float(np.max(np.abs(a - b) / np.maximum(np.abs(b), 1e-300)))\n"
      "def best(fn):\n"
      "    t = timeit.Timer(fn)\n"
      "    number, _ = t.autorange()\n"
      "    return min(t.repeat(repeat=5, number=number)) / number * 1e6\n"
      "def horner(c, zr, zi):\n"
      "    re = Fraction(0); im = Fraction(0)\n"
      "    for k in c:\n"
      "        re, im = re * zr - im * zi + Fraction(float(k)), re * zi + im * zr\n"
      "    return re, im\n"
      "def exact():\n"
      "    out = []\n"
      "    for z in np.exp(1j * (2 * np.pi * f * ts)):\n"
      "        zr = Fraction(float(z.real)); zi = Fraction(float(z.imag))\n"
      "        nr, ni = horner(num, zr, zi); dr, di = horner(den, zr, zi)\n"
      "        d2 = dr * dr + di * di\n"
      "        out.append(complex(float((nr * dr + ni * di) / d2), float((ni * dr - nr * di) / d2)))\n"
      "    return np.array(out)\n"
      "h = response(); hz = response_zinv(); e = exact()\n"
      "print(best(response), rel(h, ours), best(response_zinv), rel(hz, ours), rel(ours, e), rel(hz, e))\n",
      bench::pyList(tf.numerator), bench::pyList(tf.denominator), tf.sampleTime, bench::pyList(grid),
      bench::pyList(re), bench::pyList(im));
  return bench::runNumpy(script);
}

void BM_PllAdvisorClosedLoopResponse(benchmark::State& state) {
  // The advice for 10 kHz, order 4 (p -92.87, i -6671.6 in the module's units), in loop units.
  const double p = -180 * -92.8666240661427;
  const double i = -180 * -6671.634758133806 * 7.111111111111111e-08;
  const detail::PllModel model(p, i, 0, 4, 21721.154439, 2);
  const std::vector<double> grid = detail::logspace(-1, 5.301029995663981, 250);
  const auto reference = detail::freqz(model.closedLoopTf, grid);
  const bench::NumpyResult numpy = numpyResponse(model.closedLoopTf, grid, reference);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = detail::freqz(model.closedLoopTf, grid);
    benchmark::DoNotOptimize(response.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  bench::reportAgainstNumpy(state, micros, numpy);
  if (numpy.extra.size() == 4) {
    state.counters["zinv_us"] = numpy.extra[0];
    state.counters["zinv_ratio"] = state.counters["ours_us"] / numpy.extra[0];
    state.counters["zinv_rel_diff"] = numpy.extra[1];
    state.counters["ours_exact_err"] = numpy.extra[2];
    state.counters["zinv_exact_err"] = numpy.extra[3];
  }
  // Grid points at which rounding puts the unit point outside the circle, where our evaluation
  // turns to powers of z^-1.
  double outside = 0;
  for (const double f : grid) {
    const double theta = 6.283185307179586 * f * model.closedLoopTf.sampleTime;
    outside += std::hypot(std::cos(theta), std::sin(theta)) > 1.0 ? 1 : 0;
  }
  state.counters["outside_points"] = outside;
  // The same loop from its factors (the chain the module measures bandwidth and margin on), where
  // no polynomial is expanded: how far the exported coefficients themselves carry the loop.
  double factorDiff = 0;
  const detail::Chain chain = [&] {
    detail::Chain c = model.plantChain(4);
    c.emplace_back(model.controllerTf, 1);
    return c;
  }();
  std::vector<double> gains, phases;
  detail::freqzChain(chain, grid, gains, phases);
  detail::closedLoop(gains, phases);
  for (size_t k = 0; k < grid.size(); ++k) {
    const std::complex<double> fromFactors = std::polar(gains[k], phases[k]);
    factorDiff = std::max(factorDiff, std::abs(reference[k] - fromFactors) / std::abs(fromFactors));
  }
  state.counters["factor_rel_diff"] = factorDiff;
}
BENCHMARK(BM_PllAdvisorClosedLoopResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pll_response_bench
}  // namespace oxmira
