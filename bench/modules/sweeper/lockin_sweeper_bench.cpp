// The lock-in sweeper beside what a user would write instead, against a simulated KVTEN device behind the
// test peer's orchestrator, in the same run:
//   LockinSweepPerPoint: a 50-point frequency sweep (demodulator at 1e5 samples per second, filter settled
//                        within a sample, one sample averaged per point) from execute to finished, beside a
//                        loop on a client session that sets the oscillator, reads the device's sync node once
//                        and polls until the first sample shows the new frequency; counter ratio of the times
//                        per point (goal: at most 1.5).
//   LockinChainCpuPerSample: the CPU time per streamed sample of polling a demodulator stream and pushing
//   every
//                        batch through the sweep's synchronisation, path dispatcher and node data processor,
//                        beside the session's own poll of the same stream; counter ratio (goal: at most 2).

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "api/common/module_names.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/node_data_dispatcher.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/node_data_sync.h"
#include "modules/sweeper/sweep_grids.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/results/kvt_vector_data.h"
#include "session/client_command.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "sweep_bench_support.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

using oxmira::bench::kBenchConfig;
using oxmira::bench::kSweepPoints;
using oxmira::bench::kSweepSample;
using oxmira::bench::kSweepStart;
using oxmira::bench::kSweepStop;

PeerProcess& kvtenPeer() {
  static PeerProcess process({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN"});
  static const bool configured = [] {
    process.ok("set /dev1234/demods/0/rate 100000");
    process.ok("set /dev1234/demods/0/timeconstant 1e-7");
    return true;
  }();
  (void)configured;
  return process;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whether polled data holds a demodulator sample at frequency f, and how many samples it holds.
class FrequencyFinder final : public oxmira::NodeDataVisitor {
 public:
  explicit FrequencyFinder(double f) : f_(f) {}
  void visit(std::vector<oxmira::CoreDemodSample>& batch) override {
    for (const auto& s : batch) found = found || s.frequency == f_;
    samples += batch.size();
  }
  void visit(std::vector<oxmira::KvtDemodulatorVectorData>& batch) override {
    for (const auto& v : batch) {
      found = found || oxmira::getDemodFrequency(v.extraHeader()) == f_;
      samples += v.sampleCount();
    }
  }
  bool found = false;
  size_t samples = 0;

 private:
  double f_;
};

// One poll of the session's default group.
std::unique_ptr<oxmira::NodeData> pollOnce(oxmira::ClientSession& session,
                                           std::chrono::milliseconds timeout) {
  oxmira::PollNodeData command(oxmira::SubscriptionGroupId(1), timeout);
  session.execute(command);
  return command.result();
}

double lockinHandLoopSeconds(oxmira::ClientSession& session) {
  const oxmira::NodePath oscillator("/dev1234/oscs/0/freq");
  const oxmira::NodePath sync("/dev1234/raw/stats/sync");
  const auto grid = oxmira::detail::makeLinearGrid(kSweepStart, kSweepStop, kSweepPoints);
  session.subscribe(oxmira::NodePath(kSweepSample));
  const auto start = Clock::now();
  for (const double f : grid) {
    session.setDouble(oscillator, f);
    (void)session.getNodes(oxmira::NodePaths(sync), 0);
    for (bool seen = false; !seen;) {
      if (Clock::now() - start > 60s) throw std::runtime_error("the hand loop did not see its frequency");
      if (auto data = pollOnce(session, 100ms)) {
        FrequencyFinder finder(f);
        data->accept(finder);
        seen = finder.found;
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  session.unsubscribe(oxmira::NodePath(kSweepSample));
  return seconds;
}

void LockinSweepPerPoint(benchmark::State& state) {
  oxmira::bench::sweepBesideHandLoop(state, kvtenPeer().port("front"), lockinHandLoopSeconds);
}
BENCHMARK(LockinSweepPerPoint)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

// CPU seconds per sample of polling for `window`, each batch handed to `consume`.
template <typename Consume>
double cpuPerSample(oxmira::ClientSession& session, std::chrono::milliseconds window, Consume consume) {
  const double cpu0 = processCpuSeconds();
  size_t samples = 0;
  const auto end = Clock::now() + window;
  while (Clock::now() < end) {
    if (auto data = pollOnce(session, 10ms)) {
      FrequencyFinder counter(-1.0);
      data->accept(counter);
      samples += counter.samples;
      consume(std::move(data));
    }
  }
  return samples == 0 ? 0.0 : (processCpuSeconds() - cpu0) / static_cast<double>(samples);
}

void LockinChainCpuPerSample(benchmark::State& state) {
  using namespace oxmira;
  ClientSession session("127.0.0.1", kvtenPeer().port("front"), kBenchConfig, VX_API_LEVEL6);
  session.connect();
  detail::ConstSweeperParameters constParameters(session);
  constParameters.subscribedPaths = {NodePath(kSweepSample)};
  detail::SweeperParameters hub;
  hub.setNumAveragingSamples(1u << 30);  // accumulate, never emit: the cost of the stages themselves
  hub.setSettlingTime(0.0);
  hub.setMeasurementDelay(0.0);
  data_stream::SourceDefinition<std::unique_ptr<NodeData>> polled;
  NodeDataPathDispatcher dispatcher([](std::unique_ptr<NodeData>) {});
  auto statistics = detail::transform(dispatcher.dispatch(NodePath(kSweepSample)), NodePath(kSweepSample),
                                      constParameters, hub);
  data_stream::ScopedConnection sink = statistics.connect([](detail::PathStatistics) {});
  auto synchronised = detail::syncFilter(polled.source(), constParameters, hub, session);
  data_stream::ScopedConnection chain = synchronised.connect(std::move(dispatcher));
  session.subscribe(NodePath(kSweepSample));
  hub.setGridPointIndex(0);

  double plain = 0, chained = 0;
  for (auto _ : state) {
    plain = cpuPerSample(session, 500ms, [](std::unique_ptr<NodeData>) {});
    chained = cpuPerSample(session, 500ms,
                           [&polled](std::unique_ptr<NodeData> data) { polled.push(std::move(data)); });
  }
  session.unsubscribe(NodePath(kSweepSample));
  state.counters["poll_us_per_sample"] = plain * 1e6;
  state.counters["chain_us_per_sample"] = chained * 1e6;
  state.counters["ratio"] = plain > 0 ? chained / plain : 0.0;
}
BENCHMARK(LockinChainCpuPerSample)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
