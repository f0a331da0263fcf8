// A waveform text file of the most values a reader takes (524,288: the 1 MiB wave memory of kind 2 as 16-bit
// samples), one value per line: parsed without cache, found in the cache by a reader made afresh (its digest
// and the entry read), and loaded by numpy.loadtxt in a Python process of the same run. The goals: the parse
// at most 0.5 times numpy's load, the hit at most 0.2 times the parse. The median of the repetitions is the
// figure.

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"

namespace {

namespace fs = std::filesystem;

constexpr int kValues = 524288;

// The folder with the file, made once; a cache folder beside it.
const fs::path& benchFolder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "oxmira_wavebench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::ofstream file(fs::path(pattern) / "values.csv");
    for (int i = 0; i < kValues; ++i) file << (i % 2000 - 1000) / 1000.0 + 0.0001234 << "\n";
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(benchFolder(), ignored);
    });
    return fs::path(pattern);
  }();
  return folder;
}

std::string valuesFile() {
  return (benchFolder() / "values.csv").string();
}

void load(uint64_t cacheSize) {
  oxmira::CsvParser parser(cacheSize, boost::filesystem::path((benchFolder() / "cache").string()));
  auto waveform = std::make_shared<oxmira::WaveformFront>();
  waveform->name = "values";
  waveform->file = std::make_shared<oxmira::Waveform::File>(valuesFile());
  parser.csvFileToWaveform(waveform, oxmira::AwgDeviceType::wkfeb);
  if (waveform->signal.samples.size() != kValues) std::abort();
  benchmark::DoNotOptimize(waveform->signal.samples.data());
}

void BM_CsvParse(benchmark::State& state) {
  valuesFile();
  for (auto _ : state) load(0);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_CsvParse)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_CsvCacheHit(benchmark::State& state) {
  constexpr uint64_t kCache = uint64_t{1} << 27;
  load(kCache);  // the first load parses and stores
  for (auto _ : state) load(kCache);
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_CsvCacheHit)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// numpy.loadtxt of the same file, timed inside the Python process (interpreter start-up left out).
void BM_NumpyLoadtxt(benchmark::State& state) {
  const std::string command =
      "/usr/bin/python3 -c \"import sys, time, numpy; t = time.perf_counter(); "
      "v = numpy.loadtxt(sys.argv[1]); print(time.perf_counter() - t, len(v))\" '" +
      valuesFile() + "'";
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    double seconds = 0;
    long count = 0;
    if (!pipe || std::fscanf(pipe.get(), "%lf %ld", &seconds, &count) != 2 || count != kValues) {
      state.SkipWithError("numpy.loadtxt did not run");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}
BENCHMARK(BM_NumpyLoadtxt)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
