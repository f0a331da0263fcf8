// The front end's share of a compilation: parse a 10,000-line program, convert it into the syntax tree and
// release both. The goal is at most 50 ms, a twentieth of the 1 s a whole compilation of 10,000 lines may
// take; the median of the repetitions is the figure. BM_FrontEnd does the same for the programs of the
// compile benchmark (bench/api/common/compile_tarv_bench.cpp), as a compilation does it: the parse tree is
// handed to the conversion, which frees it as it goes. BM_FrontEndSyntaxTree parses the same programs
// straight into the syntax tree.

#include <benchmark/benchmark.h>

#include <string>

#include "support/tarv_bench_programs.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGCompilerLib/syntax/expression.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_ast_nodes.h"
#include "vxAWG/vxAWGCompilerLib/syntax/tarv_parser.h"

namespace {

// Ten-line blocks of what programs are made of: declarations, arithmetic, calls, loops, branches and
// comments; each block defines a function of its own.
std::string tenThousandLines() {
  std::string text;
  for (int block = 0; block < 1000; ++block) {
    const std::string n = std::to_string(block);
    text += "// block " + n + ": a function and its use\n";
    text += "var f" + n + "(var x, const k) {\n";
    text += "  return (x << 2) + k * 3 - x / 2;\n";
    text += "}\n";
    text += "const c" + n + " = 0x1F + " + n + " * 2.5e-3;\n";
    text += "wave w" + n + " = gauss(1024, 0.5, 512, 128);\n";
    text += "for (cvar i = 0; i < 4; i++) { setTrigger(AWG_TRIGGER1); playWave(w" + n + "); }\n";
    text += "if (c" + n + " > 3 && !(c" + n + " % 2)) { wait(10); } else repeat (2) waitWave();\n";
    text += "switch (c" + n + ") { case 0: playZero(32); default: f" + n + "(1, 2); }\n";
    text += "/* " + n + " */ var r" + n + " = f" + n + "(c" + n + ", 4);\n";
  }
  return text;
}

// Parses `program` for a core of `deviceType`, converts the parse tree into the syntax tree and releases
// both, once per iteration: the parse tree kept until the end, or handed to the conversion, which frees it
// as it goes (as a compilation does).
void parseConvertRelease(benchmark::State& state, const std::string& program,
                         oxmira::AwgDeviceType deviceType, bool handOver) {
  oxmira::AWGCompilerConfig config;
  config.deviceType = deviceType;
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  oxmira::Compiler compiler(config, constants, nullptr);
  for (auto _ : state) {
    oxmira::runOnCompileThread([&] {
      if (handOver) {
        auto root = oxmira::toTarvAst(compiler.parse(program));
        benchmark::DoNotOptimize(root.get());
      } else {
        auto tree = compiler.parse(program);
        auto root = oxmira::toTarvAst(tree);
        benchmark::DoNotOptimize(root.get());
      }
    });
  }
}

void BM_ParseConvertRelease10kLines(benchmark::State& state) {
  parseConvertRelease(state, tenThousandLines(), oxmira::AwgDeviceType::kvtys, false);
  state.counters["lines"] = 10000;
}
BENCHMARK(BM_ParseConvertRelease10kLines)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_FrontEnd(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  parseConvertRelease(
      state,
      lines < 100000 ? oxmira::testing::kind256Program(lines) : oxmira::testing::shortLinesProgram(lines),
      oxmira::AwgDeviceType::dxren, true);
  state.counters["lines"] = lines;
}
BENCHMARK(BM_FrontEnd)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FrontEndSyntaxTree(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string program =
      lines < 100000 ? oxmira::testing::kind256Program(lines) : oxmira::testing::shortLinesProgram(lines);
  oxmira::TarvParserContext context;
  for (auto _ : state) {
    oxmira::runOnCompileThread([&] {
      auto root = oxmira::parseTarvSyntaxTree(context, program);
      benchmark::DoNotOptimize(root.get());
    });
  }
  state.counters["lines"] = lines;
}
BENCHMARK(BM_FrontEndSyntaxTree)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
