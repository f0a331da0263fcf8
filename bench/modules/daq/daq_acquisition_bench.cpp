// A continuous exact-grid acquisition of the data acquisition module on a demodulator streaming from the test
// peer's simulated device at 10^5 and 10^6 samples per second, beside what a user would write instead: a bare
// loop of `pollData` on a client session over the same stream, in the same run. Both are measured as the
// process's CPU seconds per streamed sample over a window of wall time; the counter "ratio" is the module's over
// the loop's (goals: at most 1.5 at 10^5, at most 3 at 10^6). Both count the samples that actually came (the loop
// the polled ones, the module the grid columns it finished); "daq_kept" is the share of the window's samples the
// module delivered (goal: 1 on a quiet machine). Beside them, the minor page faults per thousand samples show
// whether a side faults in fresh storage as the stream flows. One untimed rounds of both first let the peer, the
// connections and the allocator settle (the process's heap grows to its steady size over the first two).
// The module-side Python figures (against a poll into numpy) are bench/python/bench_daq.py's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "api/common/module_names.h"
#include "modules/common/core_module.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/daq/data_acquisition_module.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_samples.h"
#include "session/client_session.h"
#include "support/bench_measures.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using oxmira::testing::PeerProcess;

constexpr const char* kSample = "/dev1234/demods/0/sample";
constexpr auto kWindow = 2000ms;

PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--sim"});
  return process;
}

// The simulated device's stream follows its rate node as a client's set leaves it.
void streamAt(double rate) {
  oxmira::makeModuleSession("127.0.0.1", peer().port("front"), VX_API_LEVEL6)
      ->setDouble(oxmira::NodePath("/dev1234/demods/0/rate"), rate);
}

struct Figure {
  double cpuPerSample = 0;
  double faultsPerThousand = 0;
  uint64_t samples = 0;
};

Figure figure(double cpu, long faults, uint64_t samples) {
  if (samples == 0) return {};
  return {cpu / static_cast<double>(samples), 1e3 * static_cast<double>(faults) / static_cast<double>(samples),
          samples};
}

// CPU seconds per sample of a bare poll loop that counts the samples it receives.
Figure pollLoopCpuPerSample() {
  auto session = oxmira::makeModuleSession("127.0.0.1", peer().port("front"), VX_API_LEVEL6);
  session->subscribe(oxmira::NodePath(kSample));
  // The stream's first batches, then the window.
  const auto warm = Clock::now() + 200ms;
  while (Clock::now() < warm) (void)session->pollData(10ms);
  const long faults0 = oxmira::testing::minorFaults();
  const double cpu0 = oxmira::testing::cpuSeconds();
  uint64_t samples = 0;
  const auto end = Clock::now() + kWindow;
  while (Clock::now() < end) {
    if (auto event = session->pollData(10ms)) {
      samples += event->rawEvent().count;
    }
  }
  const double cpu = oxmira::testing::cpuSeconds() - cpu0;
  const long faults = oxmira::testing::minorFaults() - faults0;
  session->unsubscribe(oxmira::NodePath(kSample));
  return figure(cpu, faults, samples);
}

// Samples on the finished grids a read takes.
uint64_t readColumns(oxmira::CoreModule& module) {
  oxmira::CoreNodeTree tree;
  module.readNodes(tree);
  uint64_t columns = 0;
  for (const auto& [path, node] : tree) {
    if (const auto* grids = dynamic_cast<const oxmira::VxData<oxmira::CoreDouble>*>(node.get())) {
      for (const auto& chunk : *grids) {
        columns += chunk->data.size();
      }
    }
  }
  return columns;
}

// CPU seconds per streamed sample while the module records the stream continuously onto an exact grid.
Figure acquisitionCpuPerSample(double rate) {
  using namespace oxmira;
  ExceptionCarrier carrier{16};
  auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer().port("front"),
                                                                         VX_API_LEVEL6));
  auto module = makeModule(CoreModuleType::DataAcquisitionModule, carrier, session, "", "");
  const std::string prefix = fmt::format("{}/", DataAcquisitionModule::kModuleName);
  module->set(prefix + "device", std::string("dev1234"));
  module->set(prefix + "type", int64_t{0});
  module->set(prefix + "grid/mode", int64_t{4});
  // A grid row of a tenth of a second.
  module->set(prefix + "grid/cols", static_cast<int64_t>(rate / 10));
  module->set(prefix + "endless", int64_t{1});
  module->subscribe(std::string(kSample) + ".x");
  module->execute();
  std::this_thread::sleep_for(300ms);
  (void)readColumns(*module);  // what was finished before the window
  const long faults0 = oxmira::testing::minorFaults();
  const double cpu0 = oxmira::testing::cpuSeconds();
  // A reader takes the grids as they come, as a user's loop would.
  const auto end = Clock::now() + kWindow;
  uint64_t columns = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    columns += readColumns(*module);
  }
  const double cpu = oxmira::testing::cpuSeconds() - cpu0;
  const long faults = oxmira::testing::minorFaults() - faults0;
  module->stop();
  return figure(cpu, faults, columns);
}

void DaqContinuousExactGridCpuPerSample(benchmark::State& state) {
  const auto rate = static_cast<double>(state.range(0));
  streamAt(rate);
  static const bool settled = [rate] {
    for (int round = 0; round < 2; ++round) {
      (void)pollLoopCpuPerSample();
      (void)acquisitionCpuPerSample(rate);
    }
    return true;
  }();
  (void)settled;
  Figure plain;
  Figure acquired;
  for (auto _ : state) {
    plain = pollLoopCpuPerSample();
    acquired = acquisitionCpuPerSample(rate);
  }
  state.counters["poll_ns_per_sample"] = plain.cpuPerSample * 1e9;
  state.counters["daq_ns_per_sample"] = acquired.cpuPerSample * 1e9;
  state.counters["poll_faults_per_1k"] = plain.faultsPerThousand;
  state.counters["daq_faults_per_1k"] = acquired.faultsPerThousand;
  state.counters["daq_kept"] =
      static_cast<double>(acquired.samples) / (rate * std::chrono::duration<double>(kWindow).count());
  state.counters["ratio"] = plain.cpuPerSample > 0 ? acquired.cpuPerSample / plain.cpuPerSample : 0.0;
}
BENCHMARK(DaqContinuousExactGridCpuPerSample)
    ->Arg(100000)
    ->Arg(1000000)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
