// The PLL advisor's closed-loop response (the advised loop for 10 kHz with a fourth-order filter,
// evaluated on its 250-point grid from 0.1 Hz to 200 kHz) against numpy evaluating the same
// exported coefficients (powers of z^-1) with numpy.polyval, timed in the same run: the benchmark
// starts Debian's Python once, which checks numpy's values against ours (largest relative
// difference) and times numpy (best of five autoranged repeats). Counters: ours_us, numpy_us, ratio
// (goal at most 1), max_rel_diff (goal at most 1e-9).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

bench::NumpyResult numpyResponse(const detail::TransferFunction& tf, const std::vector<double>& grid,
                          const std::vector<std::complex<double>>& ours) {
  std::vector<double> re, im;
  for (const auto& z : ours) {
    re.push_back(z.real());
    im.push_back(z.imag());
  }
  const std::string script = fmt::format(
      "import timeit, numpy as np\n"
      "num = np.array({})[::-1].copy(); den = np.array({})[::-1].copy(); ts = {:.17g}\n"
      "f = np.array({})\n"
      "ours = np.array({}) + 1j * np.array({})\n"
      "def response():\n"
      "    w = np.exp(-2j * np.pi * f * ts)\n"
      "    return np.polyval(num, w) / np.polyval(den, w)\n"
      "h = response()\n"
      "diff = float(np.max(np.abs(h - ours) / np.maximum(np.abs(h), 1e-300)))\n"
      "t = timeit.Timer(response)\n"
      "number, _ = t.autorange()\n"
      "print(min(t.repeat(repeat=5, number=number)) / number * 1e6, diff)\n",
      bench::pyList(tf.numerator), bench::pyList(tf.denominator), tf.sampleTime, bench::pyList(grid), bench::pyList(re), bench::pyList(im));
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
}
BENCHMARK(BM_PllAdvisorClosedLoopResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pll_response_bench
}  // namespace oxmira
