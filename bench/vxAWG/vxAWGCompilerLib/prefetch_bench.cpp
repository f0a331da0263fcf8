// The cache planner alone (from its creation to the filled instruction list), timed through the compiler's
// planner observer, on a 10,000-line program with 2,000 plays of 200 waveforms in branches and loops and
// on its 1,000-line cut with 200 plays. Goals: the cost per play at 2,000 plays at most 1.3 times the cost
// per play at 200 (the planner stays near-linear), and the 10,000-line planning at most 150 ms, 0.15 of the
// 1 s a whole compilation of 10,000 lines may take. The medians of the repetitions are the figures; the
// counter "per_play_us" gives the cost per play.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace {

// `lines` lines: the waveform definitions first, then blocks of ten lines, each with two plays in an
// if/else on a var, one in a run-time loop, one after it, and one more in a nested branch inside the loop.
std::string playProgram(int lines, int plays, int waves) {
  std::string text = "var x = getUserReg(0);\n";
  int written = 1;
  for (int w = 0; w < waves; ++w, ++written) {
    text += "wave w" + std::to_string(w) + " = rect(" + std::to_string(64 + 16 * (w % 8)) + ", 0.5);\n";
  }
  int played = 0;
  const auto next = [&] { return "w" + std::to_string(played++ % waves); };
  while (written + 10 <= lines && played + 5 <= plays) {
    text += "if (x > 2) {\n";
    text += "  playWave(" + next() + ");\n";
    text += "} else {\n";
    text += "  playWave(" + next() + ");\n";
    text += "}\n";
    text += "repeat (3) {\n";
    text += "  playWave(" + next() + ");\n";
    text += "  if (x == 1) { playWave(" + next() + "); }\n";
    text += "}\n";
    text += "playWave(" + next() + ");\n";
    written += 10;
  }
  for (; written < lines; ++written) text += "x = x + 1;\n";
  return text;
}

void planPrograms(benchmark::State& state, int lines, int plays) {
  const std::string program = playProgram(lines, plays, 200);
  oxmira::AWGCompilerConfig config;
  config.deviceType = oxmira::AwgDeviceType::rmden;
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(config.deviceType);
  using Clock = std::chrono::steady_clock;
  double total = 0;
  for (auto _ : state) {
    oxmira::Compiler compiler(config, constants, std::make_shared<oxmira::WavetableFront>(constants));
    Clock::time_point begin;
    Clock::duration planning{};
    compiler.setPlannerObserver([&](const oxmira::Prefetch&, oxmira::Compiler::PlannerStage stage) {
      if (stage == oxmira::Compiler::PlannerStage::created) begin = Clock::now();
      if (stage == oxmira::Compiler::PlannerStage::placeholdersFilled) planning = Clock::now() - begin;
    });
    compiler.compile(program);
    const double seconds = std::chrono::duration<double>(planning).count();
    total += seconds;
    state.SetIterationTime(seconds);
  }
  state.counters["plays"] = plays;
  state.counters["per_play_us"] = total * 1e6 / static_cast<double>(state.iterations()) / plays;
}

void BM_Plan1kLines200Plays(benchmark::State& state) {
  planPrograms(state, 1000, 200);
}
void BM_Plan10kLines2000Plays(benchmark::State& state) {
  planPrograms(state, 10000, 2000);
}
BENCHMARK(BM_Plan1kLines200Plays)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_Plan10kLines2000Plays)->UseManualTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
