// Saving a node tree of double and demodulator-sample nodes (10^7 values) as a MAT file, beside numpy.save of
// the same arrays, timed in the same run under /usr/bin/python3. Both sides report the best of their runs;
// "vs_np_save" is the MAT save's rate over np.save's by wall time (goal: at least 0.8), "vs_np_save_cpu" the
// same by processor time of the whole process (both threads of the MAT save), which a loaded machine
// disturbs less. A second benchmark produces the same bytes without a file.
//
// The first save of a process, beside the first scipy.io.savemat of the same arrays in a process: each round
// starts a fresh process for each side (this program, and /usr/bin/python3 with scipy taken from the folder
// that OXMIRA_SCIPY_DIR names, such as an unpacked Debian package), which builds its data untimed and times
// one save. "first_vs_scipy" is the median MAT save's wall time over scipy's (goal: at most 1.1).

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "modules/common/mat_interface/mat_elements.h"
#include "modules/common/mat_interface/mat_output.h"
#include "modules/common/mat_interface/mat_saver.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "support/bench_measures.h"

extern char** environ;

namespace oxmira {
namespace {

namespace fs = boost::filesystem;

constexpr size_t kDemodNodes = 4;
constexpr size_t kDemodSamples = 250'000;
constexpr size_t kDoubleNodes = 2;
constexpr size_t kDoubleSamples = 500'000;
// Written values: timestamp, x, y, frequency, phase, bits, auxin0, auxin1 per demodulator sample; timestamp
// and value per double.
constexpr size_t kValues = kDemodNodes * kDemodSamples * 8 + kDoubleNodes * kDoubleSamples * 2;

CoreNodeTree makeTree() {
  CoreNodeTree tree;
  for (size_t node = 0; node < kDemodNodes; ++node) {
    VxDataChunk<CoreDemodSample> chunk;
    chunk.data.resize(kDemodSamples);
    for (size_t i = 0; i < kDemodSamples; ++i) {
      CoreDemodSample& s = chunk.data[i];
      const auto v = static_cast<double>(i);
      s.timestamp = i;
      s.x = v + 0.5;
      s.y = v + 1.5;
      s.frequency = v + 2.5;
      s.phase = v + 3.5;
      s.dio = static_cast<uint32_t>(i);
      s.auxin0 = v + 4.5;
      s.auxin1 = v + 5.5;
    }
    auto data = std::make_shared<VxData<CoreDemodSample>>(true);
    data->pushBackChunk(std::make_shared<VxDataChunk<CoreDemodSample>>(std::move(chunk)));
    tree["/dev1/demods/" + std::to_string(node) + "/sample"] = data;
  }
  for (size_t node = 0; node < kDoubleNodes; ++node) {
    auto chunk = std::make_shared<VxDataChunk<CoreDouble>>();
    chunk->data.reserve(kDoubleSamples);
    for (size_t i = 0; i < kDoubleSamples; ++i) {
      chunk->data.emplace_back(i, static_cast<double>(i) + 0.5);
    }
    auto data = std::make_shared<VxData<CoreDouble>>(true);
    data->pushBackChunk(chunk);
    tree["/dev1/values/" + std::to_string(node)] = data;
  }
  return tree;
}

// The same arrays as numpy arrays. For each line read from standard input, each array is written with np.save
// (into the folder given as the first argument) and the wall and processor seconds taken are printed; the
// files are removed untimed.
constexpr const char* kNumpyScript = R"(
import os, sys, time
import numpy as np
folder = sys.argv[1]
demod_nodes, demod_n, double_nodes, double_n = map(int, sys.argv[2:])
arrays = []
for node in range(demod_nodes):
    arrays.append(np.arange(demod_n, dtype=np.uint64))
    for offset in (0.5, 1.5, 2.5, 3.5):
        arrays.append(np.arange(demod_n, dtype=np.float64) + offset)
    arrays.append(np.arange(demod_n, dtype=np.uint32))
    for offset in (4.5, 5.5):
        arrays.append(np.arange(demod_n, dtype=np.float64) + offset)
for node in range(double_nodes):
    arrays.append(np.arange(double_n, dtype=np.uint64))
    arrays.append(np.arange(double_n, dtype=np.float64) + 0.5)
names = [os.path.join(folder, 'a%d.npy' % i) for i in range(len(arrays))]
for line in sys.stdin:
    start = time.perf_counter()
    cpu = time.process_time()
    for name, array in zip(names, arrays):
        np.save(name, array)
    print(time.perf_counter() - start, time.process_time() - cpu, flush=True)
    for name in names:
        os.remove(name)
)";

// The numpy baseline as a child process (no shell) that saves once per request.
class NumpySaver {
 public:
  explicit NumpySaver(const std::string& folder) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::vector<std::string> args{"/usr/bin/python3",
                                  "-c",
                                  kNumpyScript,
                                  folder,
                                  std::to_string(kDemodNodes),
                                  std::to_string(kDemodSamples),
                                  std::to_string(kDoubleNodes),
                                  std::to_string(kDoubleSamples)};
    std::vector<char*> argv;
    for (auto& arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    close(fromChild[1]);
    request_ = fdopen(toChild[1], "w");
    reply_ = fdopen(fromChild[0], "r");
  }
  ~NumpySaver() {
    if (request_ != nullptr) {
      fclose(request_);
    }
    if (reply_ != nullptr) {
      fclose(reply_);
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  NumpySaver(const NumpySaver&) = delete;
  NumpySaver& operator=(const NumpySaver&) = delete;

  // Wall and processor seconds of one np.save round; NaN when the child does not answer.
  std::pair<double, double> save() {
    double wall = std::numeric_limits<double>::quiet_NaN();
    double cpu = wall;
    if (pid_ > 0 && std::fputs("save\n", request_) >= 0 && std::fflush(request_) == 0 &&
        std::fscanf(reply_, "%lf %lf", &wall, &cpu) != 2) {
      wall = cpu = std::numeric_limits<double>::quiet_NaN();
    }
    return {wall, cpu};
  }

 private:
  pid_t pid_ = -1;
  FILE* request_ = nullptr;
  FILE* reply_ = nullptr;
};

// Processor seconds of this process, all threads.
double processSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

fs::path makeFolder() {
  std::string pattern = (fs::temp_directory_path() / "mat_bench_XXXXXX").string();
  return mkdtemp(pattern.data());
}

// A child process's environment: this process's, with `extra` ("NAME=value") added.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment(extra);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
  }
  return environment;
}

// Runs `args` (args[0] a path) with `environment` and waits for it; false when it could not start or failed.
bool runChild(std::vector<std::string> args, std::vector<std::string> environment) {
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) {
    envp.push_back(entry.data());
  }
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return false;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Wall and processor seconds a child wrote to `file` ("wall cpu"); NaN when it wrote none.
std::pair<double, double> readSeconds(const fs::path& file) {
  double wall = std::numeric_limits<double>::quiet_NaN();
  double cpu = wall;
  if (FILE* in = std::fopen(file.c_str(), "r")) {
    if (std::fscanf(in, "%lf %lf", &wall, &cpu) != 2) {
      wall = cpu = std::numeric_limits<double>::quiet_NaN();
    }
    std::fclose(in);
  }
  return {wall, cpu};
}

void writeSeconds(const fs::path& file, double wall, double cpu) {
  if (FILE* out = std::fopen(file.c_str(), "w")) {
    std::fprintf(out, "%.9f %.9f\n", wall, cpu);
    std::fclose(out);
  }
}

// The child side of the first-save benchmark: registered only in a process started for it, with the folder
// to save into in this variable; it writes its seconds to "seconds" there.
constexpr const char* kFirstSaveFolder = "OXMIRA_MAT_FIRST_SAVE_FOLDER";
constexpr const char* kFirstSaveChild = "MatFirstSaveChild";

void MatFirstSaveChild(benchmark::State& state) {
  const fs::path folder = std::getenv(kFirstSaveFolder);
  const CoreNodeTree tree = makeTree();
  for (auto _ : state) {
    MATInterfaceWrapper saver(folder.string(), "first", 0, 0);
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = processSeconds();
    saver.save(tree);
    const double cpu = processSeconds() - startCpu;
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    writeSeconds(folder / "seconds", elapsed.count(), cpu);
  }
}

[[maybe_unused]] const bool kFirstSaveChildRegistered = [] {
  if (std::getenv(kFirstSaveFolder) != nullptr) {
    benchmark::RegisterBenchmark(kFirstSaveChild, MatFirstSaveChild)->Iterations(1);
  }
  return true;
}();

// The same arrays as the tree's, in nested dictionaries (structures of the file), saved once by
// scipy.io.savemat after scipy was imported; the seconds go to "seconds" in the folder.
constexpr const char* kScipyScript = R"(
import os, sys, time
import numpy as np
import scipy.io
folder = sys.argv[1]
demod_nodes, demod_n, double_nodes, double_n = map(int, sys.argv[2:])
demods = []
for node in range(demod_nodes):
    sample = {"timestamp": np.arange(demod_n, dtype=np.uint64)}
    for name, offset in (("x", 0.5), ("y", 1.5), ("frequency", 2.5), ("phase", 3.5)):
        sample[name] = np.arange(demod_n, dtype=np.float64) + offset
    sample["bits"] = np.arange(demod_n, dtype=np.uint32)
    for name, offset in (("auxin0", 4.5), ("auxin1", 5.5)):
        sample[name] = np.arange(demod_n, dtype=np.float64) + offset
    demods.append({"sample": sample})
values = [{"timestamp": np.arange(double_n, dtype=np.uint64), "value": np.arange(double_n, dtype=np.float64) + 0.5}
          for node in range(double_nodes)]
data = {"dev1": {"demods": demods, "values": values}}
start = time.perf_counter()
cpu = time.process_time()
scipy.io.savemat(os.path.join(folder, "first.mat"), data)
with open(os.path.join(folder, "seconds"), "w") as out:
    out.write("%.9f %.9f\n" % (time.perf_counter() - start, time.process_time() - cpu))
)";

