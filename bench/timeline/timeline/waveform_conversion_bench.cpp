// The samples of a custom pulse as the AWG plays them: 10^6 I/Q samples with the marker bits of two trigger
// outputs, through `convertAwgWaveform` beside a plain scaling loop into a preallocated vector, both in the
// same run. Goal: the conversion takes at most 2 times the plain loop ("conversion_vs_loop").

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "timeline/timeline/waveforms/awg_waveform_conversion.h"

namespace oxmira::timelinelib {
namespace {

constexpr size_t kConversionSamples = 1000000;

struct ConversionInput {
  std::vector<double> i;
  std::vector<double> q;
  ConversionInput() : i(kConversionSamples), q(kConversionSamples) {
    for (size_t k = 0; k < kConversionSamples; ++k) {
      i[k] = std::sin(static_cast<double>(k) * 1e-3);
      q[k] = std::cos(static_cast<double>(k) * 1e-3);
    }
  }
};

const ConversionInput& conversionInput() {
  static const ConversionInput shared;
  return shared;
}

double conversionMsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// What a user would write: scale each sample to a 16-bit word, the marker word after each pair.
void plainScalingLoop(const std::vector<double>& i, const std::vector<double>& q, uint16_t marker,
               std::vector<uint16_t>& words) {
  for (size_t k = 0; k < i.size(); ++k) {
    words[3 * k] = static_cast<uint16_t>(static_cast<int16_t>(32767.0 * i[k]));
    words[3 * k + 1] = static_cast<uint16_t>(static_cast<int16_t>(32767.0 * q[k]));
    words[3 * k + 2] = marker;
  }
}

void BM_ConvertCustomPulse(benchmark::State& state) {
  const auto& input = conversionInput();
  const std::vector<uint32_t> outputs{0, 3};
  std::vector<uint16_t> plain(3 * kConversionSamples);
  double conversionMs = 0;
  double loopMs = 0;
  bool conversionFirst = true;
  for (auto _ : state) {
    // In turn first and second, so that neither always finds the samples warm in the cache.
    const auto convert = [&] {
      const auto start = std::chrono::steady_clock::now();
      const auto words = convertAwgWaveform(input.i, input.q, outputs);
      conversionMs += conversionMsSince(start);
      benchmark::DoNotOptimize(words.data());
    };
    const auto loop = [&] {
      const auto start = std::chrono::steady_clock::now();
      plainScalingLoop(input.i, input.q, 9, plain);
      loopMs += conversionMsSince(start);
      benchmark::DoNotOptimize(plain.data());
      benchmark::ClobberMemory();
    };
    if (conversionFirst) {
      convert();
      loop();
    } else {
      loop();
      convert();
    }
    conversionFirst = !conversionFirst;
  }
  const auto passes = static_cast<double>(state.iterations());
  state.counters["conversion_ms"] = conversionMs / passes;
  state.counters["loop_ms"] = loopMs / passes;
  state.counters["conversion_vs_loop"] = conversionMs / loopMs;
}
BENCHMARK(BM_ConvertCustomPulse)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace oxmira::timelinelib
