// The one-call compile of Tarv text into program file bytes (compileTarv), for an AWG core of kind 256
// (model DXREN), on programs that fit the core's 32,768 instruction words: 1,000 and 10,000 lines of
// ten-line blocks (about 2 instruction words a line), and 100,000 short lines (about 0.3 words a line).
//
// BM_CompileTarv/<lines>: the whole call in wall time; the median of the repetitions is the figure. Goal at
// 10,000 lines: under 1 s (the project's goal for a whole compilation).
// BM_CompileTarvBesideGcc/<lines>: the call beside what parsing the same lines as C takes: `gcc
// -fsyntax-only` of a C program whose lines are the program's own with the declarations written in C
// (`var` as int, `wave` and `cvar` as double, the functions declared), both in wall time, alternated in
// rounds so that both meet the same load; "ratio" is the median of the call's rounds over gcc's. Goal: at
// most 0.5 at 10,000 and at 100,000 lines. Skipped without a gcc on the path.
// BM_CompileTarvGrowth: both sizes compiled in alternated rounds; the process CPU time per 1,000 lines at
// 10,000 lines over that at 1,000 ("per_kline_ratio", medians of the rounds). Goal: at most 1.2 (linear
// growth). The stages below are measured in process CPU time too.
// BM_CompileTarvStages/<lines>: the call taken apart, each stage's share of the whole call beside the
// budgets the stages' own benchmarks hold them to (of the 1 s at 10,000 lines): parse and syntax tree
// 0.05; lowering and everything before it 0.25 (here the first optimizer pass is inside it); cache planner
// 0.15; optimizer passes, assembler and program file 0.2 together.
// Python's compile_tarv beside this call on the same programs, and a process's first compile beside its
// later ones: bench/python/bench_compile_tarv.py (goals: at most 1.05 and 1.2 times).
//
// The 10,000-line program: ten-line blocks of what a sequencer program holds besides its waveform data:
// constants and compile-time loops, branches decided at compile time, run-time vars and their arithmetic,
// user registers, waits and plays of a few shared waveforms. 10,000 lines of setUserReg alone would take 7
// words a line, more than the core holds. The 100,000-line one: ten-line blocks of cvar arithmetic, a
// branch decided at compile time, one var addition and one wait, in lines of 4 to 9 characters.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/common/compile_tarv.h"
#include "support/bench_measures.h"
#include "support/tarv_bench_programs.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace {

// Process CPU time: the compilation runs on the compile thread while the caller waits, and on a loaded
// machine the wall time follows the load more than the work.
struct CpuClock {
  using duration = std::chrono::duration<double>;
  using time_point = std::chrono::time_point<CpuClock, duration>;
  static time_point now() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return time_point(duration(static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9));
  }
};

constexpr const char* kDevice = "DXREN";
// No waveform files: the program's waveforms are generated in its text.
constexpr const char* kKwargs = R"({"waveforms":""})";
// The Tarv program of `lines` lines: the ten-line blocks of kind256Program below 100,000 lines, the short
// lines from there.
const std::string& program(int lines) {
  using oxmira::testing::kind256Program;
  using oxmira::testing::shortLinesProgram;
  static const std::string thousand = kind256Program(1000);
  static const std::string tenThousand = kind256Program(10000);
  static const std::string hundredThousand = shortLinesProgram(100000);
  return lines == 1000 ? thousand : lines == 10000 ? tenThousand : hundredThousand;
}

// The same lines as a C program: each declaration's Tarv type written as a C type, the functions the
// program calls declared in front, the statements in main.
std::string cOfTarv(const std::string& tarv) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"wave ", "double "}, {"var ", "int "}, {"cvar ", "double "}, {"const ", "const double "}};
  std::string c =
      "double gauss(int, int, int); void wait(int); void playWave(double); void setUserReg(int, int); "
      "int getUserReg(int);\nint main(void) {\n";
  std::istringstream lines(tarv);
  for (std::string line; std::getline(lines, line);) {
    for (const auto& [tarvType, cType] : kTypes) {
      if (line.rfind(tarvType, 0) == 0) {
        line = cType + line.substr(std::char_traits<char>::length(tarvType));
        break;
      }
    }
    if (const std::size_t loop = line.find("for (cvar "); loop != std::string::npos)
      line.replace(loop + 5, 4, "int");
    c += line + "\n";
  }
  return c + "return 0;\n}\n";
}

double secondsSince(CpuClock::time_point start) {
  return std::chrono::duration<double>(CpuClock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One call; its seconds.
double timedCall(const std::string& text) {
  const CpuClock::time_point start = CpuClock::now();
  const auto result = oxmira::compileTarv(text, kDevice, "", 0, kKwargs);
  benchmark::DoNotOptimize(result.first.data());
  return secondsSince(start);
}

// The configuration the call makes.
oxmira::AWGCompilerConfig callConfig() {
  return oxmira::makeTarvCompileSetup(kDevice, "", 0, kKwargs, "").config;
}

void BM_CompileTarv(benchmark::State& state) {
  const std::string& text = program(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto result = oxmira::compileTarv(text, kDevice, "", 0, kKwargs);
    bytes = result.first.size();
    benchmark::DoNotOptimize(result.first.data());
  }
  const oxmira::AWGCompilerConfig config = callConfig();
  oxmira::AWGCompilerImpl compiler(config);
  compiler.compileString(text);
  state.counters["lines"] = static_cast<double>(state.range(0));
  state.counters["words"] = static_cast<double>(compiler.getOpcode().size());
  state.counters["image_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompileTarv)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()  // the compilation runs on the compile thread
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Runs `gcc -fsyntax-only` on the C file `path`; false when gcc cannot be started or fails.
bool gccParses(const std::string& path) {
  const char* argv[] = {"gcc", "-fsyntax-only", "-x", "c", path.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "gcc", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return false;
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_CompileTarvBesideGcc(benchmark::State& state) {
  constexpr int kRounds = 7;
  const std::string& text = program(static_cast<int>(state.range(0)));
  const oxmira::testing::TempDir folder;
  const std::string cFile = folder.file("program.c");
  std::ofstream(cFile) << cOfTarv(text);
  const auto call = [&text] {
    const auto result = oxmira::compileTarv(text, kDevice, "", 0, kKwargs);
    benchmark::DoNotOptimize(result.first.data());
  };
  for (auto _ : state) {
    call();  // warms the allocator and the tables
    bool gccRan = true;
    const auto medians =
        oxmira::testing::alternatedRounds(kRounds, call, [&] { gccRan = gccParses(cFile) && gccRan; });
    if (!gccRan) {
      state.SkipWithError("gcc -fsyntax-only could not run");
      return;
    }
    state.counters["ms_tarv"] = medians.callSeconds * 1e3;
    state.counters["ms_gcc"] = medians.baselineSeconds * 1e3;
    state.counters["ratio"] = medians.callSeconds / medians.baselineSeconds;
  }
  state.counters["lines"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_CompileTarvBesideGcc)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CompileTarvGrowth(benchmark::State& state) {
  constexpr int kRounds = 7;
  for (auto _ : state) {
    std::vector<double> small;
    std::vector<double> large;
    timedCall(program(1000));  // warms the allocator and the tables
    for (int round = 0; round < kRounds; ++round) {
      // Alternated, so that both sizes meet the same load.
      small.push_back(timedCall(program(1000)));
      large.push_back(timedCall(program(10000)));
    }
    const double smallPerKLine = median(small) / 1.0;
    const double largePerKLine = median(large) / 10.0;
    state.counters["ms_per_kline_1k"] = smallPerKLine * 1e3;
    state.counters["ms_per_kline_10k"] = largePerKLine * 1e3;
    state.counters["per_kline_ratio"] = largePerKLine / smallPerKLine;
  }
}
BENCHMARK(BM_CompileTarvGrowth)->Iterations(1)->Unit(benchmark::kSecond);

// The stages of one call, each the median of its rounds: parse; syntax tree; lowering with the
// first optimizer pass (up to the planner's creation); planner (to the filled list); second optimizer pass
// and the final list; listing, assembly and limits; program file; the rest of the call (keywords, setup,
// padding, summary).
void BM_CompileTarvStages(benchmark::State& state) {
  constexpr int kRounds = 5;
  const std::string& text = program(static_cast<int>(state.range(0)));
  const oxmira::AWGCompilerConfig config = callConfig();
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  for (auto _ : state) {
    std::vector<double> whole, parse, syntaxTree, lowering, planner, secondPass, assembly, programFile, rest;
    for (int round = 0; round < kRounds; ++round) {
      whole.push_back(timedCall(text));

      // Each stage's objects are gone before the next is measured, so that no stage works beside another's
      // memory.
      double parsed = 0, converted = 0, compiled = 0, implCompiled = 0, written = 0;
      CpuClock::time_point pipelineStart, created, filled, end;
      {
        oxmira::Compiler front(config, constants, nullptr);
        CpuClock::time_point start = CpuClock::now();
        std::shared_ptr<oxmira::Expression> tree = front.parse(text);
        parsed = secondsSince(start);
        start = CpuClock::now();
        oxmira::runOnCompileThread([&] { benchmark::DoNotOptimize(oxmira::toTarvAst(tree).get()); });
        converted = secondsSince(start);
      }
      {
        oxmira::Compiler pipeline(config, constants, std::make_shared<oxmira::WavetableFront>(constants));
        pipeline.setPlannerObserver([&](const oxmira::Prefetch&, oxmira::Compiler::PlannerStage stage) {
          if (stage == oxmira::Compiler::PlannerStage::created) created = CpuClock::now();
          if (stage == oxmira::Compiler::PlannerStage::placeholdersFilled) filled = CpuClock::now();
        });
        pipelineStart = CpuClock::now();
        pipeline.compile(text);
        end = CpuClock::now();
        compiled = std::chrono::duration<double>(end - pipelineStart).count();
      }
      {
        oxmira::AWGCompilerImpl impl(config);
        CpuClock::time_point start = CpuClock::now();
        impl.compileString(text);
        implCompiled = secondsSince(start);
        std::ostringstream image;
        start = CpuClock::now();
        impl.writeToStream(image, "output");
        written = secondsSince(start);
      }

      parse.push_back(parsed);
      syntaxTree.push_back(converted);
      // The pipeline parses and converts again before it lowers.
      lowering.push_back(
          std::max(0.0, std::chrono::duration<double>(created - pipelineStart).count() - parsed - converted));
      planner.push_back(std::chrono::duration<double>(filled - created).count());
      secondPass.push_back(std::chrono::duration<double>(end - filled).count());
      assembly.push_back(std::max(0.0, implCompiled - compiled));
      programFile.push_back(written);
      rest.push_back(std::max(0.0, whole.back() - implCompiled - written));
    }
    const double total = median(whole);
    state.counters["ms_whole"] = total * 1e3;
    state.counters["share_parse"] = median(parse) / total;
    state.counters["share_syntax_tree"] = median(syntaxTree) / total;
    state.counters["share_lowering"] = median(lowering) / total;
    state.counters["share_planner"] = median(planner) / total;
    state.counters["share_second_pass"] = median(secondPass) / total;
    state.counters["share_assembly"] = median(assembly) / total;
    state.counters["share_program_file"] = median(programFile) / total;
    state.counters["share_rest"] = median(rest) / total;
  }
}
BENCHMARK(BM_CompileTarvStages)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
