// The precompensation advisor module without a device: its test signals, the realisable settings
// written back by its handlers, the published waves and latency, and hostile settings.

#include "modules/pid-advisor/precomp_advisor.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "logging/log_capture.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "nodes/common/instances/core_vector_data.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace precomp_advisor_test {
namespace {

using testing::RecordingModuleSession;
constexpr double kFs = 2.4e9;

class PrecompAdvisorModule : public ::testing::Test {
 protected:
  void SetUp() override {
    module = std::dynamic_pointer_cast<PrecompAdvisor>(makeModule(CoreModuleType::PrecompensationAdvisor, carrier,
                                                                  std::make_shared<RecordingModuleSession>(), "", ""));
    ASSERT_NE(module, nullptr);
    module->execute();
  }
  void TearDown() override { module->stop(); }

  CoreAdvisorWave wave(const std::string& name) {
    const CoreNodeTree tree = module->getNodes("precompensationAdvisor/wave/output/" + name);
    for (const auto& [path, node] : tree) {
      const auto& data = static_cast<const VxData<CoreAdvisorWave>&>(*node);
      if (!data.empty() && !data.back()->data.empty()) return data.back()->data.back();
    }
    return CoreAdvisorWave();
  }
  std::vector<double> x(const std::string& name) { return wave(name).doubleSignal("x"); }
  std::vector<double> grid(const std::string& name) { return wave(name).doubleSignal("grid"); }
  double get(const std::string& name) { return module->getDouble("precompensationAdvisor/" + name); }
  void set(const std::string& name, double value) { module->set("precompensationAdvisor/" + name, value); }
  void set(const std::string& name, int64_t value) { module->set("precompensationAdvisor/" + name, value); }
  void setVector(const std::string& name, const std::vector<double>& v) {
    module->set("precompensationAdvisor/" + name, CoreVectorData(v));
  }

