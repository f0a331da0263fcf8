// The data acquisition module against the loopback peer's simulated device, whose demodulator 0 streams
// x = k (a saw of one long period) and y = 0 (at its resonance) for sample k at t0 + k dt: frames cut by the
// real trigger search, put on the exact grid and read back, a spectrum computed on the worker thread, and a
// forced frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/fft_window.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "modules/daq/data_acquisition_module.h"
#include "nodes/common/container/vx_data.h"
#include "session/client_session.h"
#include "telemetry/metrics/counter_set.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace data_acquisition_peer_test {
namespace {

constexpr const char* kSample = "/dev1234/demods/0/sample";
// 10 kHz on the peer's 60 MHz clock.
constexpr uint64_t kTicksPerSample = 6000;
constexpr double kPi = 3.141592653589793;

class DaqPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)->setDouble(NodePath("/dev1234/demods/0/rate"), 10000.0);
    peer.ok(std::string("wave ") + kSample + " saw period=1000000000 amp=1000000000");
    auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6));
    made = makeModule(CoreModuleType::DataAcquisitionModule, carrier, session, "", "");
    set("device", std::string("dev1234"));
    set("grid/mode", int64_t{4});
    set("grid/rows", int64_t{1});
    set("count", int64_t{1});
  }
  void TearDown() override { made->stop(); }

  template <typename V>
  void set(const std::string& name, V value) {
    made->set(std::string(DataAcquisitionModule::kModuleName) + "/" + name, value);
  }
  // The only grid of the read node `name`.
  VxDataChunk<CoreDouble>& grid(CoreNodeTree& tree, const std::string& name) {
    made->readNodes(tree);
    auto* node = dynamic_cast<VxData<CoreDouble>*>(tree[name].get());
    if (node == nullptr || node->size() != 1) {
      throw std::runtime_error("no single grid read for " + name);
    }
    return node->lastDataChunk();
  }
  // Columns hold consecutive samples: x = k where the timestamp is t0 + k dt.
  static void expectSamplesOnTheGrid(const std::vector<CoreDouble>& row) {
    for (size_t c = 1; c < row.size(); ++c) {
      ASSERT_EQ(row[c].timestamp - row[c - 1].timestamp, kTicksPerSample) << c;
      ASSERT_EQ(row[c].value - row[c - 1].value, 1.0) << c;
    }
  }

  testing::PeerProcess peer{{"--front", "binmsg", "--sim"}};
  const uint16_t port = peer.port("front");
  ExceptionCarrier carrier{16};
  std::shared_ptr<CoreModule> made;
};

TEST_F(DaqPeer, AnEdgeTriggerCutsAFrameOnTheExactGrid) {
  // x = k mod 2000: a rising crossing of 1000.5 every 0.2 s.
  peer.ok(std::string("wave ") + kSample + " saw period=2000 amp=2000");
  set("triggernode", std::string(kSample) + ".x");
  set("type", int64_t{1});
  set("level", 1000.5);
  set("delay", -0.001);
  set("grid/cols", int64_t{100});
  made->subscribe(std::string(kSample) + ".x");
  made->execute();
  ASSERT_TRUE(testing::waitFinished(*made, std::chrono::seconds(30)));
  EXPECT_EQ(made->progress(), 1.0);
  // The duration follows the stream's spacing: 100 samples of 100 us.
  EXPECT_NEAR(made->getDouble(std::string(DataAcquisitionModule::kModuleName) + "/duration"), 0.01, 1e-9);
  CoreNodeTree tree;
  const VxDataChunk<CoreDouble>& chunk = grid(tree, std::string(kSample) + ".x");
  ASSERT_EQ(chunk.data.size(), 100u);
  expectSamplesOnTheGrid(chunk.data);
  // The crossing of 1000.5 lies 1 ms (10 samples) after the first column.
  EXPECT_EQ(chunk.data.front().value, 991.0);
  const ChunkHeader& header = *chunk.header;
  EXPECT_TRUE(isFinished(header));
  EXPECT_EQ(header.gridCols, 100u);
  EXPECT_TRUE(header.flags & kChunkExactSampling);
  EXPECT_DOUBLE_EQ(header.gridColDelta, 1e-4);
  ASSERT_EQ(header.triggerTimestamps.size(), 1u);
  EXPECT_GE(header.triggerTimestamps[0], chunk.data[9].timestamp);
  EXPECT_LE(header.triggerTimestamps[0], chunk.data[10].timestamp);
  // A read takes the finished grid: the next one has none.
  CoreNodeTree again;
  made->readNodes(again);
  EXPECT_TRUE(again.empty() || again[std::string(kSample) + ".x"]->size() == 0);
}

