// The zoom FFT module: its parameter limits and refusals, and against the loopback peer's simulated device (a
// sine shape on a demodulator stream): short spectra growing to the full length, the tone in its bin, the
// loop count, reads while running and after finish, missing samples that start the spectra over, and many
// modules at once on busy servers. The spectra are taken over both protocols: binary messages carry demodulator
// samples, a Cap'n Proto kernel the newest family's demodulator vectors.

#include "modules/zoom-fft/zoom_fft_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_spectrum_wave.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"
#include "utils/scope_exit.h"

namespace oxmira {
namespace {

using SpectrumNode = VxData<CoreSpectrumWave>;

constexpr const char* kSample = "/dev1234/demods/0/sample";

std::string sampleOf(const std::string& device) {
  return "/" + device + "/demods/0/sample";
}

// A zoom FFT on a session of its own to the peer at `port`, with short waits.
std::shared_ptr<ZoomFFTModule> makeZoomFFT(uint16_t port, ExceptionCarrier& carrier) {
  auto session = std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", port, VX_API_LEVEL6));
  auto module = std::dynamic_pointer_cast<ZoomFFTModule>(makeModule(CoreModuleType::ZoomFFT, carrier, session, "", ""));
  if (module) {
    module->setTimings({std::chrono::milliseconds(1), std::chrono::milliseconds(20), std::chrono::milliseconds(1),
                        std::chrono::milliseconds(8000)});
  }
  return module;
}

// Starts `module` on demodulator 0 of `device`, whose 1 ms samples (1 kHz) have an x that is a sine of `period`
// samples: a tone at 1000 / period Hz. `peer` sends a command to the peer.
void startTone(ZoomFFTModule& module, const std::string& device, int64_t bit, int period,
               const std::function<std::string(const std::string&)>& peer) {
  peer("wave " + sampleOf(device) + " sine period=" + std::to_string(period));
  module.set("zoomFFT/device", device);
  module.set("zoomFFT/bit", bit);
  module.set("zoomFFT/window", int64_t{0});
  module.subscribe(sampleOf(device));
  module.execute();
}

// A zoom FFT on the peer's simulated dev1234 over the protocol `front`, its clock paused.
class ZoomFFTPeerBase : public ::testing::Test {
 protected:
  explicit ZoomFFTPeerBase(std::string front) : front_(std::move(front)) {}

