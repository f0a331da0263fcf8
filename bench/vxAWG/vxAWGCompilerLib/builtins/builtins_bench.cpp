// A whole compilation up to the lowering of a 10,000-line program that calls the built-ins in every
// line: plays of generated waveforms, waits, trigger waits, user registers and node writes. The goal is
// at most 300 ms for the front end, leaving 0.7 s of the 1 s a compilation of 10,000 lines may take to
// the back end; the median of the repetitions is the figure. A parse-only run of the same text gives the
// parse's share.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace {

// Ten-line blocks for the kind WKFEB, each with built-in calls of several families.
std::string tenThousandBuiltinLines() {
  std::string text;
  for (int block = 0; block < 1000; ++block) {
    const std::string n = std::to_string(block);
    text += "wave w" + n + " = rect(64, 0.25);\n";
    text += "wave g" + n + " = rect(128, 0.5);\n";
    text += "playWave(1, w" + n + ", 2, g" + n + ");\n";
    text += "wait(" + std::to_string(10 + block % 7) + "); waitWave();\n";
    text += "waitDigTrigger(1); playZero(64);\n";
    text += "var u" + n + " = getUserReg(" + std::to_string(block % 16) + ");\n";
    text += "setUserReg(" + std::to_string(block % 16) + ", u" + n + ");\n";
    text += "setTrigger(1); setTrigger(0);\n";
    text += "executeTableEntry(" + std::to_string(block % 1024) + ");\n";
    text += "setPRNGRange(0, " + std::to_string(100 + block) + "); var p" + n + " = getPRNGValue();\n";
  }
  return text;
}

oxmira::AWGCompilerConfig wkfebConfig() {
  oxmira::AWGCompilerConfig config;
  config.deviceType = oxmira::AwgDeviceType::wkfeb;
  config.waveformCache = true;
  return config;
}

void BM_CompileBuiltins10kLines(benchmark::State& state) {
  const std::string program = tenThousandBuiltinLines();
  const oxmira::AWGCompilerConfig config = wkfebConfig();
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  for (auto _ : state) {
    oxmira::Compiler compiler(config, constants, std::make_shared<oxmira::WavetableFront>(constants));
    try {
      compiler.compile(program);
    } catch (const oxmira::CompilerException& failure) {
      state.SkipWithError(failure.what());
      break;
    }
    benchmark::DoNotOptimize(compiler.getLoweringResult().get());
  }
  state.counters["lines"] = 10000;
}
BENCHMARK(BM_CompileBuiltins10kLines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ParseBuiltins10kLines(benchmark::State& state) {
  const std::string program = tenThousandBuiltinLines();
  const oxmira::AWGCompilerConfig config = wkfebConfig();
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  oxmira::Compiler compiler(config, constants, nullptr);
  for (auto _ : state) {
    auto tree = compiler.parse(program);
    benchmark::DoNotOptimize(tree.get());
  }
  state.counters["lines"] = 10000;
}
BENCHMARK(BM_ParseBuiltins10kLines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
