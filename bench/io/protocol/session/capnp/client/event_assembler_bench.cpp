// A poll turns a path's queued values into one event; each value was copied once on arrival (capnp::clone).
// Packing a run should cost no more than that copy: compare BM_FillDoubleRun with BM_CloneDoubleValues per value.
#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <memory>
#include <vector>

#include "api/common/event_allocator.h"
#include "io/protocol/session/capnp/client/capnp_event_assembler.h"

namespace oxmira {
namespace {

constexpr int kRun = 1000;

class DoubleValues {
 public:
  DoubleValues() {
    for (int i = 0; i < kRun; ++i) {
      auto root = message_.getOrphanage().newOrphan<oxmira_capnp::AnnotatedValue>();
      auto metadata = root.get().initMetadata();
      metadata.setPath("/dev8/demods/0/sample.x");
      metadata.setTimestamp(static_cast<uint64_t>(i));
      root.get().initValue().setDouble(i * 0.5);
      readers_.push_back(root.getReader());
      orphans_.push_back(kj::mv(root));
    }
  }
  const std::vector<oxmira_capnp::AnnotatedValue::Reader>& readers() const { return readers_; }

 private:
  capnp::MallocMessageBuilder message_;
  std::vector<capnp::Orphan<oxmira_capnp::AnnotatedValue>> orphans_;
  std::vector<oxmira_capnp::AnnotatedValue::Reader> readers_;
};

void BM_FillDoubleRun(benchmark::State& state) {
  const DoubleValues values;
  const auto allocator = DynamicVxEventAllocator::create();
  for (auto _ : state) {
    auto [event, used] = fillEvent(values.readers(), *allocator, VX_API_LEVEL6);
    benchmark::DoNotOptimize(used);
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}
BENCHMARK(BM_FillDoubleRun);

void BM_CloneDoubleValues(benchmark::State& state) {
  const DoubleValues values;
  for (auto _ : state) {
    for (const auto value : values.readers()) {
      benchmark::DoNotOptimize(capnp::clone(value));
    }
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}
BENCHMARK(BM_CloneDoubleValues);

}  // namespace
}  // namespace oxmira