TEST_F(DaqPeer, AContinuousSpectrumIsTheWindowedTransformOfTheFrame) {
  constexpr size_t kCols = 64;
  set("type", int64_t{0});
  set("grid/cols", int64_t{kCols});
  set("fft/window", int64_t{1});
  made->subscribe(std::string(kSample) + ".x");
  made->subscribe(std::string(kSample) + ".xiy.fft.abs");
  made->execute();
  ASSERT_TRUE(testing::waitFinished(*made, std::chrono::seconds(30)));
  CoreNodeTree tree;
  made->readNodes(tree);
  auto* x = dynamic_cast<VxData<CoreDouble>*>(tree[std::string(kSample) + ".x"].get());
  auto* spectrum = dynamic_cast<VxData<CoreDouble>*>(tree[std::string(kSample) + ".xiy.fft.abs"].get());
  ASSERT_TRUE(x != nullptr && spectrum != nullptr);
  ASSERT_EQ(spectrum->size(), 1u);
  const std::vector<CoreDouble>& samples = x->lastDataChunk().data;
  ASSERT_EQ(samples.size(), kCols);
  expectSamplesOnTheGrid(samples);
  // x + iy = k over the frame, Hann-windowed, scaled by 1 / (gain n); negative frequencies first.
  const std::shared_ptr<const FftWindow> window = makeFftWindow(FftWindowType::Hann, kCols);
  const std::vector<CoreDouble>& bins = spectrum->lastDataChunk().data;
  ASSERT_EQ(bins.size(), kCols);
  for (size_t col = 0; col < kCols; ++col) {
    const size_t k = (col + kCols / 2) % kCols;
    std::complex<double> sum;
    for (size_t i = 0; i < kCols; ++i) {
      const double v = samples[i].value * window->w(i);
      sum += v * std::polar(1.0, -2.0 * kPi * static_cast<double>(k * i) / kCols);
    }
    const double want = std::abs(sum) / (window->gain(false) * kCols);
    EXPECT_NEAR(bins[col].value, want, 1e-9 * (1.0 + want)) << "column " << col;
  }
  const ChunkHeader& header = *spectrum->lastChunkHeader();
  EXPECT_TRUE(isFreqDomain(header));
  EXPECT_DOUBLE_EQ(header.gridColDelta, 10000.0 / kCols);
  EXPECT_DOUBLE_EQ(header.gridColOffset, -10000.0 / 2);
}

TEST_F(DaqPeer, AForcedTriggerCutsAFrameWhereNoneWouldFire) {
  set("triggernode", std::string(kSample) + ".x");
  set("type", int64_t{1});
  set("level", 1e12);
  set("grid/cols", int64_t{20});
  made->subscribe(std::string(kSample) + ".x");
  made->execute();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(made->finished());
  made->trigger();
  ASSERT_TRUE(testing::waitFinished(*made, std::chrono::seconds(30)));
  CoreNodeTree tree;
  const VxDataChunk<CoreDouble>& chunk = grid(tree, std::string(kSample) + ".x");
  ASSERT_EQ(chunk.data.size(), 20u);
  expectSamplesOnTheGrid(chunk.data);
}

// With the spectrum enabled the module keeps the demodulator at the frequency span; a rate set from outside
// becomes the new span, and the exact grid's duration follows the new sample spacing.
TEST_F(DaqPeer, ARateChangeBecomesTheSpanAndUpdatesTheDuration) {
  set("type", int64_t{0});
  set("count", int64_t{1000000});
  set("grid/cols", int64_t{16});
  set("spectrum/enable", int64_t{1});
  made->subscribe(std::string(kSample) + ".xiy.fft.abs");
  made->execute();
  const std::string duration = std::string(DataAcquisitionModule::kModuleName) + "/duration";
  const auto waitFor = [&](double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::abs(made->getDouble(duration) - seconds) > 1e-9 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return made->getDouble(duration);
  };
  // The span of 13 kHz on the 60 MHz clock: 4615 ticks a sample.
  EXPECT_NEAR(waitFor(16 * 4615 / 6e7), 16 * 4615 / 6e7, 1e-12);
  makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)->setDouble(NodePath("/dev1234/demods/0/rate"), 5000.0);
  EXPECT_NEAR(waitFor(16 * 12000 / 6e7), 16 * 12000 / 6e7, 1e-12);
  EXPECT_EQ(made->getDouble(std::string(DataAcquisitionModule::kModuleName) + "/spectrum/frequencyspan"), 5000.0);
}

// Every polled event is counted by trigger type and value type; the demodulator's watched settings arrive
// as internal subscriptions.
TEST_F(DaqPeer, PolledEventsAreCountedWithTheirSubscriptionState) {
  set("type", int64_t{0});
  set("endless", int64_t{1});
  set("grid/cols", int64_t{10});
  made->subscribe(std::string(kSample) + ".x");
  made->execute();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A watched setting changed while the module runs.
  makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)->setDouble(NodePath("/dev1234/demods/0/timeconstant"), 2e-3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  made->stop();
  const std::string metrics =
      std::dynamic_pointer_cast<DataAcquisitionModule>(made)->counterSet().metricsRegistry().serialize();
  for (const char* line :
       {R"(polled_events_total{triggerType="continuous", valueType="DemodSample"})",
        R"(polled_events_total{triggerType="continuous", valueType="DoubleDataTS"})",
        R"(daq_subscription_stats_total{has_externals="true", has_internals="false", path="/dev1234/demods/0/sample", regex_match="false", trigger_node="false"})",
        R"(daq_subscription_stats_total{has_externals="false", has_internals="true", path="/dev1234/demods/0/timeconstant", regex_match="true", trigger_node="false"})"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << "\n" << metrics;
  }
}

// A read the module thread does not serve in time is withdrawn: the caller keeps its own tree. The loop
// serves reads between its steps, so a read with no time to wait is tried until one misses.
TEST_F(DaqPeer, AReadThatTimesOutTakesItsTreeBack) {
  auto module = std::dynamic_pointer_cast<DataAcquisitionModule>(made);
  module->setReadTimeout(std::chrono::milliseconds(0));
  bool missed = false;
  for (int attempt = 0; attempt < 1000 && !missed; ++attempt) {
    CoreNodeTree tree;
    tree["/mine"] = nullptr;
    try {
      made->readNodes(tree);
    } catch (const VXAPIException& e) {
      EXPECT_STREQ(e.what(), "Timeout during read.");
      EXPECT_TRUE(tree.contains("/mine"));
      missed = true;
    }
  }
  EXPECT_TRUE(missed);
  module->setReadTimeout(std::chrono::seconds(8));
  CoreNodeTree later;
  later["/mine"] = nullptr;
  made->readNodes(later);
  EXPECT_FALSE(later.contains("/mine"));
}

// Burst acquisitions on the newest family's demodulator vectors, from a Cap'n Proto kernel and as vector transfers
// split into frames on binary messages: every vector block is a burst whose trigger index the block carries. Once
// the module runs, the peer numbers the blocks 1, 2, 3, skips two indexes (6, 7), repeats 7 and goes on at 9:
// frames are cut at the blocks on the exact grid, the indexes left out become rows of NaN within the grid, and
// the repeated index makes no row. The spacing, 5994 ticks, is one the binary-message header's rate divider
// (units of 37 ticks) carries exactly.
struct BurstFront {
  const char* name;
  std::vector<std::string> arguments;
  const char* setup;  // peer command before the acquisition, or none
};

class DaqBurstPeer : public ::testing::TestWithParam<BurstFront> {};

TEST_P(DaqBurstPeer, VectorBlocksAreBurstsNumberedByTheirTriggerIndex) {
  constexpr uint64_t kBurstTicks = 5994;
  testing::PeerProcess peer{GetParam().arguments};
  const uint16_t port = peer.port("front");
  makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)->setDouble(NodePath("/dev1234/demods/0/rate"), 6e7 / kBurstTicks);
  peer.ok(std::string("wave ") + kSample + " saw period=1000000000 amp=1000000000");
  if (GetParam().setup != nullptr) peer.ok(GetParam().setup);
  ExceptionCarrier carrier{16};
  auto made = makeModule(CoreModuleType::DataAcquisitionModule, carrier,
                         std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6)),
                         "", "");
  const std::string prefix = std::string(DataAcquisitionModule::kModuleName) + "/";
  made->set(prefix + "device", std::string("dev1234"));
  made->set(prefix + "type", int64_t{9});
  made->set(prefix + "triggernode", std::string(kSample) + ".x");
  made->set(prefix + "holdoff/time", 0.0);
  made->set(prefix + "grid/mode", int64_t{4});
  made->set(prefix + "grid/cols", int64_t{20});
  constexpr size_t kRows = 12;
  made->set(prefix + "grid/rows", int64_t{kRows});
  // Endless: a grid waiting for its next frame is never filled up with NaN rows for lack of time.
  made->set(prefix + "endless", int64_t{1});
  made->subscribe(std::string(kSample) + ".x");
  made->execute();
  // Until now the blocks carry index 0: at most one frame, whose repetitions make none.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  peer.ok(std::string("burst ") + kSample + " start=1 skip=3:2 repeat=5");
  // The first finished grid.
  std::vector<CoreDouble> cells;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (cells.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    CoreNodeTree tree;
    made->readNodes(tree);
    auto* node = dynamic_cast<VxData<CoreDouble>*>(tree[std::string(kSample) + ".x"].get());
    for (size_t i = 0; node != nullptr && i < node->size() && cells.empty(); ++i) {
      const auto& chunk = *std::next(node->begin(), static_cast<std::ptrdiff_t>(i));
      if (chunk->header && isFinished(*chunk->header)) {
        cells = chunk->data;
      }
    }
  }
  made->stop();
  ASSERT_EQ(cells.size(), kRows * 20);
  std::string pattern;
  for (size_t r = 0; r < kRows; ++r) {
    const auto row = cells.begin() + static_cast<std::ptrdiff_t>(r * 20);
    const bool nan = std::all_of(row, row + 20, [](const CoreDouble& c) { return std::isnan(c.value); });
    pattern += nan ? 'N' : 'D';
    // Rows of data hold consecutive samples from their block's first one (the first row may begin before the
    // oldest sample the module kept).
    for (size_t c = 1; c < 20 && !nan && r > 0; ++c) {
      ASSERT_EQ(row[c].timestamp - row[c - 1].timestamp, kBurstTicks) << r << " " << c;
      ASSERT_EQ(row[c].value - row[c - 1].value, 1.0) << r << " " << c;
    }
  }
  // Indexes 4 and 5 left out, 6 and 7 (with its repetition), 8 left out, then 9 onwards.
  EXPECT_EQ(std::count(pattern.begin(), pattern.end(), 'N'), 3) << pattern;
  EXPECT_NE(pattern.find("DNNDDND"), std::string::npos) << pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Fronts, DaqBurstPeer,
    ::testing::Values(BurstFront{"CapnpVectors", {"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN"}, nullptr},
                      BurstFront{"BinmsgVectorTransfers",
                                 {"--front", "binmsg", "--sim", "--devices", "dev1234:KVTEN"},
                                 "vectors /dev1234/demods/0/sample frames=3"}),
    [](const ::testing::TestParamInfo<BurstFront>& info) { return std::string(info.param.name); });

// Data that reaches the module's session for a path the module never subscribed is warned of, at most once
// in 5 s.
TEST(DaqPeerWarnings, DataNobodyConsumesIsWarnedOfThrottled) {
  logging::testing::LogCapture capture;
  testing::PeerProcess peer{{"--front", "binmsg", "--sim"}};
  auto client = makeModuleSession("127.0.0.1", peer.port("front"), VX_API_LEVEL6);
  client->subscribe(NodePath("/dev1234/demods/1/sample"));
  ExceptionCarrier carrier{16};
  auto made = makeModule(CoreModuleType::DataAcquisitionModule, carrier,
                         std::make_shared<ClientModuleSession>(std::move(client)), "", "");
  const std::string prefix = std::string(DataAcquisitionModule::kModuleName) + "/";
  made->set(prefix + "device", std::string("dev1234"));
  made->set(prefix + "type", int64_t{0});
  made->subscribe(std::string(kSample) + ".x");
  made->execute();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  made->stop();
  const std::string text = capture.text();
  const std::string warning = "Received data for an unsubscribed node '/dev1234/demods/1/sample'.";
  EXPECT_NE(text.find(warning), std::string::npos);
  EXPECT_EQ(text.find(warning), text.rfind(warning));
  EXPECT_EQ(text.find("unsubscribed node '/dev1234/demods/0/sample'"), std::string::npos);
}

}  // namespace
}  // namespace data_acquisition_peer_test
}  // namespace oxmira
