// Typed views over a large demodulator-sample event: the view is a span into the record, so reading it costs
// the walk over the samples and nothing else.

#include <benchmark/benchmark.h>

#include <memory>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "nodes/common/core_samples.h"

namespace oxmira {
namespace {

// Builds one event of 65536 samples before timing starts, which both benchmarks then read through
// a fresh view per round. Members initialise in declaration order, so `record` must stay ahead of
// `allocator`, whose initialiser dereferences it.
struct DemodEvent {
  DemodEvent() : record(std::make_unique<VXEvent>()), allocator(*record) {
    holder = VxEventView<VXDemodSample>::allocate(allocator, "/dev1/demods/0/sample", 65536, false);
    auto* samples = reinterpret_cast<VXDemodSample*>(holder.mutableRawEvent().payload);
    for (size_t i = 0; i < 65536; ++i) {
      // Only the first field varies, from 0 to 655350 in steps of 10.
      samples[i] = VXDemodSample{i * 10, 1.0, 2.0, 3.0, 4.0, 0, 0, 5.0, 6.0};
    }
  }
  std::unique_ptr<VXEvent> record;
  StaticallySizedVxEventAllocator allocator;
  VxEventHolder holder;
};

void BM_DemodViewSum(benchmark::State& state) {
  DemodEvent event;
  for (auto _ : state) {
    double sum = 0;
    // Creating the view lies inside the timed loop, so its cost counts too.
    for (const auto& sample : VxEventView<const VXDemodSample>::createView(event.holder.rawEvent())) {
      sum += sample.x;
    }
    // Keeps the otherwise unused sum, and so the walk, from being optimised away.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_DemodViewSum);

void BM_DemodViewToElements(benchmark::State& state) {
  DemodEvent event;
  std::vector<CoreDemodSample> out;
  // Reserved once; `clear()` keeps the capacity, so no round times a reallocation.
  out.reserve(65536);
  for (auto _ : state) {
    out.clear();
    for (const auto& sample : VxEventView<const VXDemodSample>::createView(event.holder.rawEvent())) {
      out.emplace_back(sample);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_DemodViewToElements);

}  // namespace
}  // namespace oxmira
