// The general sweeper beside a hand loop, both against the simulated device of the test peer in the same run:
//   SweepPerPoint: a 50-point frequency sweep (demodulator at 1e5 samples per second, settling below one
//                  sample, one sample averaged per point) from execute to finished, beside a loop on a client
//                  session that sets the oscillator and polls until the first sample shows the new frequency;
//                  counter ratio of the times per point (goal: at most 1.5).
//   SlowSweepPerPoint/<timed>: the same sweep over the signal output's amplitude, which the sweep sets point
//                  by point with a plain set and an echo (no demodulator follows it), beside a loop that takes
//                  the same data: set, echo, then poll until a sample after the first one polled after the
//                  echo; counter ratio (goal: at most 1.5). <timed> 0: a device that gives no device time, so
//                  that the sweep synchronises its session after every echo.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/module_names.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/sweep_grids.h"
#include "sweep_bench_support.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"
#include "modules/common/core_module.h"
#include "utils/path/node_path.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

using oxmira::bench::kSweepPoints;
using oxmira::bench::kSweepSample;
using oxmira::bench::kSweepStart;
using oxmira::bench::kSweepStop;

// The simulated device; `timed` false: one that answers nothing for its device time (raw/stats/sync).
PeerProcess& peer(bool timed = true) {
  static std::map<bool, std::unique_ptr<PeerProcess>> peers;
  auto& process = peers[timed];
  if (!process) {
    process = std::make_unique<PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
    process->ok("set /dev1234/demods/0/rate 100000");
    // A filter that settles within a fraction of the 10 us between samples.
    process->ok("set /dev1234/demods/0/timeconstant 1e-7");
    if (!timed) process->ok("del /dev1234/raw/stats/sync");
  }
  return *process;
}

// True when the block holds a demodulator sample at frequency f.
bool showsFrequency(const oxmira::VxEventHolder& event, double f) {
  const VXEvent& raw = event.rawEvent();
  if (raw.valueType != VX_VALUE_TYPE_DEMOD_SAMPLE) return false;
  for (uint32_t i = 0; i < raw.count; ++i) {
    VXDemodSample sample;
    std::memcpy(&sample, raw.payload + i * sizeof(sample), sizeof(sample));
    if (sample.frequency == f) return true;
  }
  return false;
}

// The same points by hand: set the oscillator, poll until a sample shows it. Subscribed for this loop only,
// so that no sample of an earlier run is waiting.
double handLoopSeconds(oxmira::ClientSession& session) {
  const oxmira::NodePath oscillator("/dev1234/oscs/0/freq");
  const auto grid = oxmira::detail::makeLinearGrid(kSweepStart, kSweepStop, kSweepPoints);
  session.subscribe(oxmira::NodePath(kSweepSample));
  const auto start = Clock::now();
  for (const double f : grid) {
    session.asyncSetDouble(oscillator, f);
    for (bool seen = false; !seen;) {
      if (Clock::now() - start > 60s) throw std::runtime_error("the hand loop did not see its frequency");
      if (auto event = session.pollData(100ms)) seen = showsFrequency(*event, f);
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  session.unsubscribe(oxmira::NodePath(kSweepSample));
  return seconds;
}

// Each repetition runs on a new sweeper and a new session: no data of an earlier run waits in their queues.
void SweepPerPoint(benchmark::State& state) {
  oxmira::bench::sweepBesideHandLoop(state, peer().port("front"), handLoopSeconds);
}
BENCHMARK(SweepPerPoint)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

constexpr double kAmplitudeStart = 0.1;
constexpr double kAmplitudeStop = 1.0;

// The slow sweep's points by hand, on the data the sweep takes: a plain set of the amplitude, the echo (a
// session on one connection drops what was streamed before the echo's answer), then the first sample polled
// starts the point, and the point is measured with the next sample (the settling lies within one sample).
double slowHandLoopSeconds(oxmira::ClientSession& session) {
  const oxmira::NodePath amplitude("/dev1234/sigouts/0/amplitude");
  const auto grid = oxmira::detail::makeLinearGrid(kAmplitudeStart, kAmplitudeStop, kSweepPoints);
  session.subscribe(oxmira::NodePath(kSweepSample));
  const auto start = Clock::now();
  for (const double a : grid) {
    session.setDouble(amplitude, a);
    session.echoDevice("dev1234");
    std::optional<uint64_t> first;
    for (bool measured = false; !measured;) {
      if (Clock::now() - start > 60s) throw std::runtime_error("the slow hand loop did not measure its point");
      const auto event = session.pollData(100ms);
      if (!event || event->rawEvent().valueType != VX_VALUE_TYPE_DEMOD_SAMPLE) continue;
      const VXEvent& raw = event->rawEvent();
      for (uint32_t i = 0; i < raw.count && !measured; ++i) {
        VXDemodSample sample;
        std::memcpy(&sample, raw.payload + i * sizeof(sample), sizeof(sample));
        if (!first) {
          first = sample.timestamp;
        } else {
          measured = sample.timestamp > *first;
        }
      }
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  session.unsubscribe(oxmira::NodePath(kSweepSample));
  return seconds;
}

void SlowSweepPerPoint(benchmark::State& state) {
  const bool timed = state.range(0) != 0;
  oxmira::bench::sweepBesideHandLoop(state, peer(timed).port("front"), slowHandLoopSeconds, [](oxmira::CoreModule& sweeper) {
    sweeper.set("gridnode", std::string("sigouts/0/amplitude"));
    sweeper.set("start", kAmplitudeStart);
    sweeper.set("stop", kAmplitudeStop);
  });
}
BENCHMARK(SlowSweepPerPoint)->Arg(1)->Arg(0)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
