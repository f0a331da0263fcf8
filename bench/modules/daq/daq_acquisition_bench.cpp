// A continuous exact-grid acquisition of the data acquisition module on a demodulator streaming 10^6 samples
// per second from the test peer's simulated device, beside what a user would write instead: a bare loop of
// `pollData` on a client session over the same stream, in the same run. Both are measured as the process's
// CPU seconds per streamed sample over a window of wall time; the counter "ratio" is the module's over the
// loop's (goal: at most 3).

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
constexpr double kRate = 1e6;
constexpr auto kWindow = 1000ms;

PeerProcess& peer() {
  static PeerProcess process({"--front", "binmsg", "--sim"});
  static const bool configured = [] {
    // The simulated device's stream follows its rate node as a client's set leaves it.
    oxmira::makeModuleSession("127.0.0.1", process.port("front"), VX_API_LEVEL6)
        ->setDouble(oxmira::NodePath("/dev1234/demods/0/rate"), kRate);
    return true;
  }();
  (void)configured;
  return process;
}

// CPU seconds per sample of a bare poll loop that counts the samples it receives.
double pollLoopCpuPerSample() {
  auto session = oxmira::makeModuleSession("127.0.0.1", peer().port("front"), VX_API_LEVEL6);
  session->subscribe(oxmira::NodePath(kSample));
  // The stream's first batches, then the window.
  const auto warm = Clock::now() + 200ms;
  while (Clock::now() < warm) (void)session->pollData(10ms);
  const double cpu0 = oxmira::testing::cpuSeconds();
  uint64_t samples = 0;
  const auto end = Clock::now() + kWindow;
  while (Clock::now() < end) {
    if (auto event = session->pollData(10ms)) {
      samples += event->rawEvent().count;
    }
  }
  const double cpu = oxmira::testing::cpuSeconds() - cpu0;
  session->unsubscribe(oxmira::NodePath(kSample));
  return samples == 0 ? 0.0 : cpu / static_cast<double>(samples);
}

// CPU seconds per streamed sample while the module records the stream continuously onto an exact grid.
double acquisitionCpuPerSample() {
  using namespace oxmira;
  ExceptionCarrier carrier{16};
  auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer().port("front"),
                                                                         VX_API_LEVEL6));
  auto module = makeModule(CoreModuleType::DataAcquisitionModule, carrier, session, "", "");
  const std::string prefix = fmt::format("{}/", DataAcquisitionModule::kModuleName);
  module->set(prefix + "device", std::string("dev1234"));
  module->set(prefix + "type", int64_t{0});
  module->set(prefix + "grid/mode", int64_t{4});
  module->set(prefix + "grid/cols", int64_t{10000});
  module->set(prefix + "endless", int64_t{1});
  module->subscribe(std::string(kSample) + ".x");
  module->execute();
  std::this_thread::sleep_for(300ms);
  const double cpu0 = oxmira::testing::cpuSeconds();
  const auto start = Clock::now();
  // A reader takes the grids as they come, as a user's loop would.
  const auto end = start + kWindow;
  while (Clock::now() < end) {
    CoreNodeTree tree;
    module->readNodes(tree);
    std::this_thread::sleep_for(100ms);
  }
  const double cpu = oxmira::testing::cpuSeconds() - cpu0;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  module->stop();
  return cpu / (kRate * seconds);
}

void DaqContinuousExactGridCpuPerSample(benchmark::State& state) {
  double plain = 0;
  double acquired = 0;
  for (auto _ : state) {
    plain = pollLoopCpuPerSample();
    acquired = acquisitionCpuPerSample();
  }
  state.counters["poll_ns_per_sample"] = plain * 1e9;
  state.counters["daq_ns_per_sample"] = acquired * 1e9;
  state.counters["ratio"] = plain > 0 ? acquired / plain : 0.0;
}
BENCHMARK(DaqContinuousExactGridCpuPerSample)->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace
