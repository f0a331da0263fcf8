// The lock-in sweeper beside what a user would write instead, against a simulated KVTEN device behind the
// test peer's orchestrator, in the same run:
//   LockinSweepPerPoint/<step>: a 50-point frequency sweep (demodulator at 1e5 samples per second, filter
//                        settled within a sample, the least settling the module allows, one sample averaged
//                        per point) from execute to finished, beside a loop on a client session that sets the
//                        oscillator, reads the device's sync node once and polls until the first sample shows
//                        the new frequency; counter ratio of the times per point (goal: at most 1.5). Both run
//                        on one peer that streams in steps of <step> microseconds. Beside both, a loop that
//                        takes data by the sweep's rule (whole batches: the first that reaches the sync tick
//                        only marks where the settling ends, counted from the later of its start and the sync
//                        tick; the batches that begin after that count): ratio_same_data is the sweep's own
//                        cost over such a loop (goal: at most 1.0). On the loop's one connection the sync
//                        read's answer ends the batch the peer was gathering, so the next batch marks and the
//                        one after it counts: a point waits about two steps. The module reads the sync tick on
//                        its request connection and then, at a pass's first point and wherever the peer's
//                        batches span longer than that read took, asks for it once more through its stream
//                        connection, whose answer ends the batch that holds the tick: that batch marks and the
//                        next counts, and a point waits about one step. At the finest step (100 us) the waits
//                        are short and what counts is the number of polls: the hand loop stops at the first
//                        batch after its write, the sweep takes every batch streamed before the one that holds
//                        the sync tick, that one and the next, one poll each, and the session's cost per poll
//                        (a hand-over to the connection's thread) is then close to the step.
//   LockinChainCpuPerSample: the CPU time per streamed sample of polling a demodulator stream and pushing
//                        every batch through the sweep's synchronisation, path dispatcher and node data
//                        processor, beside the session's own poll of the same stream; counter ratio (goal: at
//                        most 2).

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/common/module_names.h"
#include "modules/common/core_module.h"
#include "modules/common/demodulator_filter.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/batch_timestamps.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/node_data_dispatcher.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/node_data_sync.h"
#include "modules/sweeper/sweep_grids.h"
#include "modules/sweeper/sweep_timing.h"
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
using oxmira::bench::kSweepInaccuracy;
using oxmira::bench::kSweepPoints;
using oxmira::bench::kSweepSample;
using oxmira::bench::kSweepStart;
using oxmira::bench::kSweepStop;

constexpr int64_t kDefaultStepUs = 10'000;

