// The asynchronous connection layer, each figure beside its baseline measured in the same run:
//   BlockingGet:  getDoubleData through the blocking adapter from another thread, beside the same get issued
//                 on the event loop itself, against the loopback test peer (a binary-message kernel behind the
//                 asynchronous adapter), alternated; counters p50 of both and their ratio (goal: at most
//                 1.25; the difference is one hand-over between threads, measured alone by executor_bench).
//   FairQueue:    push and populate of demodulator values through a fair queue, beside capnp::clone of the same
//                 values alone; counters ns per value of both, their rate ratio (goal: at least 0.5) and the
//                 CPU per scalar value (the whole road to Python has 5 us per scalar update).

#include <benchmark/benchmark.h>
#include <capnp/message.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <time.h>
#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "io/protocol/session/binmsg/client/binmsg_connection.h"
#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"
#include "io/protocol/session/client-async/async_connection_adapter.h"
#include "io/protocol/session/client-async/blocking_connection_adapter.h"
#include "io/protocol/session/client-async/fair_queue.h"
#include "support/peer_process.h"
#include "utils/kj/executors/any_executor.h"
#include "utils/kj/kj_io_context_thread.h"
#include "utils/path/node_path.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--devices", "dev1234"});
  return process;
}

double percentile50(std::vector<double>& samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

void BlockingGet(benchmark::State& state) {
  auto thread = oxmira::kj_asio::spawnKjThread("bench_loop");
  auto executor = oxmira::kj_asio::makeExecutor(oxmira::kj_asio::RunInSeparateThread{thread});
  // The asynchronous connection belongs to the loop's thread: made, connected and used there.
  oxmira::AsyncConnectionAdapter* onLoop = nullptr;
  std::unique_ptr<oxmira::AsyncClientConnection> connection;
  (*thread)->executeSync([&] {
    auto adapter = std::make_unique<oxmira::AsyncConnectionAdapter>(
        oxmira::AsyncConnectionAdapter::Executor(),
        std::make_unique<oxmira::BinmsgConnection>(oxmira::OnKestroVersionMismatch::accept));
    onLoop = adapter.get();
    connection = std::move(adapter);
  });
  oxmira::BlockingConnectionAdapter blocking(executor, std::move(connection), 20000ms);
  blocking.connect("127.0.0.1", peer().port("front"), VX_API_LEVEL6);
  const oxmira::NodePath path("/dev1234/demods/0/rate");

  std::vector<double> viaAdapter;
  std::vector<double> onTheLoop;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(blocking.getDoubleData(path));
    viaAdapter.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    (*thread)->executeSync([&] {
      auto begin = Clock::now();
      return onLoop->getDoubleData(path).release().then([&, begin](oxmira::ExceptionOr<double>&& value) {
        benchmark::DoNotOptimize(value.unwrap());
        onTheLoop.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
      });
    });
  }
  const double adapterP50 = percentile50(viaAdapter);
  const double loopP50 = percentile50(onTheLoop);
  state.counters["adapter_p50_us"] = adapterP50;
  state.counters["loop_p50_us"] = loopP50;
  state.counters["ratio"] = adapterP50 / loopP50;
  blocking.disconnect();
}
BENCHMARK(BlockingGet)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Demodulator values of a few paths, each in a message of its own as a kernel's batch would carry them.
std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> demodulatorValues(size_t count) {
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> values;
  for (size_t i = 0; i < count; ++i) {
    auto message = std::make_unique<capnp::MallocMessageBuilder>();
    auto value = message->initRoot<oxmira_capnp::AnnotatedValue>();
    auto metadata = value.initMetadata();
    metadata.setPath("/dev1234/demods/" + std::to_string(i % 4) + "/sample.x");
    metadata.setTimestamp(1000 + i);
    value.initValue().setDouble(0.5 * static_cast<double>(i));
    values.push_back(std::move(message));
  }
  return values;
}

// CPU time of this thread: the machine's other load does not enter the per-value figures.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void FairQueue(benchmark::State& state) {
  auto context = oxmira::kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  auto allocator = oxmira::DynamicVxEventAllocator::create();
  const auto values = demodulatorValues(4096);
  std::vector<oxmira_capnp::AnnotatedValue::Reader> readers;
  for (const auto& v : values) readers.push_back(v->getRoot<oxmira_capnp::AnnotatedValue>().asReader());

  double queueSeconds = 0;
  double cloneSeconds = 0;
  size_t delivered = 0;
  for (auto _ : state) {
    oxmira::FairQueue queue(context->timer(), std::make_unique<oxmira::CapnpApiDeserializer>(VX_API_LEVEL6),
                            320000000, oxmira::ReportStreamingError::report);
    double start = threadSeconds();
    for (const auto& reader : readers) queue.push(reader);
    while (auto event = queue.tryPopulate(*allocator).unwrap()) {
      delivered += event->rawEvent().count;
    }
    queueSeconds += threadSeconds() - start;

    start = threadSeconds();
    for (const auto& reader : readers) benchmark::DoNotOptimize(capnp::clone(reader));
    cloneSeconds += threadSeconds() - start;
  }
  const double values_ = static_cast<double>(readers.size() * state.iterations());
  state.counters["queue_cpu_ns_per_value"] = queueSeconds / values_ * 1e9;
  state.counters["clone_cpu_ns_per_value"] = cloneSeconds / values_ * 1e9;
  state.counters["rate_ratio"] = cloneSeconds / queueSeconds;
  state.counters["cpu_us_per_scalar"] = queueSeconds / static_cast<double>(std::max<size_t>(delivered, 1)) * 1e6;
}
BENCHMARK(FairQueue)->Unit(benchmark::kMillisecond);

}  // namespace
