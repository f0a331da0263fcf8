// A whole compilation up to the lowering of a 10,000-line program: parse, syntax tree and evaluation with
// var arithmetic, branches on vars, run-time and short unrolled loops, inlined calls and waveform arithmetic. The goal is at most 250 ms, a
// quarter of the 1 s a whole compilation of 10,000 lines may take; the median of the repetitions is the
// figure.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tarv_program_generator.h"
#include "vxAWG/vxAWGCompilerLib/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace {

void BM_Compile10kLines(benchmark::State& state) {
  const std::string program = oxmira::bench::evaluatedTarvLines(1000);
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
