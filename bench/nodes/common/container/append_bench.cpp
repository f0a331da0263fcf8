// Appending streamed demodulator samples, the hot path of every poll, next to a plain copy of the same bytes.
// The append should reach at least a quarter of the copy's rate.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "api/common/vx_event.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"

namespace oxmira {
namespace {

constexpr size_t kSamples = 10000;

std::unique_ptr<VXEvent> demodEvent() {
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, "/dev1234/demods/0/sample", kSamples, VX_VALUE_TYPE_DEMOD_SAMPLE);
  for (size_t i = 0; i < kSamples; ++i) {
    VXDemodSample record{};
    record.timestamp = 1000 + 8 * i;
    record.x = static_cast<double>(i);
    record.y = -static_cast<double>(i);
    std::memcpy(event->inlinePayload + i * sizeof record, &record, sizeof record);
  }
  return event;
}

void appendDemodEvent(benchmark::State& state, uint32_t pollFlags) {
  const auto event = demodEvent();
  VxData<CoreDemodSample> node(true);
  node.resize(1);
  node.setPollFlags(toPollFlags(pollFlags));
  for (auto _ : state) {
    node.appendData(*event);
    // Recycle the storage so that every round appends into a chunk of the same capacity.
    node.lastDataChunk().data.clear();
    node.clearSampleLostDetector();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSamples * sizeof(VXDemodSample)));
}

void BM_AppendDemodSamples(benchmark::State& state) {
  appendDemodEvent(state, 0);
}
void BM_AppendDemodSamplesDetectingLoss(benchmark::State& state) {
  appendDemodEvent(state, 0x1 | 0x8);
}

void BM_CopyDemodBytes(benchmark::State& state) {
  const auto event = demodEvent();
  std::vector<unsigned char> target(kSamples * sizeof(VXDemodSample));
  for (auto _ : state) {
    std::memcpy(target.data(), event->payload, target.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kSamples));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * target.size()));
}

BENCHMARK(BM_AppendDemodSamples);
BENCHMARK(BM_AppendDemodSamplesDetectingLoss);
BENCHMARK(BM_CopyDemodBytes);

}  // namespace
}  // namespace oxmira