// Rounds of one fresh process per side; each side's median round.
void BM_FirstMatSaveVsScipySavemat(benchmark::State& state) {
  const char* scipy = std::getenv("OXMIRA_SCIPY_DIR");
  if (scipy == nullptr) {
    state.SkipWithError("OXMIRA_SCIPY_DIR names no folder holding scipy");
    return;
  }
  const fs::path folder = makeFolder();
  const std::vector<std::string> matChild = {"/proc/self/exe", std::string("--benchmark_filter=^") + kFirstSaveChild + "/"};
  const std::vector<std::string> scipyChild = {"/usr/bin/python3",
                                               "-c",
                                               kScipyScript,
                                               folder.string(),
                                               std::to_string(kDemodNodes),
                                               std::to_string(kDemodSamples),
                                               std::to_string(kDoubleNodes),
                                               std::to_string(kDoubleSamples)};
  std::vector<double> mat, matCpu, savemat, savematCpu;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(folder / "seconds");
    if (!runChild(scipyChild, childEnvironment({std::string("PYTHONPATH=") + scipy}))) {
      state.SkipWithError("scipy.io.savemat failed");
      break;
    }
    const auto [scipyWall, scipyCpu] = readSeconds(folder / "seconds");
    savemat.push_back(scipyWall);
    savematCpu.push_back(scipyCpu);
    fs::remove_all(folder / "first.mat");
    fs::remove(folder / "seconds");
    state.ResumeTiming();
    if (!runChild(matChild, childEnvironment({std::string(kFirstSaveFolder) + "=" + folder.string()}))) {
      state.SkipWithError("the MAT save's process failed");
      break;
    }
    state.PauseTiming();
    const auto [matWall, matCpuSeconds] = readSeconds(folder / "seconds");
    if (std::isnan(matWall) || std::isnan(savemat.back())) {
      state.SkipWithError("a side's process timed no save");
      break;
    }
    mat.push_back(matWall);
    matCpu.push_back(matCpuSeconds);
    fs::remove_all(folder / "first_000");
    state.ResumeTiming();
  }
  fs::remove_all(folder);
  if (mat.empty() || mat.size() != savemat.size()) {
    return;
  }
  state.counters["mat_first_s"] = testing::percentile50(mat);
  state.counters["scipy_first_s"] = testing::percentile50(savemat);
  state.counters["first_vs_scipy"] = state.counters["mat_first_s"] / state.counters["scipy_first_s"];
  state.counters["mat_first_cpu_s"] = testing::percentile50(matCpu);
  state.counters["scipy_first_cpu_s"] = testing::percentile50(savematCpu);
  state.counters["first_vs_scipy_cpu"] = state.counters["mat_first_cpu_s"] / state.counters["scipy_first_cpu_s"];
}
BENCHMARK(BM_FirstMatSaveVsScipySavemat)->Unit(benchmark::kMillisecond)->Iterations(7)->UseRealTime();

