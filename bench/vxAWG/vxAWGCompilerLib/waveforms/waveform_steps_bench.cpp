// Waveforms built by many steps, compiled again and again in one process, as a user's session compiles its
// program after each change: the compilation that gives back the samples nobody refers to any more beside
// the one that keeps every waveform to its end (the sample bound lifted, so that nothing is given back: the
// compilation as it was before the give-back).
//
// BM_WaveformStepsRecompiled/<kind>: "joins", a train of 1,000 pulses of 64 samples joined one by one (each
// step a little larger than the one before); "sums", 50 sums of a wave memory's sine each; "scalings", a
// wave memory's sine scaled 100 times (each step of the same size); on a KVTEN. Each form runs in a child
// process of its own: a first compilation, then kLater more, each timed in process CPU seconds (the
// compilation runs on the compile thread) with its minor page faults. The forms alternate over kRounds
// rounds; every figure is the median of the rounds: "later_ms" and "later_faults" the median of a child's
// later compilations, "first_ms" its first, "MiB" the child's peak memory growth; "later_ratio" and
// "first_ratio" the giving-back form's times over the keeping form's. Goal: later_ratio at most 1.1 (the
// memory given back serves the steps made next instead of coming back from the system as fresh pages), the
// first compilation and the memory well below the keeping form's.
//
// BM_MemoryAfterCompiles/<threads>: what a process holds once its compilations are over. On 1 and on 4
// threads at once, each thread compiles kSessionRounds rounds of the three kinds with sizes that change from
// round to round (the joins; 30 sums of 0.2 to 0.5 Mi samples; 60 scalings of as many), in a child process
// per form; then the child's resident memory ("rss_MiB"), the general allocator's free bytes it holds
// ("free_MiB") and those in use ("used_MiB", mallinfo2), its peak ("peak_MiB") and its resident memory once
// malloc_trim gave back what it could ("trimmed_MiB"), each the median of kRounds children per form. Goal:
// the giving-back form's rss and free at most 1.2 times those of the tree before the sample store (whose
// buffers, kept among the general allocator's memory, held the memory around them: 2 to 3 times as much),
// the keeping form's beside them as the reference.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "errors/exception.h"
#include "support/bench_measures.h"
#include "support/child_measure.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/compiler_message_collection.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"