  void SetUp() override {
    peer = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", front_, "--sim", "--clock-paused", "--devices", "dev1234"});
    module = makeZoomFFT(peer->port("front"), carrier);
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override { module->stop(); }

  void set(const std::string& name, int64_t value) { module->set("zoomFFT/" + name, value); }
  void set(const std::string& name, double value) { module->set("zoomFFT/" + name, value); }
  // A set as callers make it; its error (raised on the module thread) comes back with the next get.
  // The refusal the set raises itself ("<no exception>" for none); the next get raises nothing.
  std::string setAndCollect(const std::string& name, int64_t value) {
    const std::string refusal = testing::messageOf<Exception>([&] { set(name, value); });
    EXPECT_EQ(testing::messageOf<Exception>([&] { (void)module->getInt("zoomFFT/bit"); }), "<no exception>");
    return refusal;
  }
  void start(int64_t bit, int period) {
    startTone(*module, "dev1234", bit, period, [this](const std::string& line) { return peer->ok(line); });
  }
  bool waitProgress(double progress) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (module->progress() != progress) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  const CoreSpectrumWave& lastWave(const CoreNodeTree& tree) {
    const auto& node = dynamic_cast<const SpectrumNode&>(*tree.at(kSample));
    return node.lastDataChunk().data.back();
  }

  const std::string front_;
  ExceptionCarrier carrier{16};
  std::unique_ptr<testing::PeerProcess> peer;
  std::shared_ptr<ZoomFFTModule> module;
};

// The spectra, over both protocols.
class ZoomFFTPeer : public ZoomFFTPeerBase, public ::testing::WithParamInterface<const char*> {
 protected:
  ZoomFFTPeer() : ZoomFFTPeerBase(GetParam()) {}
};

// What does not depend on the protocol: parameters, and the stop of a thread in a stalled binary-message get.
class ZoomFFTBinmsgPeer : public ZoomFFTPeerBase {
 protected:
  ZoomFFTBinmsgPeer() : ZoomFFTPeerBase("binmsg") {}
};

// bit and mode are clamped to their ranges, overlap to [0, 0.99] (written back), an unknown window is refused
// and keeps the old one; none of it ends the module thread, which goes on to compute spectra.
TEST_F(ZoomFFTBinmsgPeer, LimitsAndRefusalsLeaveTheModuleWorking) {
  struct Case {
    const char* name;
    int64_t value;
    int64_t readBack;
  };
  const std::vector<Case> cases = {{"bit", 40, 24}, {"bit", -3, 0},  {"bit", 24, 24}, {"mode", 9, 4},
                                   {"mode", -1, 0}, {"mode", 4, 4},  {"window", 16, 16}};
  for (const Case& c : cases) {
    set(c.name, c.value);
    EXPECT_EQ(module->getInt(std::string("zoomFFT/") + c.name), c.readBack) << c.name << " " << c.value;
  }
  EXPECT_EQ(setAndCollect("window", 5), "Unknown window type 5 for zoom FFT.");
  EXPECT_EQ(module->getInt("zoomFFT/window"), 16);
  EXPECT_EQ(setAndCollect("window", int64_t{1} << 40), "Unknown window type 1099511627776 for zoom FFT.");
  set("overlap", 1.5);
  EXPECT_EQ(module->getDouble("zoomFFT/overlap"), 0.99);
  set("overlap", -1.0);
  EXPECT_EQ(module->getDouble("zoomFFT/overlap"), 0.0);
  set("endless", int64_t{1});
  start(4, 8);
  peer->ok("emit " + std::string(kSample) + " 32");
  ASSERT_TRUE(waitProgress(1.0));
  CoreNodeTree tree;
  module->readNodes(tree);
  // Mode 4 is single-sided: 16 / 2 + 1 points.
  EXPECT_EQ(lastWave(tree).size(), 9u);
  EXPECT_EQ(lastWave(tree).settings().spectrummode, 4);
  EXPECT_EQ(carrier.popException(), nullptr);
}

// Spectra of 16, 32, 64 and 128 points grow in the one wave of the first chunk, then the full 256-point spectrum
// counts as the loop and finishes the module; its peak lies where a DFT of the sine puts it. Reads after finish
// copy the results, so a second read gets them again.
TEST_P(ZoomFFTPeer, TheToneLandsInItsBinAndTheLoopFinishesTheModule) {
  start(8, 16);
  for (int i = 0; i < 5; ++i) peer->ok("emit " + std::string(kSample) + " 64");
  ASSERT_TRUE(testing::waitFinished(*module, std::chrono::seconds(30)));
  for (int read = 0; read < 2; ++read) {
    CoreNodeTree tree;
    module->readNodes(tree);
    const auto& node = dynamic_cast<const SpectrumNode&>(*tree.at(kSample));
    ASSERT_EQ(node.size(), 1u);
    ASSERT_EQ(node.lastDataChunk().data.size(), 1u);
    const CoreSpectrumWave& wave = node.lastDataChunk().data.back();
    ASSERT_EQ(wave.size(), 255u);
    EXPECT_EQ(wave.settings().flags, 8u);
    EXPECT_DOUBLE_EQ(wave.settings().rate, 1000.0);
    const auto& grid = wave.doubleSignal("grid");
    const auto& r = wave.doubleSignal("r");
    size_t peak = 128;
    for (size_t i = 128; i < r.size(); ++i) {
      if (r[i] > r[peak]) peak = i;
    }
    EXPECT_DOUBLE_EQ(grid[peak], 62.5);
    EXPECT_NEAR(r[peak], 0.5, 1e-9);
    EXPECT_NEAR(r[254 - peak], 0.5, 1e-9);
  }
  EXPECT_EQ(module->progress(), 1.0);
}

// Samples that go missing restart the engine: the next spectrum is a 16-point one again. A read while running
// hands the results over and leaves a copy of the spectrum in progress, which keeps growing in place.
TEST_P(ZoomFFTPeer, MissingSamplesStartTheSpectraOver) {
  set("endless", int64_t{1});
  start(8, 16);
  for (int i = 0; i < 3; ++i) peer->ok("emit " + std::string(kSample) + " 64");
  ASSERT_TRUE(waitProgress(0.25));
  CoreNodeTree first;
  module->readNodes(first);
  EXPECT_EQ(lastWave(first).size(), 63u);
  EXPECT_EQ(peer->ok("gap " + std::string(kSample) + " 5"), "gap 1");
  peer->ok("emit " + std::string(kSample) + " 64");
  ASSERT_TRUE(waitProgress(16.0 / 256.0));
  CoreNodeTree second;
  module->readNodes(second);
  EXPECT_EQ(lastWave(second).size(), 15u);
  EXPECT_EQ(lastWave(second).settings().flags, 0u);
  EXPECT_FALSE(module->finished());
}

// A change of a subscribed demodulator's time constant reaches the module through its own subscription of the
// node: that engine starts over at 16-point spectra, with the new filter in the header.
TEST_P(ZoomFFTPeer, ATimeConstantChangeStartsTheEngineOver) {
  set("endless", int64_t{1});
  start(8, 16);
  for (int i = 0; i < 3; ++i) peer->ok("emit " + std::string(kSample) + " 64");
  ASSERT_TRUE(waitProgress(0.25));
  CoreNodeTree first;
  module->readNodes(first);
  const double bandwidth = lastWave(first).settings().bandwidth;
  peer->ok("set /dev1234/demods/0/timeconstant 0.01");
  // The change reaches the module before or after the samples of the first emit (it applies after the newest
  // sample); either way the spectrum after the second emit is a short one of a history started anew.
  peer->ok("emit " + std::string(kSample) + " 64");
  peer->ok("emit " + std::string(kSample) + " 64");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (module->progress() != 16.0 / 256.0 && module->progress() != 32.0 / 256.0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << module->progress();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  CoreNodeTree second;
  module->readNodes(second);
  EXPECT_LE(lastWave(second).size(), 31u);
  EXPECT_LT(lastWave(second).settings().bandwidth, bandwidth / 5);
}

// A module thread inside a round trip that the server never answers, outside any request a caller waits for: a
// set queued while the module runs restarts it, and the restart reads the demodulator's filter settings. stop
// gives the step its grace, interrupts the call and ends the thread within a few seconds, raising nothing; the
// queued set that never ran is logged, not thrown, and the thread ends as stopped.
TEST_F(ZoomFFTBinmsgPeer, StopEndsAThreadStuckInARoundTrip) {
  module->setTimeouts({std::chrono::milliseconds(300), std::chrono::milliseconds(5000), std::chrono::milliseconds(500)});
  set("endless", int64_t{1});
  start(8, 16);
  ASSERT_FALSE(module->finished());
  peer->ok("fault front request=getValueRequest path=/dev1234/demods/0/timeconstant stall count=always");
  module->set("zoomFFT/overlap", 0.5);
  // The thread is inside the stalled read once the set has left the queue and no answer came.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(module->stop());
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(500));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(module->isRunning());
  // The connection error of the interrupted call is the stop's own doing: nothing reaches the carrier.
  EXPECT_EQ(carrier.popException(), nullptr);
}

// Many zoom FFTs at once, each on a loopback server of its own, each sent the five emits of the tone test as soon
// as its start returns. A server this busy may take a module's subscriptions of its demodulator's filter
// settings, which are sent without a wait, only after emits the test sent later; every module still finishes on
// those emits, as the filter values come ahead of the samples instead of starting the spectra over behind them.
class ZoomFFTManyAtOnce : public ::testing::TestWithParam<const char*> {};

TEST_P(ZoomFFTManyAtOnce, EveryModuleFinishesOnTheSamplesSentAfterItsStart) {
  constexpr int kModules = 24;
  std::vector<std::string> failures(kModules);
  std::vector<std::thread> threads;
  for (int i = 0; i < kModules; ++i) {
    threads.emplace_back([&, i] {
      try {
        testing::PeerProcess peer({"--front", GetParam(), "--sim", "--clock-paused", "--devices", "dev1234"});
        ExceptionCarrier carrier(16);
        const auto module = makeZoomFFT(peer.port("front"), carrier);
        if (!module) {
          failures[i] = "no zoom FFT module";
          return;
        }
        const ScopeExit stop([&module] { module->stop(); });
        const auto command = [&peer](const std::string& line) { return peer.ok(line); };
        startTone(*module, "dev1234", 8, 16, command);
        for (int emit = 0; emit < 5; ++emit) command("emit " + std::string(kSample) + " 64");
        if (!testing::waitFinished(*module, std::chrono::seconds(30))) {
          failures[i] = "not finished at progress " + std::to_string(module->progress());
        } else if (carrier.popException() != nullptr) {
          failures[i] = "the module thread raised";
        }
      } catch (const std::exception& e) {
        failures[i] = e.what();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kModules; ++i) EXPECT_EQ(failures[i], "") << "module " << i;
}

INSTANTIATE_TEST_SUITE_P(Fronts, ZoomFFTPeer, ::testing::ValuesIn(testing::kBothFronts),
                         testing::FrontName());
INSTANTIATE_TEST_SUITE_P(Fronts, ZoomFFTManyAtOnce, ::testing::ValuesIn(testing::kBothFronts),
                         testing::FrontName());

}  // namespace
}  // namespace oxmira
