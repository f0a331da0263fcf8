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

#include "modules/pid-advisor/pll_control_math.h"
#include "modules/pid-advisor/pll_model.h"

namespace oxmira {
namespace pll_response_bench {
namespace {

std::string pyList(const std::vector<double>& v) {
  std::string out = "[";
  for (const double x : v) out += fmt::format("{:.17g},", x);
  return out + "]";
}

struct NumpyResult {
  double micros = 0;
  double maxRelDiff = std::numeric_limits<double>::quiet_NaN();
};

NumpyResult numpyResponse(const detail::TransferFunction& tf, const std::vector<double>& grid,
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
      pyList(tf.numerator), pyList(tf.denominator), tf.sampleTime, pyList(grid), pyList(re), pyList(im));
  const std::string command = "/usr/bin/python3 -c '" + script + "'";
  NumpyResult result;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return result;
  char buffer[256];
  std::string output;
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  std::istringstream(output) >> result.micros >> result.maxRelDiff;
  return result;
}

void BM_PllAdvisorClosedLoopResponse(benchmark::State& state) {
  // The advice for 10 kHz, order 4 (p -92.87, i -6671.6 in the module's units), in loop units.
  const double p = -180 * -92.8666240661427;
  const double i = -180 * -6671.634758133806 * 7.111111111111111e-08;
  const detail::PllModel model(p, i, 0, 4, 21721.154439, 2);
  const std::vector<double> grid = detail::logspace(-1, 5.301029995663981, 250);
  const auto reference = detail::freqz(model.closedLoopTf, grid);
  const NumpyResult numpy = numpyResponse(model.closedLoopTf, grid, reference);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = detail::freqz(model.closedLoopTf, grid);
    benchmark::DoNotOptimize(response.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  // The best mean of five equal runs, as numpy's time is taken.
  const size_t perRun = std::max<size_t>(micros.size() / 5, 1);
  double ours = std::numeric_limits<double>::infinity();
  for (size_t first = 0; first + perRun <= micros.size(); first += perRun) {
    ours = std::min(ours, std::accumulate(micros.begin() + static_cast<std::ptrdiff_t>(first),
                                          micros.begin() + static_cast<std::ptrdiff_t>(first + perRun), 0.0) /
                              static_cast<double>(perRun));
  }
  state.counters["ours_us"] = ours;
  if (numpy.micros > 0) {
    state.counters["numpy_us"] = numpy.micros;
    state.counters["ratio"] = ours / numpy.micros;
    state.counters["max_rel_diff"] = numpy.maxRelDiff;
  } else {
    state.SetLabel("numpy timing unavailable");
  }
}
BENCHMARK(BM_PllAdvisorClosedLoopResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pll_response_bench
}  // namespace oxmira
