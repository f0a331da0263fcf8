// The PID advisor's Bode response (the closed loop of the initial parameters on the RMD family,
// evaluated on its 500-point grid) against numpy evaluating the same exported coefficients with
// numpy.polyval and the dead time, timed in the same run: the benchmark starts Debian's Python once,
// which checks numpy's values against ours (largest relative difference) and times numpy (best of
// five autoranged repeats). Counters: ours_us, numpy_us, ratio (goal at most 1), max_rel_diff (goal
// at most 1e-9).

#include <benchmark/benchmark.h>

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

#include "modules/common/transfer_fn.h"
#include "modules/pid-advisor/pid_model.h"

namespace oxmira {
namespace {

struct Case {
  TransferFn closed;
  std::vector<double> grid;
};

Case bodeCase() {
  detail::DeviceParams device;
  device.setDeviceType("RMDEN");
  const detail::PidModel model(device, detail::PidAdvisorParams());
  TransferFn closed = feedback(pade(model.openPathTf(true)), pade(model.feedbackPathTf(true)));
  return {closed, logspaceTf(-2, 7, 500)};
}

bench::NumpyResult numpyBode(const Case& c, const std::vector<std::complex<double>>& ours) {
  std::vector<double> re, im;
  for (const auto& z : ours) {
    re.push_back(z.real());
    im.push_back(z.imag());
  }
  const std::string script = fmt::format(
      "import timeit, numpy as np\n"
      "num = np.array({}); den = np.array({}); delay = {:.17g}\n"
      "f = np.array({})\n"
      "ours = np.array({}) + 1j * np.array({})\n"
      "def bode():\n"
      "    s = 2j * np.pi * f\n"
      "    return np.polyval(num, s) / np.polyval(den, s) * np.exp(-s * delay)\n"
      "h = bode()\n"
      "diff = float(np.max(np.abs(h - ours) / np.maximum(np.abs(h), 1e-300)))\n"
      "t = timeit.Timer(bode)\n"
      "number, _ = t.autorange()\n"
      "print(min(t.repeat(repeat=5, number=number)) / number * 1e6, diff)\n",
      bench::pyList(c.closed.numerator()), bench::pyList(c.closed.denumerator()), c.closed.props().delay, bench::pyList(c.grid), bench::pyList(re),
      bench::pyList(im));
  return bench::runNumpy(script);
}

void BM_PidAdvisorBodeResponse(benchmark::State& state) {
  const Case c = bodeCase();
  const auto reference = freqresp(c.closed, c.grid, true);
  const bench::NumpyResult numpy = numpyBode(c, reference);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = freqresp(c.closed, c.grid, true);
    benchmark::DoNotOptimize(response.data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  bench::reportAgainstNumpy(state, micros, numpy);
}
BENCHMARK(BM_PidAdvisorBodeResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxmira
