// Writing 10^7 timestamped doubles into CSV files under the "C" locale, beside numpy.savetxt of the same values
// in the same run (Debian's /usr/bin/python3 with numpy): chunk number, timestamp and value per line, the value
// with 16 significant digits. The goal is at least 10 M values/s for the CSV writer; the stream-formatted run
// shows what the direct number path gains.

#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>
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
    for (size_t i = 0; i < values.size(); ++i) {
      file->writeData(oxmira::CoreDouble(kFirstTimestamp + i * kTimestampStep, values[i]));
    }
    file->closeFiles();
    state.PauseTiming();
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

void BM_NumpySavetxtBaseline(benchmark::State& state) {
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
  for (auto _ : state) {
    FILE* pipe = ::popen(command.c_str(), "r");
    double seconds = 0;
    if (pipe == nullptr || std::fscanf(pipe, "%lf", &seconds) != 1) {
      state.SkipWithError("python3 with numpy did not run");
    }
    if (pipe != nullptr) {
      ::pclose(pipe);
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_NumpySavetxtBaseline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
