// Spectra of scope records (mode 3) against what a numpy user writes for the same records: 16-bit records of
// 16384 samples, Hann window, power values, uniform averaging. numpy scales, windows, transforms, squares the
// magnitudes and takes the mean over all records at once. Reports records per second of both and the ratio
// ours / numpy of the time per record (the goal: at most 1), timed in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <vector>

#include "modules/common/chunk_name_generator.h"
#include "modules/scope/scope_processor.h"
#include "support/bench_measures.h"

namespace oxmira {
namespace {

constexpr uint64_t kScopeBenchSamples = 16384;
constexpr int kScopeBenchRecords = 64;

constexpr const char* kScopeNumpyScript =
    "import timeit, numpy as np\n"
    "n, r = 16384, 64\n"
    "raw = ((np.arange(n) * 7919) % 65536 - 32768).astype(np.int16)\n"
    "records = np.tile(raw, (r, 1))\n"
    "w = np.hanning(n)\n"
    "def spectra():\n"
    "    x = records * (1.0 / 32768)\n"
    "    p = np.abs(np.fft.rfft(x * w, axis=1)) ** 2\n"
    "    return p.mean(axis=0)\n"
    "timer = timeit.Timer(spectra)\n"
    "number, _ = timer.autorange()\n"
    "print(sorted(timer.repeat(repeat=5, number=number))[2] / number / r * 1e6)\n";

double numpyRecordMicroseconds() {
  static const double microseconds = [] {
    std::istringstream output(testing::pythonOutput(kScopeNumpyScript));
    double value = 0.0;
    output >> value;
    return value;
  }();
  return microseconds;
}

CoreScopeWave benchRecord() {
  CoreScopeWave block(1.0 / 60e6);
  block.dt = 1e-6;
  block.sampleformat = 0;
  block.enabledchannels = 1;
  block.channelenable[0] = 1;
  block.channeloffset[0] = 0;
  block.totalsamples = kScopeBenchSamples;
  block.samplecount = kScopeBenchSamples;
  block.blockmarker = 1;
  for (uint64_t i = 0; i < kScopeBenchSamples; ++i) {
    block.int16Samples.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
  }
  return block;
}

void BM_ScopeSpectraOf16BitRecords(benchmark::State& state) {
  ScopeSettings settings;
  settings.mode = 3;
  settings.fftWindow = 1;
  settings.fftPower = true;
  settings.averagerEnable = true;
  ScopeStatus status;
  auto target = std::make_shared<ScopeNode>(true);
  ScopeAssembler assembler(makeScopeProcessor(
      {settings, status, target, std::make_shared<ChunkNameGenerator>(), TimeTracker::makeShared()}));
  const CoreScopeWave record = benchRecord();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int r = 0; r < kScopeBenchRecords; ++r) {
      benchmark::DoNotOptimize(assembler.appendScopeBlock(record));
    }
  }
  const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  const double ours = elapsed.count() / static_cast<double>(state.iterations() * kScopeBenchRecords);
  const double numpy = numpyRecordMicroseconds();
  state.counters["ours_us"] = ours;
  if (numpy > 0.0) {
    state.counters["numpy_us"] = numpy;
    state.counters["ratio"] = ours / numpy;
  } else {
    state.SetLabel("numpy timing unavailable");
  }
  state.SetItemsProcessed(state.iterations() * kScopeBenchRecords);
}
BENCHMARK(BM_ScopeSpectraOf16BitRecords)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oxmira