// A peer with a simulated KVTEN device that streams in steps of `stepUs` microseconds, one per step size.
PeerProcess& kvtenPeer(int64_t stepUs = kDefaultStepUs) {
  static std::map<int64_t, std::unique_ptr<PeerProcess>> peers;
  auto& process = peers[stepUs];
  if (!process) {
    process = std::make_unique<PeerProcess>(std::vector<std::string>{
        "--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN", "--emission-period", std::to_string(stepUs)});
    process->ok("set /dev1234/demods/0/rate 100000");
    process->ok("set /dev1234/demods/0/timeconstant 1e-7");
  }
  return *process;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Whether polled data holds a demodulator sample at frequency f, how many samples it holds and the timestamps
// it begins and ends with.
class FrequencyFinder final : public oxmira::NodeDataVisitor {
 public:
  explicit FrequencyFinder(double f) : f_(f) {}
  void visit(std::vector<oxmira::CoreDemodSample>& batch) override {
    for (const auto& s : batch) found = found || s.frequency == f_;
    samples += batch.size();
    first = oxmira::detail::firstTimestamp(batch);
    last = oxmira::detail::lastTimestamp(batch);
  }
  void visit(std::vector<oxmira::KvtDemodulatorVectorData>& batch) override {
    for (const auto& v : batch) {
      found = found || oxmira::getDemodFrequency(v.extraHeader()) == f_;
      samples += v.sampleCount();
    }
    first = oxmira::detail::firstTimestamp(batch);
    last = oxmira::detail::lastTimestamp(batch);
  }
  bool found = false;
  size_t samples = 0;
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;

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

// The loop of a user on a client session: per grid point it sets the oscillator, reads the device's sync tick
// once and polls until `makePoint(f, syncTick)`, a test of each polled batch, says the point is measured.
template <typename MakePoint>
double gridLoopSeconds(oxmira::ClientSession& session, MakePoint makePoint) {
  const oxmira::NodePath oscillator("/dev1234/oscs/0/freq");
  const oxmira::NodePath sync("/dev1234/raw/stats/sync");
  const auto grid = oxmira::detail::makeLinearGrid(kSweepStart, kSweepStop, kSweepPoints);
  session.subscribe(oxmira::NodePath(kSweepSample));
  const auto start = Clock::now();
  for (const double f : grid) {
    session.setDouble(oscillator, f);
    const uint64_t syncTick = session.getNodes(oxmira::NodePaths(sync), 0).front()->latestTimestamp();
    auto measured = makePoint(f, syncTick);
    for (bool done = false; !done;) {
      if (Clock::now() - start > 60s) throw std::runtime_error("the loop did not measure its point");
      if (auto data = pollOnce(session, 100ms)) done = measured(*data);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  session.unsubscribe(oxmira::NodePath(kSweepSample));
  return seconds;
}

// The first sample that shows the new frequency.
double lockinHandLoopSeconds(oxmira::ClientSession& session) {
  return gridLoopSeconds(session, [](double f, uint64_t) {
    return [f](oxmira::NodeData& data) {
      FrequencyFinder finder(f);
      data.accept(finder);
      return finder.found;
    };
  });
}

// The data of each point as the sweep takes it: whole batches; the first that reaches the sync tick marks where
// the settling ends, counted from the later of its start and the sync tick, and the first batch that begins
// there counts.
double lockinSameDataLoopSeconds(oxmira::ClientSession& session) {
  using oxmira::NodePath;
  // The settling of the sweep: the filter's time to settle within the sweep's inaccuracy, in device ticks.
  const oxmira::DemodulatorFilter filter(static_cast<uint64_t>(session.getInt(NodePath("/dev1234/demods/0/order"))));
  const double settling =
      filter.inaccuracy2tc(kSweepInaccuracy) * session.getDouble(NodePath("/dev1234/demods/0/timeconstant"));
  const uint64_t settlingTicks = oxmira::detail::ceilToCount(
      settling / session.getDouble(NodePath("/dev1234/system/properties/timebase")));
  return gridLoopSeconds(session, [settlingTicks](double f, uint64_t syncTick) {
    return [f, syncTick, settlingTicks, settled = std::optional<uint64_t>()](oxmira::NodeData& data) mutable {
      FrequencyFinder finder(f);
      data.accept(finder);
      if (!finder.last || *finder.last < syncTick) return false;
      if (!settled) settled = std::max(*finder.first, syncTick) + settlingTicks;
      return *finder.first >= *settled && finder.found;
    };
  });
}

void LockinSweepPerPoint(benchmark::State& state) {
  double sameData = 0;
  const int64_t stepUs = state.range(0);
  oxmira::bench::sweepBesideHandLoop(state, kvtenPeer(stepUs).port("front"), [&sameData](oxmira::ClientSession& session) {
    sameData = lockinSameDataLoopSeconds(session);
    return lockinHandLoopSeconds(session);
  });
  const double sameDataMs = sameData * 1e3 / kSweepPoints;
  state.counters["same_data_ms_per_point"] = sameDataMs;
  state.counters["ratio_same_data"] = sameDataMs > 0 ? state.counters["sweep_ms_per_point"] / sameDataMs : 0.0;
}
BENCHMARK(LockinSweepPerPoint)->Arg(kDefaultStepUs)->Arg(1'000)->Arg(200)->Arg(100)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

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
