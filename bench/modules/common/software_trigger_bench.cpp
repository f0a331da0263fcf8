// The analog edge trigger on demodulator samples (source R, with hysteresis) against the crossing search a
// numpy user writes over the same values (R from x and y, the samples beyond the level after one at or below
// it, the crossing times interpolated), timed in the same run. Reports samples per second of both and the
// ratio ours / numpy of the time per sample (the goal: at most 1). Both sides report medians: numpy's of five
// repeats, ours of the repetitions asked for (--benchmark_repetitions=5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/common/event_allocator.h"
#include "modules/common/software_triggers.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "support/bench_measures.h"

namespace oxmira {
namespace {

constexpr size_t kTriggerBenchSamples = 1000000;

// x and y of sample k, computed the same way on both sides: R swings between about 0 and 2 every 1000 samples.
double triggerBenchX(size_t k) {
  return 1.0 + std::sin(0.00628 * static_cast<double>(k));
}
double triggerBenchY(size_t k) {
  return 0.01 * static_cast<double>(k % 7);
}

constexpr const char* kTriggerNumpyScript =
    "import timeit, numpy as np\n"
    "n = 1000000\n"
    "k = np.arange(n, dtype=np.float64)\n"
    "t = np.arange(n, dtype=np.uint64) * 100\n"
    "x = 1.0 + np.sin(0.00628 * k)\n"
    "y = 0.01 * (np.arange(n) % 7).astype(np.float64)\n"
    "def search():\n"
    "    d = np.hypot(x, y) - 1.0\n"
    "    i = np.flatnonzero((d[:-1] <= 0) & (d[1:] > 0))\n"
    "    return t[i] + (100 * -d[i] / (d[i + 1] - d[i])).astype(np.int64)\n"
    "timer = timeit.Timer(search)\n"
    "number, _ = timer.autorange()\n"
    "print(sorted(timer.repeat(repeat=5, number=number))[2] / number * 1e6)\n";

double numpyTriggerMicroseconds() {
  static const double microseconds = [] {
    std::istringstream output(testing::pythonOutput(kTriggerNumpyScript));
    double value = 0.0;
    output >> value;
    return value;
  }();
  return microseconds;
}

// The samples as the device delivers them: events of at most the nominal payload.
std::vector<VxEventHolder> triggerBenchEvents(VxEventAllocator& allocator) {
  constexpr size_t kPerEvent = 62500;
  std::vector<VxEventHolder> events;
  for (size_t first = 0; first < kTriggerBenchSamples; first += kPerEvent) {
    VxEventHolder event(allocator.allocate(kPerEvent * sizeof(VXDemodSample)));
    VXEvent& raw = event.mutableRawEvent();
    initEvent(raw, "/dev1/demods/0/sample", kPerEvent, VX_VALUE_TYPE_DEMOD_SAMPLE);
    auto* samples = reinterpret_cast<VXDemodSample*>(raw.payload);
    for (size_t i = 0; i < kPerEvent; ++i) {
      const size_t k = first + i;
      std::memset(&samples[i], 0, sizeof(VXDemodSample));
      samples[i].timestamp = 100 * k;
      samples[i].x = triggerBenchX(k);
      samples[i].y = triggerBenchY(k);
    }
    events.push_back(std::move(event));
  }
  return events;
}

void BM_AnalogEdgeTriggerOnDemodSamples(benchmark::State& state) {
  auto allocator = DynamicVxEventAllocator::create();
  const auto events = triggerBenchEvents(*allocator);
  TriggerSetting setting(0);
  setting.source = 2;
  setting.level = 1.0;
  setting.delay = 0;
  setting.holdOffTime = 0;
  setting.endless = true;
  setting.updateHysteresis(0.1);
  size_t found = 0;
  VxDataChunk<CoreDouble> lowpass;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vxAnalogTrigger<CoreDemodSample> trigger(1e-6, setting);
    std::deque<TriggerTime> triggers;
    for (const auto& event : events) {
      trigger.search(event.rawEvent(), triggers, 0, 0);
      // A module takes the low-pass points after every event.
      trigger.appendLowpass(lowpass);
      lowpass.data.clear();
    }
    found = triggers.size();
    benchmark::DoNotOptimize(found);
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  const double ours = elapsed.count() / static_cast<double>(state.iterations());
  const double numpy = numpyTriggerMicroseconds();
  state.counters["triggers"] = static_cast<double>(found);
  state.counters["ours_us"] = ours;
  if (numpy > 0.0) {
    state.counters["numpy_us"] = numpy;
    state.counters["ratio"] = ours / numpy;
  } else {
    state.SetLabel("numpy timing unavailable");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTriggerBenchSamples));
}
BENCHMARK(BM_AnalogEdgeTriggerOnDemodSamples)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oxmira
