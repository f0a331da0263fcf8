// The compensation blob and document of a full internal compensation of a PZ-family device (36 ranges of
// 201 points), written and read, against what a Python user would do instead, timed in the same run:
// numpy structured-dtype packing and unpacking of the same 104-byte point records, and json.dumps and
// json.loads of the same document text. Debian's Python is started once per benchmark (best of five
// autoranged repeats). Counters: ours_us, python_us and rate = python_us / ours_us (goal at least 0.5: at
// least half the Python side's rate).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "modules/impedance/calib_traces.h"

namespace oxmira {
namespace {

CalibTraces internalCompensation() {
  CalibTraces set;
  set.header.mode = ImpedanceCalibModeInternal;
  set.header.device = "dev1234";
  set.header.compDelay = {1.5e-9, 2.5e-9};
  set.header.points = 201;
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  for (size_t r = 0; r < 36; ++r) {
    CalibTraces::CalibTrace trace("", 201);
    trace.voltageRanges = {3.0F};
    trace.currentRanges = {0.01F};
    for (size_t i = 0; i < 201; ++i) {
      const double x = static_cast<double>(i) + 0.123456789 * static_cast<double>(r + 1);
      trace.frequency[i] = 80.0 * std::pow(125000.0, static_cast<double>(i) / 200.0);
      trace.shortData[i] = {x * 1.1e-3, -x * 2.2e-4};
      trace.openData[i] = {x * 3.3e6, -x * 4.4e7};
      trace.loadData[i] = {1000 + x, x * 5.5e-2};
      trace.commonModeData[i] = {x * 6.6e-5, x * 7.7e-6};
      trace.short2TData[i] = {x * 8.8e-3, x};
      trace.load2TData[i] = {9.9e4 + x, -x};
    }
    set.traces.push_back(std::move(trace));
  }
  return set;
}

// Best mean of five equal runs of the timed loop, as the Python side is taken.
double bestMean(const std::vector<double>& micros) {
  const size_t perRun = std::max<size_t>(micros.size() / 5, 1);
  double best = std::numeric_limits<double>::infinity();
  for (size_t first = 0; first + perRun <= micros.size(); first += perRun) {
    best = std::min(best, std::accumulate(micros.begin() + static_cast<std::ptrdiff_t>(first),
                                          micros.begin() + static_cast<std::ptrdiff_t>(first + perRun), 0.0) /
                              static_cast<double>(perRun));
  }
  return best;
}

// Runs a Python script with the file `data` as its argument; the script prints microseconds.
double pythonMicros(const std::string& script, const std::vector<uint8_t>& data) {
  char name[] = "/tmp/oxmira_impedance_bench_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return 0;
  ::close(fd);
  std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  std::ofstream(std::string(name) + ".py") << script;
  const std::string command = "/usr/bin/python3 " + std::string(name) + ".py " + name;
  double micros = 0;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (pipe) {
      char buffer[256];
      std::string output;
      while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
      std::istringstream(output) >> micros;
    }
  }
  std::remove(name);
  std::remove((std::string(name) + ".py").c_str());
  return micros;
}


void report(benchmark::State& state, double ours, double python) {
  state.counters["ours_us"] = ours;
  if (python > 0) {
    state.counters["python_us"] = python;
    state.counters["rate"] = python / ours;
  } else {
    state.SetLabel("Python timing unavailable");
  }
}

template <typename F>
double timeLoop(benchmark::State& state, F&& f) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    f();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  return bestMean(micros);
}

// numpy: pack the same 7236 records from column arrays into bytes (write), or view bytes as records and
// copy the columns out (read).
const char* kNumpyPack = R"(
import sys, timeit, numpy as np
dt = np.dtype([("f", "<f8")] + [(n, "<c16") for n in ("s", "o", "l", "cm", "s2", "l2")])
n = 36 * 201
cols = {"f": np.linspace(80, 1e7, n)}
for k in ("s", "o", "l", "cm", "s2", "l2"):
    cols[k] = np.linspace(0, 1, n) * (1 - 2j)
def pack():
    rec = np.empty(n, dtype=dt)
    for k, v in cols.items():
        rec[k] = v
    return rec.tobytes()
data = pack()
def unpack():
    rec = np.frombuffer(data, dtype=dt)
    return {k: rec[k].copy() for k in cols}
fn = pack if sys.argv[2] == "write" else unpack
t = timeit.Timer(fn)
number, _ = t.autorange()
print(min(t.repeat(repeat=5, number=number)) / number * 1e6)
)";

const char* kJson = R"(
import sys, timeit, json
text = open(sys.argv[1]).read()
doc = json.loads(text)
fn = (lambda: json.dumps(doc)) if sys.argv[2] == "write" else (lambda: json.loads(text))
t = timeit.Timer(fn)
number, _ = t.autorange()
print(min(t.repeat(repeat=5, number=number)) / number * 1e6)
)";

double pythonSide(const char* script, const std::vector<uint8_t>& data, const char* direction) {
  std::string withArgument = script;
  // The direction goes in as the second argument.
  withArgument = "import sys\nsys.argv.append(\"" + std::string(direction) + "\")\n" + withArgument;
  return pythonMicros(withArgument, data);
}

void BM_ImpedanceBlobWrite(benchmark::State& state) {
  const CalibTraces set = internalCompensation();
  const double ours = timeLoop(state, [&] {
    std::vector<uint8_t> blob;
    set.calibTracesToBlob(blob);
    benchmark::DoNotOptimize(blob.data());
  });
  report(state, ours, pythonSide(kNumpyPack, {}, "write"));
}
BENCHMARK(BM_ImpedanceBlobWrite)->Unit(benchmark::kMicrosecond);

void BM_ImpedanceBlobRead(benchmark::State& state) {
  std::vector<uint8_t> blob;
  internalCompensation().calibTracesToBlob(blob);
  const double ours = timeLoop(state, [&] {
    CalibTraces set;
    set.parseCalibTraceBlob(blob);
    benchmark::DoNotOptimize(set.traces.data());
  });
  report(state, ours, pythonSide(kNumpyPack, {}, "read"));
}
BENCHMARK(BM_ImpedanceBlobRead)->Unit(benchmark::kMicrosecond);

void BM_ImpedanceJsonWrite(benchmark::State& state) {
  const CalibTraces set = internalCompensation();
  std::vector<uint8_t> text;
  set.calibTracesToJson(text);
  const double ours = timeLoop(state, [&] {
    std::vector<uint8_t> out;
    set.calibTracesToJson(out);
    benchmark::DoNotOptimize(out.data());
  });
  report(state, ours, pythonSide(kJson, text, "write"));
}
BENCHMARK(BM_ImpedanceJsonWrite)->Unit(benchmark::kMicrosecond);

void BM_ImpedanceJsonRead(benchmark::State& state) {
  std::vector<uint8_t> text;
  internalCompensation().calibTracesToJson(text);
  const double ours = timeLoop(state, [&] {
    CalibTraces set;
    set.parseCalibTraceJSON(text, "dev1234");
    benchmark::DoNotOptimize(set.traces.data());
  });
  report(state, ours, pythonSide(kJson, text, "read"));
}
BENCHMARK(BM_ImpedanceJsonRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxmira
