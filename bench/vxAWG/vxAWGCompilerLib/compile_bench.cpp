// Whole compilations up to the lowering.
//
// BM_Compile10kLines: a 10,000-line program with var arithmetic, branches on vars, run-time and short
// unrolled loops, inlined calls and waveform arithmetic. The goal is at most 250 ms, a quarter of the 1 s
// a whole compilation of 10,000 lines may take; the median of the repetitions is the figure.
//
// BM_CompileGrowth/<kind>: the same kind of program at 10,000 and 100,000 lines (a switch: 5,000 and 50,000
// cases), each compiled in a child process of its own: CPU and peak memory per 1,000 lines at each size, and
// their ratios (larger ÷ smaller), whose goal is at most 1.2 (a compilation grows linearly with its text).
// Beside them the stages' shares of the larger compilation: parse, syntax tree, lowering (the rest).
//
// BM_CompileWorstCase/<n>: the programs that make a compilation work hard (costlyPrograms: long loops,
// calls and loops that multiply, long switches, the longest text, code nested deeply, waveforms built by
// hundreds or thousands of steps), each compiled in a child process through every stage into a program file:
// its CPU seconds and peak memory growth, whose goals are about 2 s and at most 256 MiB, and the
// compilation's first message.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "support/child_measure.h"
#include "tarv_program_generator.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/tarv_cost_programs.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace {

using oxmira::testing::measureInChild;

oxmira::AWGCompilerConfig kvtysConfig() {
  oxmira::AWGCompilerConfig config;
  config.deviceType = oxmira::AwgDeviceType::kvtys;
  return config;
}

// Compiles `program` through the cache planner and the optimizer, with the bounds on the text and on the
// planned list lifted: "no messages", or the first message.
std::string compileBeyondBounds(const std::string& program) {
  oxmira::AWGCompilerConfig config = kvtysConfig();
  config.maxProgramTextBytes = program.size();
  config.maxPlannedInstructions = SIZE_MAX;
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  oxmira::Compiler compiler(config, constants, std::make_shared<oxmira::WavetableFront>(constants));
  // As the compile driver runs it: the lowered list is planned, not copied.
  compiler.setKeepLoweredList(false);
  try {
    compiler.compile(program);
  } catch (const oxmira::CompilerException&) {
  }
  const auto messages = compiler.getCompileMessages();
  return messages.empty() ? std::string("no messages") : messages.front().text;
}

// Compiles `program` into a program file as a user's compile call does: "no messages", or the first message.
std::string compileToProgramFile(const std::string& program) {
  const oxmira::AWGCompilerConfig config = kvtysConfig();
  oxmira::AWGCompilerImpl compiler(config);
  try {
    compiler.compileString(program);
    std::ostringstream image;
    compiler.writeToStream(image, "bench");
  } catch (const oxmira::VXAWGCompilerException&) {
  }
  const auto& messages = compiler.getMessages();
  return messages.empty() ? std::string("no messages") : messages.front().text;
}

void BM_Compile10kLines(benchmark::State& state) {
  const std::string program = oxmira::bench::evaluatedTarvLines(1000);
  const oxmira::AWGCompilerConfig config = kvtysConfig();
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  for (auto _ : state) {
    oxmira::Compiler compiler(config, constants, std::make_shared<oxmira::WavetableFront>(constants));
    compiler.compile(program);
    benchmark::DoNotOptimize(compiler.getLoweringResult().get());
  }
  state.counters["lines"] = 10000;
}
BENCHMARK(BM_Compile10kLines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Parses `program` on the compile thread, and converts the parse tree into the syntax tree when
// `convert`: the front stages alone, for their shares of a compilation.
std::string frontStagesOnly(const std::string& program, bool convert) {
  oxmira::AWGCompilerConfig config = kvtysConfig();
  config.maxProgramTextBytes = std::max(program.size(), oxmira::kMaxProgramTextBytes);
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  oxmira::Compiler compiler(config, constants, nullptr);
  std::size_t nodes = 0;
  oxmira::runOnCompileThread([&] {
    const auto tree = compiler.parse(program);
    if (convert) nodes = oxmira::toTarvAst(tree) ? 1 : 0;
  });
  return std::to_string(nodes);
}

struct Growth {
  const char* name;
  std::function<std::string(int)> program;
  // The smaller size; the larger is ten times it.
  int size;
};

const std::vector<Growth>& growthKinds() {
  static const std::vector<Growth> kinds = {
      {"straight-line", [](int lines) { return oxmira::testing::straightLineProgram(lines); }, 10000},
      // A run-time switch of 100,000 cases passes the bound on the instruction list (kMaxProgramInstructions):
      // 5,000 and 50,000 cases stay within it.
      {"switch", [](int cases) { return oxmira::testing::switchProgram(cases); }, 5000},
  };
  return kinds;
}

// Best of three runs of `work` on `program`, each in a child process: the least CPU seconds and the least
// peak memory growth (each run pays the same process start, so that a fixed cost does not skew a ratio).
oxmira::testing::ChildMeasure bestOfThree(const std::string& program,
                                          const std::function<std::string(const std::string&)>& work) {
  oxmira::testing::ChildMeasure best;
  for (int round = 0; round < 3; ++round) {
    const auto measure = measureInChild([&] { return work(program); }, std::chrono::minutes(5));
    if (!measure.finished) return measure;
    const uint64_t memory = round == 0 ? measure.memoryGrowthBytes
                                       : std::min(best.memoryGrowthBytes, measure.memoryGrowthBytes);
    if (round == 0 || measure.cpuSeconds < best.cpuSeconds) best = measure;
    best.memoryGrowthBytes = memory;
  }
  return best;
}

void BM_CompileGrowth(benchmark::State& state) {
  const Growth& kind = growthKinds()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(kind.name);
  const std::string small = kind.program(kind.size);
  const std::string large = kind.program(10 * kind.size);
  // The stages' growth is measured, not the bounds: the 100,000-line text passes the text's and the planned
  // list's.
  for (auto _ : state) {
    const auto smallRun = bestOfThree(small, compileBeyondBounds);
    const auto largeRun = bestOfThree(large, compileBeyondBounds);
    // Both must compile: a refusal would make the ratios meaningless.
    for (const auto* run : {&smallRun, &largeRun}) {
      if (!run->finished || run->answer != "no messages") {
        state.SkipWithError(run->finished ? run->answer.c_str() : "a compilation did not finish");
        return;
      }
    }
    const double smallKLines = kind.size / 1000.0;
    const double largeKLines = 10 * smallKLines;
    const double smallCpu = smallRun.cpuSeconds / smallKLines;
    const double largeCpu = largeRun.cpuSeconds / largeKLines;
    const double smallMemory = static_cast<double>(smallRun.memoryGrowthBytes) / smallKLines;
    const double largeMemory = static_cast<double>(largeRun.memoryGrowthBytes) / largeKLines;
    state.counters["ms_per_kline_small"] = smallCpu * 1e3;
    state.counters["ms_per_kline_large"] = largeCpu * 1e3;
    state.counters["cpu_ratio"] = largeCpu / smallCpu;
    state.counters["KiB_per_kline_small"] = smallMemory / 1024.0;
    state.counters["KiB_per_kline_large"] = largeMemory / 1024.0;
    state.counters["memory_ratio"] = largeMemory / smallMemory;
    const double parse = bestOfThree(large, [](const std::string& text) { return frontStagesOnly(text, false); })
                             .cpuSeconds;
    const double front = bestOfThree(large, [](const std::string& text) { return frontStagesOnly(text, true); })
                             .cpuSeconds;
    state.counters["share_parse"] = parse / largeRun.cpuSeconds;
    state.counters["share_syntax_tree"] = std::max(0.0, front - parse) / largeRun.cpuSeconds;
    state.counters["share_lowering"] = std::max(0.0, largeRun.cpuSeconds - front) / largeRun.cpuSeconds;
  }
}
BENCHMARK(BM_CompileGrowth)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kSecond);

void BM_CompileWorstCase(benchmark::State& state) {
  const auto programs = oxmira::testing::costlyPrograms();
  const oxmira::testing::CostlyProgram& worst = programs[static_cast<std::size_t>(state.range(0))];
  const std::string program = worst.text();
  for (auto _ : state) {
    const auto run = bestOfThree(program, compileToProgramFile);
    if (!run.finished) {
      state.SkipWithError("the compilation did not finish");
      return;
    }
    state.SetLabel(worst.name + ": " + run.answer.substr(0, 40));
    state.counters["cpu_s"] = run.cpuSeconds;
    state.counters["MiB"] = static_cast<double>(run.memoryGrowthBytes) / (1 << 20);
    state.counters["text_KiB"] = static_cast<double>(program.size()) / 1024.0;
  }
}
BENCHMARK(BM_CompileWorstCase)
    ->DenseRange(0, static_cast<int64_t>(oxmira::testing::costlyPrograms().size()) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
