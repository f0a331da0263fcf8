// A whole compilation up to the lowering of a 10,000-line program: parse, syntax tree and evaluation with
// var arithmetic, branches on vars, run-time and short unrolled loops, inlined calls and waveform arithmetic. The goal is at most 250 ms, a
// quarter of the 1 s a whole compilation of 10,000 lines may take; the median of the repetitions is the
// figure.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace {

// Ten-line blocks, each with a function of its own that the block calls and three loops.
std::string tenThousandEvaluatedLines() {
  std::string text;
  for (int block = 0; block < 1000; ++block) {
    const std::string n = std::to_string(block);
    text += "var f" + n + "(var x, const k) {\n";
    text += "  return (x << 2) + k * 3 - x;\n";
    text += "}\n";
    text += "const c" + n + " = 0x1F + " + n + " * 2.5e-3;\n";
    text += "var r" + n + " = f" + n + "(c" + n + ", 4);\n";
    text += "if (r" + n + " > 3) { r" + n + " = r" + n + " - 1; } else { r" + n + " += 2; }\n";
    text += "var s" + n + " = r" + n + " & 255 | (r" + n + " << 1) * 5; while (s" + n + " > 4) { s" + n + " = s" + n +
            " - 2; }\n";
    text += "for (cvar i = 0; i < 3; i = i + 1) { r" + n + " = r" + n + " + i; } repeat (2) { r" + n + " += 1; }\n";
    text += "wave w" + n + " = rect(64, 0.25) + 0.25 * rect(64, 0.5);\n";
    text += "wave v" + n + " = w" + n + " * 0.5 - w" + n + ";\n";
  }
  return text;
}

void BM_Compile10kLines(benchmark::State& state) {
  const std::string program = tenThousandEvaluatedLines();
  oxmira::AWGCompilerConfig config;
  config.deviceType = oxmira::AwgDeviceType::kvtys;
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  for (auto _ : state) {
    oxmira::Compiler compiler(config, constants, std::make_shared<oxmira::WavetableFront>(constants));
    compiler.compile(program);
    benchmark::DoNotOptimize(compiler.getLoweringResult().get());
  }
  state.counters["lines"] = 10000;
}
BENCHMARK(BM_Compile10kLines)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
