// Real-to-complex FFT with a reused plan against numpy.fft.rfft of the same length and input,
// timed in the same run: the benchmark starts Debian's Python once, which times numpy (best of five
// autoranged repeats) and prints microseconds per transform. Each benchmark reports its own time
// per transform, numpy's ("numpy_us") and the ratio ours / numpy ("ratio"; the goal is at most 1).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "modules/common/fft_window.h"

namespace oxmira {
namespace {

// The test signal, computed the same way on both sides.
double benchSignal(size_t i) {
  return std::sin(0.001 * static_cast<double>(i)) + static_cast<double>((i * 7919) % 1000) / 1000.0;
}

constexpr const char* kNumpyScript =
    "import timeit, numpy as np\n"
    "for e in (16, 20):\n"
    "    n = 1 << e\n"
    "    i = np.arange(n, dtype=np.uint64)\n"
    "    x = np.sin(0.001 * i.astype(np.float64)) + ((i * 7919) % 1000).astype(np.float64) / 1000.0\n"
    "    t = timeit.Timer(lambda: np.fft.rfft(x))\n"
    "    number, _ = t.autorange()\n"
    "    best = min(t.repeat(repeat=5, number=number)) / number\n"
    "    print(n, best * 1e6)\n";

// Microseconds per numpy.fft.rfft by length; empty when Python or numpy is missing.
const std::map<size_t, double>& numpyMicroseconds() {
  static const std::map<size_t, double> times = [] {
    std::map<size_t, double> result;
    const std::string command = std::string("/usr/bin/python3 -c '") + kNumpyScript + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
      return result;
    }
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) {
      output += buffer;
    }
    std::istringstream lines(output);
    size_t n = 0;
    double microseconds = 0.0;
    while (lines >> n >> microseconds) {
      result[n] = microseconds;
    }
    return result;
  }();
  return times;
}

template <class Fft, class Value>
void runRealToComplex(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const double numpy = numpyMicroseconds().count(n) != 0 ? numpyMicroseconds().at(n) : 0.0;
  Fft fft;
  fft.resize(n);
  for (size_t i = 0; i < n; ++i) {
    fft.setInput(i, static_cast<Value>(benchSignal(i)));
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    fft.perform();
    benchmark::DoNotOptimize(fft.output().data());
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  const double ours = elapsed.count() / static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours;
  if (numpy > 0.0) {
    state.counters["numpy_us"] = numpy;
    state.counters["ratio"] = ours / numpy;
  } else {
    state.SetLabel("numpy timing unavailable");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void BM_RealToComplexDoubleFft(benchmark::State& state) {
  runRealToComplex<RealToComplexDoubleFft, double>(state);
}
BENCHMARK(BM_RealToComplexDoubleFft)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_RealToComplexFloatFft(benchmark::State& state) {
  runRealToComplex<RealToComplexFloatFft, float>(state);
}
BENCHMARK(BM_RealToComplexFloatFft)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxmira
