// The whole timeline on the loopback peer's simulated KVTEN with the AWG option, with the real AWG and
// acquisition modules: a block-tree document set as "sequence/sourcestring" is compiled, uploaded, its node
// settings written and the sequencer enabled; the acquisition armed by the execute receives the burst the
// enable triggers, and the module finishes once the sequencer stopped. A listening module on a session of its
// own learns the same document from the instrument and acquires the same burst.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "errors/exception.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "modules/timeline/timeline_module.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira::timeline_peer_run_test {
namespace {

using testing::messageOf;

// One pulse on signal output 0 (AWG core 0) beside a measurement of demodulator 0.
const std::string kTimeline =
    R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 1,
  "sequence": [{"type": "section", "signals": {"sigout0": [{"type": "pulse", "duration": 3.2e-08,
  "waveform": "gauss", "amplitude": 0.5, "peak": 0.5, "width": 0.25}],
  "demod0": [{"type": "measurement", "rate": 1000000.0, "duration": 2e-05}]}}]}})";
constexpr const char* kSignal = "/dev1234/demods/0/sample.x";

// Generous waits: the machine may be loaded; nothing here waits for them unless something is wrong. The AWG
// module's statuses are looked at again on its notice: a poll period beyond the wait limit shows that no wait
// of the run lasts a period.
constexpr TimelineTimeouts kPatient{std::chrono::milliseconds(30000), std::chrono::milliseconds(60000),
                                    std::chrono::milliseconds(10), std::chrono::milliseconds(100)};

// The fronts the run goes over: Cap'n Proto, with a listener, and binary messages, on which the demodulator's
// blocks travel as the vector transfers that carry their trigger index. A vector transfer's rate divider
// counts 37 ticks, so its sample spacing comes back to within that. A binary-message connection has no
// subscription groups, which a listener needs: it refuses the listener's device.
struct RunFront {
  const char* name;
  std::vector<std::string> arguments;
  const char* setup;  // peer command before the run, or none
  uint64_t spacingTolerance;
  bool listener;
};

class TimelineRun : public ::testing::TestWithParam<RunFront> {
 protected:
  void SetUp() override {
    peer.ok("awg dev1234 option=on");
    if (GetParam().setup != nullptr) peer.ok(GetParam().setup);
    // The demodulator answers the enable with one burst of the length the timeline writes; the sequencer
    // stops by itself after 300 ms.
    peer.ok("burst dev1234 demod 0 burstlen");
    peer.ok("awg dev1234 0 run=300");
    // The core takes its program over a few progress readings, as an instrument does: that is the time a
    // listener has to arm for the document before the sequencer starts.
    peer.ok("awg dev1234 0 progress=ramp:25");
    std::filesystem::create_directories(directory);
  }
  void TearDown() override {
    for (auto& module : modules) module->stop();
    std::filesystem::remove_all(directory);
  }

  std::unique_ptr<ClientSession> client() { return makeModuleSession("127.0.0.1", port, VX_API_LEVEL6); }
  std::shared_ptr<TimelineModule> make(int64_t mode) {
    auto module =
        TimelineModule::makeShared(carrier, std::make_shared<ClientModuleSession>(client()), directory, "",
                                   &factory, std::chrono::milliseconds(10000), kPatient);
    module->start();
    set(*module, "mode", mode);
    set(*module, "device", std::string("dev1234"));
    module->subscribe(kSignal);
    modules.push_back(module);
    return module;
  }
  template <typename V>
  static void set(TimelineModule& module, const std::string& local, V value) {
    module.set(std::string(TimelineModule::kModuleName) + "/" + local, value);
  }
  // Waits until every module finished; fails with the first error the modules raised.
  void waitForTheEnd() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto error = carrier.popException()) {
        FAIL() << messageOf([&] { std::rethrow_exception(error); });
      }
      bool all = true;
      for (const auto& module : modules) all = all && module->finished();
      if (all) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the experiment did not end";
  }
  // The acquired samples of the signal: the one grid of one row.
  static std::vector<CoreDouble> acquired(TimelineModule& module) {
    CoreNodeTree tree;
    module.readNodes(tree);
    if (!tree.contains(kSignal)) return {};
    const auto* node = dynamic_cast<const VxData<CoreDouble>*>(tree[kSignal].get());
    if (node == nullptr || node->size() == 0) return {};
    return node->lastDataChunk().data;
  }

  testing::PeerProcess peer{GetParam().arguments};
  const uint16_t port = peer.port("front");
  const std::string directory =
      (std::filesystem::temp_directory_path() / ("oxmira-timeline-run-" + std::to_string(::getpid())))
          .string();
  ExceptionCarrier carrier{16};
  DefaultModuleFactory factory;
  std::vector<std::shared_ptr<TimelineModule>> modules;
};

TEST_P(TimelineRun, ABlockTreeTimelineRunsToItsEndAndAcquiresTheBurst) {
  std::shared_ptr<TimelineModule> listener;
  if (GetParam().listener) {
    listener = make(1);
    listener->execute();
    // Listening starts in the listener's next step (its acquisition armed, the enable subscribed); the run
    // begins only then, or a quick run could be over before anyone listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listener->experimentState() != TimelineModule::ExperimentState::Running &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(listener->experimentState(), TimelineModule::ExperimentState::Running);
  }
  auto module = make(0);
  set(*module, "sequence/sourcestring", kTimeline);
  module->execute();
  waitForTheEnd();

  auto session = client();
  EXPECT_EQ(session->getString(NodePath("/dev1234/raw/timeline/sequence/data")), kTimeline);
  EXPECT_NE(peer.awaitLog("elf-upload dev1234 0 bytes="), "");
  EXPECT_EQ(session->getInt(NodePath("/dev1234/raw/awgs/0/single")), 1);
  EXPECT_EQ(session->getInt(NodePath("/dev1234/demods/0/trigger/triggeracq")), 1);
  EXPECT_EQ(session->getInt(NodePath("/dev1234/raw/awgs/0/sequencer/status")), 0);
  const int64_t burst = session->getInt(NodePath("/dev1234/demods/0/burstlen"));
  ASSERT_GT(burst, 1);
  const double rate = session->getDouble(NodePath("/dev1234/demods/0/rate"));
  const auto spacing = static_cast<uint64_t>(std::llround(60e6 / rate));
  // A read hands the acquired data over once.
  std::vector<std::vector<CoreDouble>> reads{acquired(*module)};
  if (listener) reads.push_back(acquired(*listener));
  for (const auto& samples : reads) {
    ASSERT_EQ(samples.size(), static_cast<size_t>(burst)) << (&samples == &reads[0] ? "module" : "listener");
    for (size_t i = 1; i < samples.size(); ++i) {
      const uint64_t step = samples[i].timestamp - samples[i - 1].timestamp;
      EXPECT_LE(std::max(step, spacing) - std::min(step, spacing), GetParam().spacingTolerance) << i;
      EXPECT_TRUE(std::isfinite(samples[i].value)) << i;
    }
    EXPECT_EQ(samples.front().timestamp, reads[0].front().timestamp);
  }
  EXPECT_GE(reads[0].front().timestamp,
            static_cast<uint64_t>(session->getInt(NodePath("/dev1234/raw/awgs/0/sequencer/starttimestamp"))));
}

// A frequency sweep of five points, each measured: the sweep's body is its command beside the measuring
// section, one loop. The demodulator answers the enable with a burst for each point, as the program triggers
// them; the acquisition takes a row of each and finishes with the fifth.
TEST_P(TimelineRun, AFrequencySweepAcquiresARowForEachPoint) {
  const std::string sweep =
      R"({"meta": {"schemaVersion": "1.0.0"}, "block": {"type": "block", "iterations": 5,
  "sweep": {"quantity": "frequency", "target": "osc0", "start": 1e6, "stop": 2e6},
  "sequence": [{"type": "setSweepParameter"}, {"type": "section", "signals": {"sigout0": [{"type": "pulse",
  "duration": 3.2e-08, "waveform": "gauss", "amplitude": 0.5, "peak": 0.5, "width": 0.25}],
  "demod0": [{"type": "measurement", "rate": 1000000.0, "duration": 2e-05}]}}]}})";
  // 100 µs apart: well beyond a burst's span.
  peer.ok("burst dev1234 demod 0 burstlen count=5 every=6000");
  auto module = make(0);
  set(*module, "sequence/sourcestring", sweep);
  module->execute();
  waitForTheEnd();
  EXPECT_NE(peer.awaitLog("elf-upload dev1234 0 bytes="), "");
  auto session = client();
  const int64_t burst = session->getInt(NodePath("/dev1234/demods/0/burstlen"));
  ASSERT_GT(burst, 1);
  const std::vector<CoreDouble> samples = acquired(*module);
  ASSERT_EQ(samples.size(), static_cast<size_t>(5 * burst));
  // Each row is a burst of its own, later than the one before. Binary-message vectors bring the spacing back
  // only to within their divider's 37 ticks, so there a row's last grid point may lie beyond its burst's last
  // sample and stay empty.
  const size_t checked = GetParam().spacingTolerance == 0 ? static_cast<size_t>(burst) : static_cast<size_t>(burst) - 1;
  for (size_t row = 0; row < 5; ++row) {
    const size_t first = row * static_cast<size_t>(burst);
    if (row > 0) {
      EXPECT_GT(samples[first].timestamp, samples[first - 2].timestamp) << row;
    }
    for (size_t i = first; i < first + checked; ++i) EXPECT_TRUE(std::isfinite(samples[i].value)) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, TimelineRun,
    ::testing::Values(
        RunFront{"Capnp", {"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN"}, nullptr, 0, true},
        RunFront{"BinmsgVectors",
                 {"--front", "binmsg", "--sim", "--devices", "dev1234:KVTEN"},
                 "vectors /dev1234/demods/0/sample",
                 37,
                 false}),
    [](const ::testing::TestParamInfo<RunFront>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace oxmira::timeline_peer_run_test