// Each iteration is one MAT save, preceded (untimed) by one np.save round of the same arrays, so that both
// see the same machine; each side reports its best round.
void BM_MatSaveVsNumpySave(benchmark::State& state) {
  const CoreNodeTree tree = makeTree();
  const fs::path folder = makeFolder();
  NumpySaver numpy(folder.string());
  MATInterfaceWrapper saver(folder.string(), "bench", 0, 0);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double best = kNone, bestCpu = kNone, numpyBest = kNone, numpyBestCpu = kNone;
  for (auto _ : state) {
    state.PauseTiming();
    const auto [numpyWall, numpyCpu] = numpy.save();
    numpyBest = std::min(numpyBest, numpyWall);
    numpyBestCpu = std::min(numpyBestCpu, numpyCpu);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = processSeconds();
    saver.save(tree);
    bestCpu = std::min(bestCpu, processSeconds() - startCpu);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
    state.PauseTiming();
    fs::remove_all(folder / "bench_000");
    state.ResumeTiming();
  }
  fs::remove_all(folder);
  state.counters["values"] = static_cast<double>(kValues);
  state.counters["mat_best_s"] = best;
  state.counters["np_save_best_s"] = numpyBest;
  state.counters["mat_values_per_s"] = static_cast<double>(kValues) / best;
  state.counters["np_save_values_per_s"] = static_cast<double>(kValues) / numpyBest;
  state.counters["vs_np_save"] = numpyBest / best;
  state.counters["mat_best_cpu_s"] = bestCpu;
  state.counters["np_save_best_cpu_s"] = numpyBestCpu;
  state.counters["vs_np_save_cpu"] = numpyBestCpu / bestCpu;
}
BENCHMARK(BM_MatSaveVsNumpySave)->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

