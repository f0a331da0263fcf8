// A poll's worth of demodulator-sample records decoded into a node's chunk, poll after poll, the way the
// poll road does it: each frame's records are decoded once, straight into the chunk's storage, which comes
// from the store of element buffers and grows into kept buffers; a poll's chunk is held (as Python's arrays
// hold it) until the next poll has been made, then given back. Beside it, one plain copy of the same bytes
// into a warm buffer, in the same run.
// Polls alternate between a steady size and a backlog five times larger, as a client that fell behind sees
// them. Counters: ratio (copy time over poll time; the closer to 1 the fewer extra copies), faults_per_MB
// (fresh pages touched per MB appended; goal: near 0 once warm).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "nodes/common/container/buffer_pool.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/node_data.h"
#include "support/bench_measures.h"

namespace oxmira {
namespace {

using Clock = std::chrono::steady_clock;
// One frame of a 2 MSa/s stream served every 10 ms, and the frames of a 50 ms poll.
constexpr size_t kBatch = 20000;
constexpr size_t kSteadyBatches = 5;
constexpr size_t kBacklogBatches = 25;

// One frame's records in their event, as the connection delivers them.
const VXEvent& frameEvent() {
  static const auto allocator = DynamicVxEventAllocator::create();
  static const VxEventHolder event = [] {
    std::vector<uint8_t> bytes(kBatch * sizeof(VXDemodSample));
    for (size_t i = 0; i < kBatch; ++i) {
      VXDemodSample record{};
      record.timestamp = i;
      record.x = static_cast<double>(i);
      std::memcpy(bytes.data() + i * sizeof record, &record, sizeof record);
    }
    return allocateFromRawData(*allocator, "/dev1/demods/0/sample", VX_VALUE_TYPE_DEMOD_SAMPLE,
                               static_cast<uint32_t>(kBatch), bytes);
  }();
  return event.rawEvent();
}

size_t batchesOfPoll(size_t poll) { return poll % 4 == 3 ? kBacklogBatches : kSteadyBatches; }

void BM_PollChunksThroughStore(benchmark::State& state) {
  std::unique_ptr<VxData<CoreDemodSample>> held;
  size_t poll = 0;
  double pollSeconds = 0;
  double copySeconds = 0;
  double bytes = 0;
  long faults = 0;
  std::vector<unsigned char> target(kBacklogBatches * kBatch * sizeof(VXDemodSample));
  auto onePoll = [&](bool measured) {
    const size_t batches = batchesOfPoll(poll++);
    const long faultsBefore = testing::minorFaults();
    auto start = Clock::now();
    auto node = std::make_unique<VxData<CoreDemodSample>>(true);
    node->resize(1);
    const auto decoder = sampleRecordDecoder<CoreDemodSample>();
    for (size_t b = 0; b < batches; ++b) {
      node->appendNodeData(kBatch, [&](std::vector<CoreDemodSample>& out) {
        decoder.append(frameEvent(), kBatch, out);
      });
    }
    // The previous poll's chunk goes back to the store now, as the arrays' owner gives it back.
    if (held) BufferPool<CoreDemodSample>::instance().give(std::move(held->lastDataChunk().data));
    held = std::move(node);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long pollFaults = testing::minorFaults() - faultsBefore;
    // The same bytes copied once, from the frame's records into a warm buffer.
    constexpr size_t kBytes = kBatch * sizeof(VXDemodSample);
    start = Clock::now();
    for (size_t b = 0; b < batches; ++b) std::memcpy(target.data() + b * kBytes, frameEvent().payload, kBytes);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
    const double copy = std::chrono::duration<double>(Clock::now() - start).count();
    if (measured) {
      pollSeconds += seconds;
      copySeconds += copy;
      bytes += static_cast<double>(batches * kBytes);
      faults += pollFaults;
    }
  };
  for (int i = 0; i < 8; ++i) onePoll(false);  // warm: the store holds the buffers of both poll sizes
  for (auto _ : state) onePoll(true);
  state.counters["poll_MBps"] = bytes / pollSeconds / 1e6;
  state.counters["copy_MBps"] = bytes / copySeconds / 1e6;
  state.counters["ratio"] = copySeconds / pollSeconds;
  state.counters["faults_per_MB"] = static_cast<double>(faults) / (bytes / 1e6);
}
BENCHMARK(BM_PollChunksThroughStore)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace oxmira
