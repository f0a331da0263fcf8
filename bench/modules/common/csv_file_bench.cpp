// Writing 10^7 timestamped doubles into CSV files under the "C" locale, beside numpy.savetxt of the same values
// in the same run (Debian's /usr/bin/python3 with numpy): chunk number, timestamp and value per line, the value
// with 16 significant digits. The goal is at least 10 M values/s for the CSV writer ("Mvalues_per_s"); the
// ratio "vs_numpy" is numpy's time divided by ours (above 1: faster than numpy.savetxt). The stream-formatted
// run shows what the direct number path gains.

#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "modules/common/csv_file.h"
#include "nodes/common/core_scalar.h"

namespace {

namespace fs = boost::filesystem;

constexpr size_t kValues = 10'000'000;
constexpr uint64_t kFirstTimestamp = 1'000'000;
constexpr uint64_t kTimestampStep = 70;

const std::vector<double>& benchmarkValues() {
  static const std::vector<double> values = [] {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> measured(-1e3, 1e3);
    std::vector<double> v(kValues);
    for (auto& x : v) {
      x = measured(random);
    }
    return v;
  }();
  return values;
}

class ScratchFolder {
 public:
  ScratchFolder() : path_(fs::temp_directory_path() / fs::unique_path("oxmira-csv-bench-%%%%-%%%%")) {
    fs::create_directories(path_);
  }
  ~ScratchFolder() {
    boost::system::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// numpy.savetxt of the same lines; Python times the call itself, so the interpreter's start and the loading of
// the values stay out.
const char kNumpyProgram[] = R"(
import sys, time, numpy
values = numpy.fromfile(sys.argv[1], dtype='<f8')
rows = numpy.empty((len(values), 3))
rows[:, 0] = 0
rows[:, 1] = int(sys.argv[3]) + int(sys.argv[4]) * numpy.arange(len(values), dtype=numpy.float64)
rows[:, 2] = values
start = time.perf_counter()
numpy.savetxt(sys.argv[2], rows, fmt=['%d', '%d', '%.16g'], delimiter=';', header='chunk;timestamp;value',
              comments='')
print(time.perf_counter() - start)
)";

// Seconds numpy.savetxt takes for the benchmark's values, measured once per run; 0 when Python or numpy is
// missing.
double numpySeconds() {
  static const double seconds = [] {
    const auto& values = benchmarkValues();
    ScratchFolder folder;
    const fs::path input = folder.path() / "values.f64";
    std::ofstream(input.string(), std::ios::binary)
        .write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
    const fs::path program = folder.path() / "savetxt.py";
    std::ofstream(program.string()) << kNumpyProgram;
    const std::string command = "/usr/bin/python3 " + program.string() + " " + input.string() + " " +
                                (folder.path() / "numpy.csv").string() + " " + std::to_string(kFirstTimestamp) +
                                " " + std::to_string(kTimestampStep);
    double measured = 0;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
      if (std::fscanf(pipe, "%lf", &measured) != 1) {
        measured = 0;
      }
      ::pclose(pipe);
    }
    return measured;
  }();
  return seconds;
}

void writeThroughCsvFile(benchmark::State& state, bool streamOnly) {
  const auto& values = benchmarkValues();
  ScratchFolder folder;
  for (auto _ : state) {
    state.PauseTiming();
    auto file = std::make_unique<oxmira::CsvFile>("/dev1234/demods/0/sample.value", folder.path().string(),
                                                  "bench", true);
    file->separator = ";";
    if (streamOnly) {
      file->dataNumbers.useStreamOnly();
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < values.size(); ++i) {
      file->writeData(oxmira::CoreDouble(kFirstTimestamp + i * kTimestampStep, values[i]));
    }
    file->closeFiles();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    state.counters["Mvalues_per_s"] = static_cast<double>(values.size()) / seconds / 1e6;
    const double numpy = numpySeconds();
    if (numpy > 0) {
      state.counters["numpy_ms"] = numpy * 1e3;
      state.counters["vs_numpy"] = numpy / seconds;
    }
    state.counters["bytes"] = static_cast<double>(file->getBytesSaved());
    file.reset();
    fs::remove_all(folder.path() / "bench_000");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}

void BM_CsvFileWriteDoubles(benchmark::State& state) {
  writeThroughCsvFile(state, false);
}
BENCHMARK(BM_CsvFileWriteDoubles)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CsvFileWriteDoublesThroughStream(benchmark::State& state) {
  writeThroughCsvFile(state, true);
}
BENCHMARK(BM_CsvFileWriteDoublesThroughStream)->Unit(benchmark::kMillisecond)->Iterations(1);

// numpy.savetxt's own time as a benchmark of its own, for the table.
void BM_NumpySavetxtBaseline(benchmark::State& state) {
  const double seconds = numpySeconds();
  if (seconds <= 0) {
    state.SkipWithError("python3 with numpy did not run");
    return;
  }
  for (auto _ : state) {
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * benchmarkValues().size()));
}
BENCHMARK(BM_NumpySavetxtBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