namespace {

constexpr int kLater = 9;
constexpr int kRounds = 5;
constexpr int kWaveMemory = 196608;
constexpr int kSessionRounds = 24;

const char* const kKinds[] = {"joins", "sums", "scalings"};

// The kind's program with waveforms of `samples` built by `steps` steps (the joins: always 1,000 pulses).
std::string stepsProgram(const std::string& kind, int samples, int steps) {
  if (kind == "joins") {
    return "cvar i;\nwave w = gauss(64, 32, 8);\n"
           "for (i = 1; i < 1000; i++) w = join(w, gauss(64, 32, 8));\nplayWave(w);\n";
  }
  std::ostringstream text;
  if (kind == "sums") {
    text << "cvar i;\nwave w = zeros(" << samples << ");\nfor (i = 0; i < " << steps
         << "; i++) w = add(w, sine(" << samples << ", 0.004, 0, i + 1));\nplayWave(w);\n";
  } else {
    text << "cvar i;\nwave w = sine(" << samples << ", 1.0, 0, 10);\nfor (i = 0; i < " << steps
         << "; i++) w = w * 0.999;\nplayWave(w);\n";
  }
  return text.str();
}

std::string stepsProgram(const std::string& kind) {
  return stepsProgram(kind, kWaveMemory, kind == "sums" ? 50 : 100);
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One compilation into a program file as a user's compile call makes it; false when it gave messages (any
// but `allowed`, a warning that the waveforms do not fit into the cache or the wave memory, say).
bool compileOnce(const std::string& program, bool givingBack, const std::string& allowed = {}) {
  oxmira::AWGCompilerConfig config;
  config.deviceType = oxmira::AwgDeviceType::kvten;
  // A bound no program reaches: nothing is due to be given back.
  if (!givingBack) config.maxWaveformSamples = uint64_t{1} << 40;
  bool clean = false;
  oxmira::runOnCompileThread([&] {
    oxmira::AWGCompilerImpl compiler(config);
    try {
      compiler.compileString(program);
      std::ostringstream image;
      compiler.writeToStream(image, "bench");
      clean = std::all_of(compiler.getMessages().begin(), compiler.getMessages().end(),
                          [&](const oxmira::CompilerMessage& message) {
                            return !allowed.empty() && message.text.find(allowed) != std::string::npos;
                          });
    } catch (const oxmira::VXAWGCompilerException&) {
    }
  });
  return clean;
}

struct Series {
  double firstSeconds = 0;
  double firstFaults = 0;
  double laterSeconds = 0;
  double laterFaults = 0;
  double memoryBytes = 0;
};

// A child's compilations of `program`: "<first s> <first faults> <later s> <later faults>", the later ones as
// medians; "failed" when one gave messages.
std::string compileSeries(const std::string& program, bool givingBack) {
  std::vector<double> seconds;
  std::vector<double> faults;
  for (int run = 0; run <= kLater; ++run) {
    const long faultsBefore = oxmira::testing::minorFaults();
    const double start = processCpuSeconds();
    if (!compileOnce(program, givingBack)) return "failed";
    seconds.push_back(processCpuSeconds() - start);
    faults.push_back(static_cast<double>(oxmira::testing::minorFaults() - faultsBefore));
  }
  std::vector<double> laterSeconds(seconds.begin() + 1, seconds.end());
  std::vector<double> laterFaults(faults.begin() + 1, faults.end());
  std::ostringstream answer;
  answer << seconds.front() << ' ' << faults.front() << ' ' << oxmira::testing::percentile50(laterSeconds)
         << ' ' << oxmira::testing::percentile50(laterFaults);
  return answer.str();
}

void BM_WaveformStepsRecompiled(benchmark::State& state) {
  const std::string kind = kKinds[state.range(0)];
  state.SetLabel(kind);
  const std::string program = stepsProgram(kind);
  for (auto _ : state) {
    // Per form (0: giving back, 1: keeping), each figure of every round.
    std::vector<double> figures[2][5];
    for (int round = 0; round < kRounds; ++round) {
      for (const int form : round % 2 == 0 ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
        const auto run = oxmira::testing::measureInChild([&] { return compileSeries(program, form == 0); },
                                                         std::chrono::minutes(5));
        Series series;
        std::istringstream answer(run.answer);
        if (!run.finished || !(answer >> series.firstSeconds >> series.firstFaults >> series.laterSeconds >>
                               series.laterFaults)) {
          state.SkipWithError(run.finished ? "a compilation gave messages"
                                           : "the compilations did not finish");
          return;
        }
        const double values[] = {series.firstSeconds, series.firstFaults, series.laterSeconds,
                                 series.laterFaults, static_cast<double>(run.memoryGrowthBytes)};
        for (int figure = 0; figure < 5; ++figure) figures[form][figure].push_back(values[figure]);
      }
    }
    double medians[2][5];
    for (int form = 0; form < 2; ++form) {
      for (int figure = 0; figure < 5; ++figure) {
        medians[form][figure] = oxmira::testing::percentile50(figures[form][figure]);
      }
    }
    const char* const names[] = {"given_back", "kept"};
    for (int form = 0; form < 2; ++form) {
      const std::string name = names[form];
      state.counters["first_ms_" + name] = medians[form][0] * 1e3;
      state.counters["first_faults_" + name] = medians[form][1];
      state.counters["later_ms_" + name] = medians[form][2] * 1e3;
      state.counters["later_faults_" + name] = medians[form][3];
      state.counters["MiB_" + name] = medians[form][4] / (1 << 20);
    }
    state.counters["first_ratio"] = medians[0][0] / medians[1][0];
    state.counters["later_ratio"] = medians[0][2] / medians[1][2];
  }
}
BENCHMARK(BM_WaveformStepsRecompiled)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kSecond);

// Bytes of resident memory of this process.
double residentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double peakBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

// A session of `threads` threads, each compiling kSessionRounds rounds of the three kinds, then what the
// process holds: "<rss> <free> <used> <peak> <trimmed>" in bytes; "failed" when a compilation failed.
std::string compileSession(int threads, bool givingBack) {
  std::vector<std::thread> workers;
  std::vector<char> failed(static_cast<std::size_t>(threads), 0);
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int round = 0; round < kSessionRounds && failed[static_cast<std::size_t>(t)] == 0; ++round) {
        // 0.2 to 0.5 Mi samples (whole multiples of 16), another size each round and thread.
        const int samples = 200000 + (round * 7 + t * 3) % 13 * 24576;
        for (const auto& [kind, steps] :
             {std::pair<std::string, int>{"joins", 0}, {"sums", 30}, {"scalings", 60}}) {
          if (!compileOnce(stepsProgram(kind, samples, steps), givingBack,
                           "waveforms are not fitting into")) {
            failed[static_cast<std::size_t>(t)] = 1;
          }
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (std::find(failed.begin(), failed.end(), 1) != failed.end()) return "failed";
  const struct mallinfo2 held = ::mallinfo2();
  std::ostringstream answer;
  answer << residentBytes() << ' ' << held.fordblks << ' ' << held.uordblks << ' ' << peakBytes();
  ::malloc_trim(0);
  answer << ' ' << residentBytes();
  return answer.str();
}

void BM_MemoryAfterCompiles(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kFigures = 5;
  for (auto _ : state) {
    // Per form (0: giving back, 1: keeping), each figure of every round.
    std::vector<double> figures[2][kFigures];
    for (int round = 0; round < kRounds; ++round) {
      for (const int form : round % 2 == 0 ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
        const auto run = oxmira::testing::measureInChild([&] { return compileSession(threads, form == 0); },
                                                         std::chrono::minutes(5));
        std::istringstream answer(run.answer);
        double values[kFigures];
        for (double& value : values) answer >> value;
        if (!run.finished || !answer) {
          state.SkipWithError(run.finished ? "a compilation failed" : "the compilations did not finish");
          return;
        }
        for (int figure = 0; figure < kFigures; ++figure) figures[form][figure].push_back(values[figure]);
      }
    }
    const char* const forms[] = {"given_back", "kept"};
    const char* const names[] = {"rss_MiB_", "free_MiB_", "used_MiB_", "peak_MiB_", "trimmed_MiB_"};
    for (int form = 0; form < 2; ++form) {
      for (int figure = 0; figure < kFigures; ++figure) {
        state.counters[std::string(names[figure]) + forms[form]] =
            oxmira::testing::percentile50(figures[form][figure]) / (1 << 20);
      }
    }
  }
}
BENCHMARK(BM_MemoryAfterCompiles)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
