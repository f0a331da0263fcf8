// The PLL advisor module: its first response, the rate and bandwidth rules of its settings, advice
// against reference values computed independently (golden/pll_advice_golden.py), advice that does
// not depend on the one before, hostile settings, and the road through the API session.

#include "modules/pid-advisor/pll_advisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/session/api_session.h"
#include "io/protocol/session/client/kestro_version_check.h"
#include "io/protocol/session/client/session_config.h"
#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "support/peer_process.h"
#include "support/temp_dir.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace pll_advisor_test {
namespace {

using testing::RecordingModuleSession;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Output of golden/pll_advice_golden.py (golden/pll_advice_golden.txt).
struct Golden {
  double target;
  int64_t order;
  double demodbw, rate, p, i, pllbw, pm, pmfreq;
};
const std::vector<Golden> kGolden = {
    {100.0, 1, 145.00065, 109863.28125, -1.2513074805980642, -1.409395814121142, 102.23601000000006,
     65.14997847277284, 65.36181000000005},
    {1000.0, 2, 1717.9452102, 439453.125, -11.200841253589534, -108.82829796939556, 1067.802609999999,
     63.360014501210365, 609.93081},
    {10000.0, 4, 21721.154438999998, 3515625.0, -92.8666240661427, -6671.634758133806, 10183.374310000003,
     62.58001810791897, 5207.171210000002},
    {30000.0, 1, 73116.74058, 14062500.0, -308.2748114457182, -99422.38021097382, 30960.483509999987,
     65.15003203790543, 17194.186709999994},
};

class PllAdvisorModule : public ::testing::Test {
 protected:
  void SetUp() override {
    module = std::dynamic_pointer_cast<PllAdvisor>(
        makeModule(CoreModuleType::PllAdvisor, carrier, std::make_shared<RecordingModuleSession>(), "", ""));
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override { module->stop(); }

  double get(const std::string& name) { return module->getDouble("pllAdvisor/" + name); }
  CoreAdvisorWave bode() {
    const CoreNodeTree tree = module->getNodes("pllAdvisor/bode");
    for (const auto& [path, node] : tree) {
      const auto& data = static_cast<const VxData<CoreAdvisorWave>&>(*node);
      if (!data.empty() && !data.back()->data.empty()) return data.back()->data.back();
    }
    return CoreAdvisorWave();
  }
  // Starts the module and waits for the response of the defaults.
  void executeAndAwaitResponse() {
    module->execute();
    ASSERT_TRUE(waitUntil([&] { return bode().size() > 0; }));
  }
  void advise(double target, int64_t order) {
    module->set("pllAdvisor/targetbw", target);
    module->set("pllAdvisor/order", order);
    module->set("pllAdvisor/calculate", int64_t{1});
    ASSERT_TRUE(waitUntil([&] { return module->getInt("pllAdvisor/calculate") == 0; }));
  }
  void expectResultsAreConsistent() {
    EXPECT_EQ(module->getInt("pllAdvisor/stable"), get("pm") >= 60 ? 1 : 0);
    EXPECT_EQ(module->getInt("pllAdvisor/targetfail"), get("targetbw") > get("pllbw") ? 1 : 0);
  }

  ExceptionCarrier carrier{16};
  std::shared_ptr<PllAdvisor> module;
};

TEST_F(PllAdvisorModule, TheDefaultsAreComputedAtStartAndPublished) {
  EXPECT_EQ(get("demodbw"), 20000.0);
  EXPECT_EQ(get("center"), 1e7);
  EXPECT_EQ(get("q"), 1000.0);
  EXPECT_EQ(get("targetbw"), 10000.0);
  EXPECT_THROW(module->set("pllAdvisor/pllbw", 5.0), VXAPIException);
  const std::string json = module->listNodesJson("pllAdvisor/*", 0);
  EXPECT_EQ(json.find("[empty]"), std::string::npos) << json;
  executeAndAwaitResponse();
  EXPECT_EQ(get("rate"), 14062500.0);
  EXPECT_EQ(get("p"), 1.0);
  EXPECT_EQ(get("i"), 0.0);
  const CoreAdvisorWave wave = bode();
  const auto& grid = wave.doubleSignal("grid");
  ASSERT_EQ(grid.size(), 250u);
  EXPECT_DOUBLE_EQ(grid.front(), 0.1);
  EXPECT_NEAR(grid.back(), 2e5, 1e-9);
  EXPECT_EQ(wave.doubleSignal("x").size(), 250u);
  EXPECT_GT(get("pllbw"), 0.0);
  expectResultsAreConsistent();
}

TEST_F(PllAdvisorModule, RatesRoundToTheLoopRatesAndTheBandwidthIsCapped) {
  executeAndAwaitResponse();
  struct Case {
    double rate;
    double published;
  };
  const std::vector<Case> cases = {{3000000, 3515625},   {100, 109863.28125}, {14062500, 14062500},
                                   {1e12, 14062500},     {-5, 14062500},      {kNaN, 14062500},
                                   {kInf, 14062500},     {1757812.5, 1757812.5}};
  for (const Case& c : cases) {
    module->set("pllAdvisor/rate", c.rate);
    ASSERT_TRUE(waitUntil([&] { return get("rate") == c.published; })) << c.rate;
  }
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  module->set("pllAdvisor/demodbw", 2e6);
  ASSERT_TRUE(waitUntil([&] { return get("demodbw") == 1e6; }));
  EXPECT_NE(capture.text().find("Demodulator bandwidth larger than 1MHz is not supported for PLL."),
            std::string::npos);
}

TEST_F(PllAdvisorModule, AdviceMatchesTheReferenceAndDoesNotDependOnThePreviousOne) {
  executeAndAwaitResponse();
  const auto expectGolden = [&](const Golden& g) {
    EXPECT_EQ(get("demodbw"), g.demodbw) << g.target;
    EXPECT_EQ(get("rate"), g.rate) << g.target;
    EXPECT_EQ(module->getInt("pllAdvisor/order"), g.order);
    EXPECT_NEAR(get("p"), g.p, 1e-9 * std::abs(g.p)) << g.target;
    EXPECT_NEAR(get("i"), g.i, 1e-9 * std::abs(g.i)) << g.target;
    EXPECT_EQ(get("d"), 0.0);
    EXPECT_NEAR(get("pllbw"), g.pllbw, 1e-3) << g.target;
    EXPECT_NEAR(get("pm"), g.pm, 1e-6) << g.target;
    EXPECT_NEAR(get("pmfreq"), g.pmfreq, 1e-3) << g.target;
    expectResultsAreConsistent();
  };
  // The first advice of a fresh module: never an integral gain of 0.
  advise(kGolden[0].target, kGolden[0].order);
  EXPECT_NE(get("i"), 0.0);
  expectGolden(kGolden[0]);
  for (size_t k = 1; k < kGolden.size(); ++k) {
    advise(kGolden[k].target, kGolden[k].order);
    expectGolden(kGolden[k]);
  }
  // Changed gains between two advices do not change the second.
  module->set("pllAdvisor/i", 1e-3);
  module->set("pllAdvisor/p", -7.0);
  advise(kGolden[1].target, kGolden[1].order);
  expectGolden(kGolden[1]);
  // The response to the published gains follows the advice; once it is there the settings are quiet: no further
  // response (a module that kept recomputing would never settle here).
  std::decay_t<decltype(bode().doubleSignal("x"))> before;
  ASSERT_TRUE(waitUntil([&] {
    auto now = bode().doubleSignal("x");
    const bool settled = !before.empty() && now == before;
    before = std::move(now);
    if (!settled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return settled;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(bode().doubleSignal("x"), before);
}

TEST_F(PllAdvisorModule, TableEdgesAndAnIllegalOrder) {
  executeAndAwaitResponse();
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  // Order 9 is advised as order 1 with its own margin target.
  advise(100.0, 9);
  EXPECT_NE(capture.text().find("Illegal demodulator order 9."), std::string::npos) << capture.text();
  EXPECT_EQ(module->getInt("pllAdvisor/order"), 1);
  EXPECT_EQ(get("demodbw"), 145.00065);
  // Above the table's last row the target is clamped before the quadratic: for order 1 the last
  // row at 65439.58 Hz.
  advise(1e6, 1);
  const double y = 65439.58;
  EXPECT_EQ(get("demodbw"), 1.02 * ((y * y * 0.005325029 + y * -600.3738) + 17290350.0));
}

TEST_F(PllAdvisorModule, HostileSettingsFailTheirStepAndTheModuleGoesOn) {
  executeAndAwaitResponse();
  // An order the filter does not have, and non-finite bandwidths and targets: each step fails or
  // publishes, never hangs, and the module serves the next advice.
  module->set("pllAdvisor/order", int64_t{12});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  module->set("pllAdvisor/order", int64_t{-3});
  module->set("pllAdvisor/demodbw", kNaN);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (double target : {kNaN, -1.0, 0.0, kInf, 1e300}) {
    advise(target, 2);
  }
  advise(kGolden[1].target, kGolden[1].order);
  EXPECT_NEAR(get("p"), kGolden[1].p, 1e-9 * std::abs(kGolden[1].p));
  EXPECT_EQ(carrier.popException(), nullptr) << "the module thread did not end";
}

TEST_F(PllAdvisorModule, SetsAndReadsDuringAnAdviceReturn) {
  executeAndAwaitResponse();
  module->set("pllAdvisor/calculate", int64_t{1});
  const auto begin = std::chrono::steady_clock::now();
  for (int k = 0; k < 20; ++k) {
    module->set("pllAdvisor/center", 1e6 + k);
    EXPECT_EQ(get("center"), 1e6 + k);
    EXPECT_TRUE(std::isfinite(get("pllbw")));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60)) << "watchdog";
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pllAdvisor/calculate") == 0; }));
  EXPECT_EQ(get("center"), 1e6 + 19) << "stored, not used";
}

// The road of a C++ caller: the API session's factory for the kind, its sets, execute and reads.
TEST(PllAdvisorApi, AdviceThroughTheApiSession) {
  testing::PeerProcess peer({"--front", "binmsg", "--devices", "dev1234"});
  testing::TempDir dir;
  ApiSession session;
  session.init("127.0.0.1", peer.port("front"),
               SessionConfig(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off),
               VX_API_LEVEL6, dir.file("save"));
  const VXModuleHandle handle = session.pllAdvisor();
  EXPECT_EQ(session.moduleType(handle), CoreModuleType::PllAdvisor);
  const Golden& g = kGolden[2];
  session.setDouble(handle, "targetbw", g.target);
  session.setInt(handle, "order", g.order);
  session.execute(handle);
  session.setInt(handle, "calculate", 1);
  // The defaults' response publishes the base rate; the advice publishes its own.
  ASSERT_TRUE(waitUntil([&] {
    return session.getInt(handle, "calculate") == 0 && session.getDouble(handle, "rate") == g.rate;
  }));
  EXPECT_NEAR(session.getDouble(handle, "p"), g.p, 1e-9 * std::abs(g.p));
  EXPECT_NEAR(session.getDouble(handle, "i"), g.i, 1e-9 * std::abs(g.i));
  EXPECT_EQ(session.getDouble(handle, "rate"), g.rate);
  EXPECT_EQ(session.getInt(handle, "stable"), 1);
  session.clear(handle);
  session.disconnect();
}

}  // namespace
}  // namespace pll_advisor_test
}  // namespace oxmira
