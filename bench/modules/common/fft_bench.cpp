// Real-to-complex FFT with a reused plan against numpy.fft.rfft of the same length and input,
// timed in the same run: the benchmark starts Debian's Python once, which times numpy (best of five
// autoranged repeats) and prints microseconds per transform.
//
// Both sides are timed the same way: the best mean of five runs of consecutive transforms.
// numpy returns each transform in a fresh array. With the C library's defaults an array that large is
// mapped anew for every call and given back when freed, so each call also pays the page faults of its
// output: that figure measures the memory system rather than the transform. numpy is therefore timed
// twice in the same process: first as it comes ("numpy_fresh_us"), then warmed, with freed memory kept
// by the allocator (mallopt), so that each output lands in pages already present ("numpy_us"). Each
// benchmark reports its own time per transform, both of numpy's, and the ratio ours / warmed numpy
// ("ratio"; the goal is at most 1) beside ours / numpy as it comes ("ratio_fresh").

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "modules/common/fft_window.h"

namespace oxmira {
namespace {

// The test signal, computed the same way on both sides.
double benchSignal(size_t i) {
  return std::sin(0.001 * static_cast<double>(i)) + static_cast<double>((i * 7919) % 1000) / 1000.0;
}

// Prints "<n> <fresh us> <warm us>" per length. mallopt's parameters: M_TRIM_THRESHOLD (-1) and
// M_MMAP_THRESHOLD (-3, at most 32 MiB, above the largest output's 8 MiB).
constexpr const char* kNumpyScript =
    "import ctypes, timeit, numpy as np\n"
    "def best(x):\n"
    "    t = timeit.Timer(lambda: np.fft.rfft(x))\n"
    "    number, _ = t.autorange()\n"
    "    return min(t.repeat(repeat=5, number=number)) / number * 1e6\n"
    "inputs = {}\n"
    "for e in (16, 20):\n"
    "    i = np.arange(1 << e, dtype=np.uint64)\n"
    "    inputs[1 << e] = np.sin(0.001 * i.astype(np.float64)) + ((i * 7919) % 1000).astype(np.float64) / 1000.0\n"
    "fresh = {n: best(x) for n, x in inputs.items()}\n"
    "libc = ctypes.CDLL(None)\n"
    "kept = libc.mallopt(-1, 1 << 30) == 1 and libc.mallopt(-3, 32 << 20) == 1\n"
    "for n, x in inputs.items():\n"
    "    print(n, fresh[n], best(x) if kept else 0.0)\n";

struct NumpyTimes {
  double fresh = 0.0;
  double warm = 0.0;
};

// Microseconds per numpy.fft.rfft by length; empty when Python or numpy is missing.
const std::map<size_t, NumpyTimes>& numpyMicroseconds() {
  static const std::map<size_t, NumpyTimes> times = [] {
    std::map<size_t, NumpyTimes> result;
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
    NumpyTimes measured;
    while (lines >> n >> measured.fresh >> measured.warm) {
      result[n] = measured;
    }
    return result;
  }();
  return times;
}

// The time per transform as numpy's is taken: the best mean of five equal runs of consecutive transforms.
double bestOfFiveMeans(const std::vector<double>& micros) {
  constexpr size_t kRuns = 5;
  const size_t perRun = std::max<size_t>(micros.size() / kRuns, 1);
  double best = std::numeric_limits<double>::infinity();
  for (size_t first = 0; first + perRun <= micros.size(); first += perRun) {
    best = std::min(best, std::accumulate(micros.begin() + static_cast<std::ptrdiff_t>(first),
                                          micros.begin() + static_cast<std::ptrdiff_t>(first + perRun), 0.0) /
                              static_cast<double>(perRun));
  }
  return best;
}

template <class Fft, class Value>
void runRealToComplex(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const NumpyTimes numpy = numpyMicroseconds().count(n) != 0 ? numpyMicroseconds().at(n) : NumpyTimes{};
  Fft fft;
  fft.resize(n);
  for (size_t i = 0; i < n; ++i) {
    fft.setInput(i, static_cast<Value>(benchSignal(i)));
  }
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fft.perform();
    benchmark::DoNotOptimize(fft.output().data());
    benchmark::ClobberMemory();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const double ours = bestOfFiveMeans(micros);
  state.counters["ours_us"] = ours;
  if (numpy.warm > 0.0) {
    state.counters["numpy_us"] = numpy.warm;
    state.counters["ratio"] = ours / numpy.warm;
  }
  if (numpy.fresh > 0.0) {
    state.counters["numpy_fresh_us"] = numpy.fresh;
    state.counters["ratio_fresh"] = ours / numpy.fresh;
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