  ExceptionCarrier carrier{16};
  std::shared_ptr<PrecompAdvisor> module;
};

TEST_F(PrecompAdvisorModule, ANewModuleShowsAStepThroughNoFilter) {
  const auto g = grid("initialwave");
  const auto v = x("initialwave");
  ASSERT_EQ(g.size(), 1500u);
  EXPECT_EQ(g.front(), -96 / kFs);
  EXPECT_EQ(g.back(), 1403 / kFs);
  EXPECT_EQ(v[96], 0.0);
  EXPECT_EQ(v[97], 1.0);
  EXPECT_EQ(x("forwardwave"), v);
  EXPECT_EQ(x("backwardwave"), v);
  EXPECT_EQ(wave("forwardwave").doubleSignal("y"), std::vector<double>(1500, 0.0));
  EXPECT_EQ(get("latency/value"), 0.0);
  EXPECT_EQ(get("samplingfreq"), kFs);
  EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/source"), 0);
  const std::string json = module->listNodesJson("precompensationAdvisor/*", 0);
  EXPECT_EQ(json.find("[empty]"), std::string::npos) << json;
  module->set("precompensationAdvisor/wave/input/source", std::string("impulse"));
  EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/source"), 1);
  const auto impulse = x("initialwave");
  EXPECT_EQ(impulse[96], 1.0);
  EXPECT_EQ(impulse[97], 0.0);
}

TEST_F(PrecompAdvisorModule, LengthsAndSources) {
  struct Case {
    int64_t length;
    size_t points;
  };
  for (const Case c : {Case{50, 200}, Case{3000, 3000}}) {
    set("wave/input/length", c.length);
    EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/length"), static_cast<int64_t>(c.points));
    EXPECT_EQ(x("initialwave").size(), c.points);
  }
  set("wave/input/source", int64_t{7});
  EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/source"), 0);
  EXPECT_EQ(x("initialwave")[97], 1.0);
}

TEST_F(PrecompAdvisorModule, InputVectorsAreResampled) {
  set("wave/input/samplingfreq", 1e6);
  set("wave/input/gain", 2.0);
  set("wave/input/offset", 0.5);
  set("wave/input/delay", 1e-6);
  setVector("wave/input/inputvector", std::vector<double>{0, 1});
  set("wave/input/source", int64_t{3});
  EXPECT_EQ(module->getString("precompensationAdvisor/wave/input/statusstring"), "OK");
  EXPECT_EQ(module->getInt("precompensationAdvisor/wave/input/length"), 2401);
  auto v = x("initialwave");
  ASSERT_EQ(v.size(), 2401u);
  EXPECT_DOUBLE_EQ(v.front(), 0.5);
  EXPECT_DOUBLE_EQ(v.back(), 2.5);
  EXPECT_DOUBLE_EQ(grid("initialwave").front(), 1e-6) << "the delay shifts the grid only";
  setVector("wave/input/inputvector", std::vector<double>{0, 1, 0});
  EXPECT_EQ(x("initialwave").size(), 4801u);
  EXPECT_DOUBLE_EQ(x("initialwave")[2400], 2.5);
  struct Refusal {
    std::vector<double> values;
    double rate;
    const char* status;
  };
  const std::vector<Refusal> refusals = {
      {{1}, 1e6, "Source wave contains less than 2 samples, resampling impossible - ignoring"},
      {{0, 1}, kFs, "Resampling of the source wave to the target sample frequency will result in less than 200 "
                    "samples - ignoring"},
      {{0, 1}, 1, "Resampling of the source wave to the target sample frequency will result in more than 10M "
                  "samples - ignoring"},
      {{0, 1}, 0, "Resampling of the source wave to the target sample frequency will result in more than 10M "
                  "samples - ignoring"},
  };
  for (const Refusal& r : refusals) {
    logging::testing::LogCapture capture({}, logging::Severity::warning);
    set("wave/input/samplingfreq", r.rate);
    setVector("wave/input/inputvector", r.values);
    EXPECT_EQ(module->getString("precompensationAdvisor/wave/input/statusstring"), r.status);
    EXPECT_EQ(x("initialwave").size(), 4801u) << "the previous wave stays";
    EXPECT_NE(capture.text().find(std::string("precompensationAdvisor: ") + r.status), std::string::npos);
  }
}

TEST_F(PrecompAdvisorModule, SettingsBecomeRealisableAndTheWavesFollow) {
  set("exponentials/2/timeconstant", 1e-6);
  set("exponentials/2/amplitude", 0.1);
  EXPECT_NEAR(get("exponentials/2/timeconstant"), 9.999667504238153e-07, 1e-21);
  EXPECT_NEAR(get("exponentials/2/amplitude"), 0.10000239663017153, 1e-16);
  set("highpass/0/timeconstant", 1.0);
  EXPECT_NEAR(get("highpass/0/timeconstant"), 0.11184810666666667, 1e-16);
  set("bounces/0/delay", 1e-6);
  EXPECT_EQ(get("bounces/0/delay"), 248 / kFs);
  set("bounces/0/amplitude", 2.0);
  EXPECT_EQ(get("bounces/0/amplitude"), 1.0) << "clamped";
  setVector("fir/coefficients", std::vector<double>(41, 0.1));
  const CoreNodeTree fir = module->getNodes("precompensationAdvisor/fir/coefficients");
  ASSERT_FALSE(fir.empty());
  // Filters on: the forward wave differs from the step, and the latency adds up.
  for (int k = 0; k < 8; ++k) set("exponentials/" + std::to_string(k) + "/enable", int64_t{1});
  set("highpass/0/enable", int64_t{1});
  set("bounces/0/enable", int64_t{1});
  set("fir/enable", int64_t{1});
  EXPECT_EQ(get("latency/value"), 4.3333333333333335e-07);
  EXPECT_NE(x("forwardwave"), x("initialwave"));
  EXPECT_NE(x("backwardwave"), x("initialwave"));
  set("latency/enable", int64_t{1});
  EXPECT_DOUBLE_EQ(grid("forwardwave").front(), -96 / kFs + 4.3333333333333335e-07);
  EXPECT_EQ(grid("backwardwave").front(), -96 / kFs);
}

TEST_F(PrecompAdvisorModule, NonFiniteSettingsNeverEndTheModule) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  set("exponentials/0/enable", int64_t{1});
  set("highpass/0/enable", int64_t{1});
  set("bounces/0/enable", int64_t{1});
  for (const char* name : {"exponentials/0/timeconstant", "exponentials/0/amplitude", "highpass/0/timeconstant",
                           "bounces/0/delay", "wave/input/samplingfreq", "wave/input/gain"}) {
    set(name, nan);
    set(name, inf);
  }
  setVector("fir/coefficients", std::vector<double>{nan, inf, -inf});
  set("wave/input/source", int64_t{3});
  setVector("wave/input/inputvector", std::vector<double>{nan, 1, 2});
  set("wave/input/source", int64_t{0});
  EXPECT_EQ(x("initialwave").size(), 1500u);
  EXPECT_EQ(x("forwardwave").size(), 1500u);
  EXPECT_EQ(carrier.popException(), nullptr) << "the module thread did not end";
}

}  // namespace
}  // namespace precomp_advisor_test
}  // namespace oxmira
