// The broker client connection against the loopback test peer, each figure beside its baseline measured in the
// same run:
//   RoutedGet:   getDoubleData through the broker (path check, routing, one continuation) beside the same get
//                on that kernel's own Cap'n Proto connection, alternated on one loop; counters p50 of both and
//                their ratio (goal: at most 1.1).
//   MergedPolls: the demodulator streams of two kernels polled through the merged fair queues beside one
//                kernel's stream alone; counters the thread CPU per polled sample of both and their ratio (goal:
//                at most 1.1).

#include <benchmark/benchmark.h>
#include <kj/async-io.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/event_view.h"
#include "api/common/vx_event.h"
#include "io/protocol/session/broker/client/broker_connection.h"
#include "io/protocol/session/capnp/client/capnp_connection.h"
#include "io/protocol/session/client-async/subscription_group_manager.h"
#include "io/protocol/session/client/session_config.h"
#include "support/peer_process.h"
#include "utils/kj/hopefully.h"
#include "utils/path/node_path.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

// Samples stream only when emitted, so that both figures count exactly the samples they asked for.
PeerProcess& peer() {
  static PeerProcess process({"--front", "orch-capnp", "--devices", "dev1234,dev5678", "--clock-paused"});
  static const bool emitOnly = !process.ok("rate /dev*/demods/0/sample 0").empty();
  (void)emitOnly;
  return process;
}

// Demodulator samples per streamed value: many small values, as a running demodulator streams them.
constexpr int kSamplesPerValue = 10;

const oxmira::SessionConfig kConfig(oxmira::ReportStreamingError::drop, oxmira::OnKestroVersionMismatch::accept,
                                    oxmira::KvtVectorParsing::off);

struct Fixture {
  Fixture() {
    broker = std::make_unique<oxmira::BrokerClientConnection>(io.provider->getNetwork(), io.provider->getTimer(),
                                                              kConfig);
    broker->connect("127.0.0.1", peer().port("front"), VX_API_LEVEL6).wait(io.waitScope).unwrap();
  }

  kj::AsyncIoContext io = kj::setupAsyncIo();
  std::unique_ptr<oxmira::BrokerClientConnection> broker;
};

double percentile50(std::vector<double>& samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void RoutedGet(benchmark::State& state) {
  Fixture fixture;
  oxmira::SubscriptionGroupManager groups(fixture.io.provider->getTimer(), VX_API_LEVEL6,
                                          oxmira::SubscriptionGroupManager::defaultByteCap,
                                          oxmira::ReportStreamingError::drop);
  oxmira::CapnProtoConnection direct(fixture.io.provider->getNetwork(), fixture.io.provider->getTimer(), groups);
  direct.connect("127.0.0.1", peer().port("dev1234"), VX_API_LEVEL6).wait(fixture.io.waitScope).unwrap();
  const oxmira::NodePath path("/dev1234/demods/0/rate");
  std::vector<double> routed;
  std::vector<double> kernel;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(fixture.broker->getDoubleData(path).wait(fixture.io.waitScope));
    routed.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    start = Clock::now();
    benchmark::DoNotOptimize(direct.getDoubleData(path).wait(fixture.io.waitScope));
    kernel.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  const double routedP50 = percentile50(routed);
  const double kernelP50 = percentile50(kernel);
  state.counters["broker_p50_us"] = routedP50;
  state.counters["kernel_p50_us"] = kernelP50;
  state.counters["ratio"] = routedP50 / kernelP50;
}
BENCHMARK(RoutedGet)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The samples of one polled event: a demodulator vector record holds many, other events one per record.
uint64_t samplesIn(const VXEvent& event) {
  using DemodVectors = oxmira::VxEventView<const VXDemodVector>;
  return DemodVectors::holdsRecord(event) ? DemodVectors::createView(event).x.size() : event.count;
}

// Emits `perPath` samples on every path and polls them out of a fresh group; the thread CPU per sample.
double cpuPerSample(Fixture& fixture, const std::vector<std::string>& paths, int perPath) {
  const auto group = fixture.broker->createSubscriptionGroup();
  for (const auto& path : paths) {
    fixture.broker->subscribe(group, oxmira::NodePath(path)).wait(fixture.io.waitScope).unwrap();
  }
  auto allocator = oxmira::DynamicVxEventAllocator::create();
  for (const auto& path : paths) {
    peer().ok("emit " + path + " " + std::to_string(perPath) + " batch=" + std::to_string(kSamplesPerValue));
  }
  const uint64_t expected = static_cast<uint64_t>(perPath) * paths.size();
  uint64_t samples = 0;
  const double start = threadCpuSeconds();
  for (int idle = 0; samples < expected && idle < 50;) {
    auto event = fixture.broker->poll(group, *allocator, 100ms).wait(fixture.io.waitScope).unwrap();
    if (!event) {
      ++idle;
      continue;
    }
    samples += samplesIn(event->rawEvent());
  }
  const double cpu = threadCpuSeconds() - start;
  fixture.broker->deleteSubscriptionGroup(group).wait(fixture.io.waitScope).unwrap();
  return samples == 0 ? 0 : cpu / static_cast<double>(samples);
}

void MergedPolls(benchmark::State& state) {
  Fixture fixture;
  double one = 0;
  double two = 0;
  for (auto _ : state) {
    try {
      one += cpuPerSample(fixture, {"/dev1234/demods/0/sample"}, 20000);
      two += cpuPerSample(fixture, {"/dev1234/demods/0/sample", "/dev5678/demods/0/sample"}, 10000);
    } catch (const std::exception& e) {
      // Kernel connections that cannot stream (a build without Cap'n Proto subscriptions) leave nothing to poll.
      state.SkipWithError(e.what());
      break;
    }
  }
  if (one == 0) {
    return;
  }
  state.counters["one_kernel_ns_per_sample"] = one * 1e9 / state.iterations();
  state.counters["two_kernels_ns_per_sample"] = two * 1e9 / state.iterations();
  state.counters["ratio"] = two / one;
}
BENCHMARK(MergedPolls)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
