// The data acquisition resampler putting 10^6 irregularly spaced samples onto 10^6 grid columns in linear mode,
// against numpy.interp over the same samples and grid, timed in the same run: the benchmark starts Debian's
// Python once, which times numpy.interp (best of five runs). The counter "ratio" is our time per resampling
// over numpy's; the goal is at most 1 (at least numpy's values per second).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modules/common/module_signals.h"
#include "modules/daq/daq_module_signal_parser.h"
#include "modules/daq/data_resampler.h"
#include "modules/daq/meta_data_queues.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {
namespace {

constexpr size_t kCount = 1000000;

// Sample i at tick 10 i + (i * 7919) % 7, so no two neighbours are equally spaced everywhere.
uint64_t sampleTime(size_t i) {
  return 10 * i + (i * 7919) % 7;
}
double sampleValue(size_t i) {
  return std::sin(0.001 * static_cast<double>(i));
}

constexpr const char* kNumpyScript =
    "import timeit, numpy as np\n"
    "i = np.arange(1000000, dtype=np.uint64)\n"
    "t = (10 * i + (i * 7919) % 7).astype(np.float64)\n"
    "v = np.sin(0.001 * i.astype(np.float64))\n"
    "g = (5 + 10 * i).astype(np.float64)\n"
    "timer = timeit.Timer(lambda: np.interp(g, t, v))\n"
    "number, _ = timer.autorange()\n"
    "print(min(timer.repeat(repeat=5, number=number)) / number * 1e6)\n";

// Microseconds per numpy.interp; 0 when Python or numpy is missing.
double numpyMicroseconds() {
  static const double micros = [] {
    const std::string command = std::string("/usr/bin/python3 -c '") + kNumpyScript + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
      return 0.0;
    }
    char buffer[128] = {};
    if (std::fgets(buffer, sizeof buffer, pipe.get()) == nullptr) {
      return 0.0;
    }
    double value = 0.0;
    std::istringstream(buffer) >> value;
    return value;
  }();
  return micros;
}

void BM_ResampleIrregularLinear(benchmark::State& state) {
  const double numpy = numpyMicroseconds();
  VxData<CoreDouble> node(true);
  node.resize(1);
  auto& chunk = *node.begin();
  chunk->data.reserve(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    chunk->data.emplace_back(sampleTime(i), sampleValue(i));
  }
  chunk->time.timestampDelta = 10;
  chunk->time.lastTimestamp = sampleTime(kCount - 1);
  chunk->time.rateChange = true;
  PathSubscriptionInfo subscription("/dev1/auxins/0/sample");
  subscription.subscribeSignal("auxin0", false).second.sigInfo =
      *detail::analysePathSignal(PathSignalPair("/dev1/auxins/0/sample", "auxin0"));
  subscription.updatePathGlobals();
  std::vector<double> micros;
  for (auto _ : state) {
    state.PauseTiming();
    detail::NodeTrigMetaData record(1, kCount);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    double centre = 0;
    detail::DataResampler resampler(record, subscription, 5, 10, kCount, GridMode::linear, false, centre,
                                    TriggerType::AnalogEdge);
    node.accept(resampler);
    benchmark::DoNotOptimize(record.getResampledBuffer()[0].data());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  double best = micros.empty() ? 0.0 : micros.front();
  for (const double m : micros) {
    best = std::min(best, m);
  }
  state.counters["ours_us"] = best;
  if (numpy > 0.0) {
    state.counters["numpy_us"] = numpy;
    state.counters["ratio"] = best / numpy;
  } else {
    state.SetLabel("numpy timing unavailable");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kCount));
}
BENCHMARK(BM_ResampleIrregularLinear)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace oxmira
