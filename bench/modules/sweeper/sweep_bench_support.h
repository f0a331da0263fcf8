#pragma once
// The sweep of the sweeper benchmarks: a 50-point frequency sweep of one demodulator (one sample averaged per
// point, manual bandwidth control) on a module session of its own, timed from execute to finished, beside a
// hand loop that a user would write instead, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/common/module_names.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/sweeper/sweep_grids.h"
#include "session/client_session.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"

namespace oxmira::bench {

constexpr size_t kSweepPoints = 50;
constexpr double kSweepStart = 5e4;
constexpr double kSweepStop = 1.5e5;
inline const std::string kSweepSample = "/dev1234/demods/0/sample";
// The relative inaccuracy within which a point counts as settled.
constexpr double kSweepInaccuracy = 0.1;
inline const SessionConfig kBenchConfig(ReportStreamingError::report, OnKestroVersionMismatch::accept,
                                        KvtVectorParsing::off);

inline double sweepSeconds(CoreModule& sweeper, ExceptionCarrier& carrier) {
  using namespace std::chrono_literals;
  const auto start = std::chrono::steady_clock::now();
  sweeper.execute();
  while (!sweeper.finished()) {
    carrier.rethrowException();
    if (std::chrono::steady_clock::now() - start > 60s) {
      throw std::runtime_error("the sweep did not finish: progress " + std::to_string(sweeper.progress()));
    }
    std::this_thread::sleep_for(100us);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The sweep beside `handLoopSeconds(ClientSession&)` on the peer's front `port`; counters per point and
// their ratio. `more` are further sweeper settings, applied after those of the frequency sweep.
template <typename HandLoop>
void sweepBesideHandLoop(benchmark::State& state, uint16_t port, HandLoop handLoopSeconds,
                         const std::function<void(CoreModule&)>& more = nullptr) {
  ExceptionCarrier carrier(16);
  testing::TempDir directory;
  auto moduleSession =
      std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6));
  auto sweeper = makeModule(CoreModuleType::Sweep, carrier, moduleSession, directory.string(), "");
  sweeper->set("device", std::string("dev1234"));
  sweeper->set("start", kSweepStart);
  sweeper->set("stop", kSweepStop);
  sweeper->set("samplecount", static_cast<int64_t>(kSweepPoints));
  sweeper->set("averaging/sample", int64_t{1});
  sweeper->set("averaging/time", 0.0);
  sweeper->set("averaging/tc", 0.0);
  sweeper->set("settling/inaccuracy", kSweepInaccuracy);
  sweeper->set("bandwidthcontrol", int64_t{0});
  if (more) more(*sweeper);
  sweeper->subscribe(kSweepSample);

  ClientSession session("127.0.0.1", port, kBenchConfig, VX_API_LEVEL6);
  session.connect();

  double sweep = 0, hand = 0;
  for (auto _ : state) {
    sweep = sweepSeconds(*sweeper, carrier);
    hand = handLoopSeconds(session);
  }
  carrier.rethrowException();
  sweeper->stop();
  state.counters["sweep_ms_per_point"] = sweep * 1e3 / kSweepPoints;
  state.counters["hand_ms_per_point"] = hand * 1e3 / kSweepPoints;
  state.counters["ratio"] = sweep / hand;
}

}  // namespace oxmira::bench