// A stream buffer that takes every byte and keeps none; it accepts every position the writer seeks to.
class DiscardingBuffer : public std::streambuf {
 protected:
  std::streamsize xsputn(const char* /*data*/, std::streamsize count) override { return count; }
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  pos_type seekoff(off_type offset, std::ios_base::seekdir /*dir*/, std::ios_base::openmode /*which*/) override {
    return pos_type(offset);
  }
  pos_type seekpos(pos_type position, std::ios_base::openmode /*which*/) override { return position; }
};

// The same tree's bytes produced without a file: the share of a save that is the library's own work (element
// tree, values drawn from the samples), apart from what the file system takes to store them.
void BM_MatBytesWithoutFile(benchmark::State& state) {
  const CoreNodeTree tree = makeTree();
  DiscardingBuffer discard;
  std::ostream target(&discard);
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double best = kNone;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto root = MATInterfaceWrapper::buildRootElement(tree);
    mat::MatBlockWriter blocks(target);
    std::ostream out(&blocks);
    root->serializeRoot(out);
    blocks.finish();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, elapsed.count());
  }
  state.counters["best_s"] = best;
  state.counters["values_per_s"] = static_cast<double>(kValues) / best;
}
BENCHMARK(BM_MatBytesWithoutFile)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace oxmira
