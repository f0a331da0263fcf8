// "sine" of 10^6 samples through the generator library (a fresh wave table each time, so nothing is reused)
// beside a plain loop of std::sin into a reserved vector. The goal: the generator at most 1.5 times the loop.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace {

constexpr int32_t kSamples = 1000000;
constexpr double kPeriods = 3.0;
constexpr double kPhase = 0.25;

void BM_SineGenerator(benchmark::State& state) {
  const oxmira::DeviceConstants constants = oxmira::getDeviceConstants(oxmira::AwgDeviceType::kvtys);
  for (auto _ : state) {
    auto table = std::make_shared<oxmira::WavetableFront>(constants);
    oxmira::WaveformGenerator generator(table);
    const auto wave =
        generator.call("sine", {oxmira::Value(kSamples), oxmira::Value(kPhase), oxmira::Value(kPeriods)});
    benchmark::DoNotOptimize(wave->signal.samples.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_SineGenerator)->Unit(benchmark::kMillisecond);

void BM_SinePlainLoop(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<double> values;
    values.reserve(kSamples);
    const double w = kPeriods * 2 * 3.141592653589793;
    for (int32_t i = 0; i < kSamples; ++i) values.push_back(std::sin(i * w / kSamples + kPhase));
    benchmark::DoNotOptimize(values.data());
  }
  state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_SinePlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace
