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

std::string list(const std::vector<double>& v) {
  std::string out = "[";
  for (const double x : v) out += fmt::format("{:.17g},", x);
  return out + "]";
}

struct NumpyResult {
  double micros = 0;
  double maxRelDiff = std::numeric_limits<double>::quiet_NaN();
};

NumpyResult numpyBode(const Case& c, const std::vector<std::complex<double>>& ours) {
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
      list(c.closed.numerator()), list(c.closed.denumerator()), c.closed.props().delay, list(c.grid), list(re),
      list(im));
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

void BM_PidAdvisorBodeResponse(benchmark::State& state) {
  const Case c = bodeCase();
  const auto reference = freqresp(c.closed, c.grid, true);
  const NumpyResult numpy = numpyBode(c, reference);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto response = freqresp(c.closed, c.grid, true);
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
BENCHMARK(BM_PidAdvisorBodeResponse)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxmira
