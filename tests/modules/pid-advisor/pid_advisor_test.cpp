// The PID advisor module: its parameters and their callbacks, and its requests against the
// simulated device of the loopback peer (responses, advice, tuning on the PID plant, writing to
// the device, following the wiring).

#include "modules/pid-advisor/pid_advisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "modules/common/module_test_support.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/instances/core_advisor_wave.h"
#include "session/client_session.h"
#include "support/peer_process.h"
#include "threading/exception_carrier.h"

namespace oxmira {
namespace {

using testing::RecordingModuleSession;
// Exercises the PID advisor at three depths: the static gain quantisers alone, a module on a
// recording session for its parameters, and a started module talking to a simulated device in a
// peer process. The peer tests set parameters, call execute, then raise a request parameter such
// as calculate or todevice and poll until it reads 0. What reached the device is judged from the
// peer's log, so a test takes a mark before the request and looks only at the events after it.
// Results come back through bw, the gains and the wave nodes.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Polls `done` every 10 ms; false after the watchdog (never reached in a passing test).
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The condition is tested before the clock, so one that already holds returns at once without a
  // sleep. The limit is looked at between polls only, so a condition that blocks can overrun it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Checks the gains against the steps of each quantiser, with inputs chosen to hit zero, the
// smallest step, the changes of step size and the upper end.
TEST(PidAdvisorQuantisation, PllGainsTakeTheStepsThePllRealises) {
  struct Case {
    void (*quantise)(double&);
    double in;
    double out;
  };
  const std::vector<Case> cases = {
      {&PidAdvisor::nx4P, -1, 0},
      {&PidAdvisor::nx4P, 1e-21, 0},
      {&PidAdvisor::nx4P, 1e-5, 0.0010865431629271472},
      {&PidAdvisor::nx4P, 1, 920 / 920.35},
      {&PidAdvisor::nx4P, 1000, std::round(1000 * 920.35 * 0.00390625) * 256 / 920.35},
      {&PidAdvisor::nx4P, 1e9, 36458.06052045417},
      {&PidAdvisor::nx4I, 1e-6, 1.4912520340200542e-05},
      {&PidAdvisor::nx4I, 1, std::round(1.02322 * 65536) / 67057.74592},
      {&PidAdvisor::nx4I, 1000, std::round(1000 * 1.02322) / 1.02322},
      {&PidAdvisor::nx4I, 1e6, std::round(1e6 * 1.02322 * 0.015625) * 64 / 1.02322},
      {&PidAdvisor::nx4I, 2e7, 8198182.209104591},
      {&PidAdvisor::nx4D, -1, 0},
      {&PidAdvisor::nx4D, 1e-14, 5.760133289152527e-13},
      {&PidAdvisor::nx4D, 1e-9, std::round(1e-9 * 6781527100 * 256) / 1736070937600},
      {&PidAdvisor::nx4D, 1e-6, std::round(1e-6 * 6781527100) / 6781527100},
      {&PidAdvisor::nx4D, 1, 1.932765261676828e-05},
  };
  for (const Case& c : cases) {
    double x = c.in;
    c.quantise(x);
    // The comparison is exact on purpose: a quantised gain must be the very double that the step
    // count divided by the scale gives, not a value near it.
    EXPECT_EQ(x, c.out) << c.in;
  }
  // Ties the decimal literal that later tests expect for a P gain of 1 to the fraction it comes
  // from.
  EXPECT_EQ(920 / 920.35, 0.9996197098929754);
}

// A module without a device: its parameters and callbacks.
class PidAdvisorParameters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory's result is narrowed to the advisor; a module of another class would give null
    // here, which the assertion catches before a test uses it.
    module = std::dynamic_pointer_cast<PidAdvisor>(
        makeModule(CoreModuleType::PidAdvisor, carrier, std::make_shared<RecordingModuleSession>(), "", ""));
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override { module->stop(); }

  // Declared before the module so that it is destroyed after it, as the module was built with this
  // carrier.
  ExceptionCarrier carrier{16};
  std::shared_ptr<PidAdvisor> module;
};

TEST_F(PidAdvisorParameters, AllParametersStartAtTheirDefaults) {
  // Integer parameters stand in the same table as the real ones, since getDouble reads both. The
  // table also covers results such as bw and pm, which start at 0.
  const std::vector<std::pair<const char*, double>> numbers = {
      {"tf/input", 1},          {"tf/output", 1},           {"tf/closedloop", 1},          {"pid/p", 1},
      {"pid/i", 100000},        {"pid/d", 0},               {"pid/dlimittimeconstant", 0}, {"pid/rate", 14060000},
      {"pid/mode", 3},          {"pid/targetbw", 10000},    {"pid/autobw", 1},             {"pid/autolimit", 1},
      {"demod/timeconstant", 0.0001}, {"demod/order", 4},   {"demod/harmonic", 1},         {"dut/source", 0},
      {"dut/delay", 0},         {"dut/gain", 1},            {"dut/bw", 1000},              {"dut/fcenter", 100000},
      {"dut/damping", 0.707},   {"dut/q", 10},              {"display/freqstart", 0.01},   {"display/freqstop", 10000},
      {"display/timestart", 0}, {"display/timestop", 60},   {"bw", 0},                     {"targetfail", 0},
      {"pm", 0},                {"pmfreq", 0},              {"stable", 0},                 {"auto", 1},
      {"calculate", 0},         {"tune", 0},                {"index", 0},                  {"progress", 0},
      {"advancedmode", 0},      {"response", 0},            {"todevice", 0},               {"tuner/mode", 3},
      {"tuner/averagetime", 0.05}};
  for (const auto& [path, value] : numbers) {
    EXPECT_EQ(module->getDouble(std::string("pidAdvisor/") + path), value) << path;
  }
  EXPECT_EQ(module->getString("pidAdvisor/pid/type"), "pid");
  EXPECT_EQ(module->getString("pidAdvisor/device"), "");
  // The waves are looked up by the end of their path, so the check does not depend on how the
  // listing writes the part before the name.
  const auto nodes = module->listNodes("pidAdvisor/*", 0);
  for (const char* wave : {"bode", "step", "impulse"}) {
    EXPECT_NE(std::find_if(nodes.begin(), nodes.end(),
                           [&](const std::string& n) { return n.ends_with(std::string("/") + wave); }),
              nodes.end())
        << wave;
  }
  EXPECT_TRUE(module->finished()) << "nothing runs before execute";
  // Every parameter is described, and the enumerations take their keywords.
  const std::string json = module->listNodesJson("pidAdvisor/*", 0);
  // A parameter without a description would show up as this placeholder in the listing.
  EXPECT_EQ(json.find("[empty]"), std::string::npos) << json;
  // The JSON text escapes the slash, so the raw string has to contain the backslash as well.
  EXPECT_NE(json.find(R"(rad\/s)"), std::string::npos) << "pmfreq is angular";
  // The path is given without the module name here and read back with it: both forms reach the
  // same parameter. The keyword vco is stored as the number 5.
  module->set("dut/source", std::string("vco"));
  EXPECT_EQ(module->getInt("pidAdvisor/dut/source"), 5);
}

TEST_F(PidAdvisorParameters, PllModeQuantisesTheGainsAndLimitsClamp) {
  module->set("pidAdvisor/pid/type", std::string("PLL"));
  module->set("pidAdvisor/pid/p", 1.0);
  module->set("pidAdvisor/pid/i", 20000000.0);
  module->set("pidAdvisor/pid/d", -1.0);
  EXPECT_EQ(module->getDouble("pidAdvisor/pid/p"), 0.9996197098929754);
  EXPECT_EQ(module->getDouble("pidAdvisor/pid/i"), 8198182.209104591);
  EXPECT_EQ(module->getDouble("pidAdvisor/pid/d"), 0.0);
  module->set("pidAdvisor/pid/type", std::string("pid"));
  // P is given anew after the return to pid, so the check concerns a gain set in this mode and not
  // whatever became of the quantised one.
  module->set("pidAdvisor/pid/p", 1.0);
  EXPECT_EQ(module->getDouble("pidAdvisor/pid/p"), 1.0);
  // Limits of the table.
  module->set("pidAdvisor/demod/order", int64_t{9});
  // A value outside its limits is not an error but moves to the nearer limit: order 9 becomes 8,
  // mode 0 becomes 1 and rate 2e9 becomes 1e9.
  module->set("pidAdvisor/pid/mode", int64_t{0});
  module->set("pidAdvisor/pid/rate", 2e9);
  EXPECT_EQ(module->getInt("pidAdvisor/demod/order"), 8);
  EXPECT_EQ(module->getInt("pidAdvisor/pid/mode"), 1);
  EXPECT_EQ(module->getDouble("pidAdvisor/pid/rate"), 1e9);
  // The loop bandwidth is a result of the module, so a set from outside is refused with an
  // exception instead of being clamped or ignored.
  EXPECT_THROW(module->set("pidAdvisor/bw", 5.0), VXAPIException);
}

// ---- against the simulated device --------------------------------------------------------------

class PidAdvisorPeer : public ::testing::Test {
 protected:
  // `tunerStreamRate` 0: the module's own rate.
  void start(const std::string& model = "RMDEN", uint64_t iterationLimit = 40, double tunerStreamRate = 0) {
    // The model text is appended to the first device's name, so it can carry further devices:
    // "RMDEN,dev5678:NX4" makes dev1234 an RMDEN and dev5678 an NX4.
    peer = std::make_unique<testing::PeerProcess>(
        std::vector<std::string>{"--front", "binmsg", "--sim", "--devices", "dev1234:" + model});
    auto session =
        std::make_shared<ClientModuleSession>(makeModuleSession("127.0.0.1", peer->port("front"), VX_API_LEVEL6));
    module = SharedOnly<PidAdvisor>::makeShared(carrier, session, "", "");
    // The limit and the stream rate are set before start, so they are in place when the module
    // begins to work. The small default limit keeps the fits short.
    module->setIterationLimit(iterationLimit);
    if (tunerStreamRate > 0) module->setTunerStreamRate(tunerStreamRate);
    module->start();
  }
  void TearDown() override {
    // The module exists only after a test has called start, hence the check. It is stopped while
    // the peer is still alive.
    if (module) module->stop();
  }
  // Execute, then wait for the first automatic response.
  void executeAndAwaitResponse() {
    // The step wave serves as the sign of a finished response. A timed-out assertion leaves this
    // helper only, and the calling test goes on to its own checks.
    module->execute();
    ASSERT_TRUE(waitUntil([&] { return wave("step").size() > 0; }));
  }
  // Returns a copy of the newest sample in the newest chunk of the named wave. Before anything is
  // published it returns an empty wave, so a size of 0 means no result yet. The cast is unchecked,
  // so the name must be that of an advisor wave.
  CoreAdvisorWave wave(const std::string& name) {
    const CoreNodeTree tree = module->getNodes("pidAdvisor/" + name);
    for (const auto& [path, node] : tree) {
      const auto& data = static_cast<const VxData<CoreAdvisorWave>&>(*node);
      if (path.ends_with("/" + name) && !data.empty() && !data.back()->data.empty()) return data.back()->data.back();
    }
    return CoreAdvisorWave();
  }
  // (path, value) of the sets the peer received since `since`, in order.
  std::vector<std::pair<std::string, double>> sets(uint64_t since) { return peer->numericSets(since); }
  // The number of the newest event in the peer's log.
  uint64_t mark() { return peer->log().size(); }
  // A path that was not written gives NaN, which equals nothing, so an EXPECT_EQ on the result
  // fails for a missing write as well as for a wrong one.
  double lastSet(uint64_t since, const std::string& path) {
    double last = kNaN;
    for (const auto& [p, v] : sets(since)) {
      if (p == path) last = v;
    }
    return last;
  }

  // Members are destroyed in reverse order: first the module, then the peer it talks to, then the
  // carrier.
  ExceptionCarrier carrier{16};
  std::unique_ptr<testing::PeerProcess> peer;
  std::shared_ptr<PidAdvisor> module;
};

TEST_F(PidAdvisorPeer, TheResponseOfTheDemodulatorPathIsItsClosedForm) {
  start();
  // The open path from the input block to the demodulator: the filter alone, a fourth-order
  // low-pass with DC gain 2^-1/2 behind its dead time.
  module->set("pidAdvisor/device", std::string("dev1234"));
  module->set("pidAdvisor/tf/input", int64_t{0});
  module->set("pidAdvisor/tf/output", int64_t{1});
  module->set("pidAdvisor/tf/closedloop", int64_t{0});
  module->set("pidAdvisor/advancedmode", int64_t{1});
  module->set("pidAdvisor/display/freqstart", 1.0);
  module->set("pidAdvisor/display/freqstop", 1000.0);
  module->set("pidAdvisor/display/timestart", 0.0);
  // The span of 4 ms is 40 filter time constants, so the step response has settled well before its
  // end.
  module->set("pidAdvisor/display/timestop", 0.004);
  executeAndAwaitResponse();
  // The default demod/timeconstant, which this test leaves alone. The delay below is the
  // demodulator delay of the RMD family.
  const double tau = 1e-4;
  const double delay = 1.2e-06;
  const double gain = std::pow(2.0, -0.5);
  const CoreAdvisorWave bode = wave("bode");
  const auto& grid = bode.doubleSignal("grid");
  ASSERT_EQ(grid.size(), 500u);
  EXPECT_DOUBLE_EQ(grid.front(), 1.0);
  EXPECT_DOUBLE_EQ(grid.back(), 1000.0);
  // A stride of 37 spreads 14 points over the 500 of the grid, from k 0 to k 481.
  for (size_t k = 0; k < grid.size(); k += 37) {
    const std::complex<double> s(0, 2 * std::numbers::pi * grid[k]);
    // Four equal first-order sections multiply to the fourth power, and the dead time turns the
    // phase without changing the magnitude.
    const std::complex<double> expected = gain / std::pow(1.0 + tau * s, 4) * std::exp(-s * delay);
    EXPECT_NEAR(bode.doubleSignal("x")[k], expected.real(), 1e-9) << grid[k];
    EXPECT_NEAR(bode.doubleSignal("y")[k], expected.imag(), 1e-9) << grid[k];
  }
  // The Erlang step of four sections.
  const CoreAdvisorWave step = wave("step");
  const auto& times = step.doubleSignal("grid");
  ASSERT_EQ(times.size(), 250u);
  for (size_t k = 0; k < times.size(); k += 11) {
    // Before the dead time has passed u is held at 0, where the formula gives exactly 0. One time
    // constant after it u is 1 and the value is 0.7071 * (1 - 0.3679 * 2.6667), about 0.0134.
    const double u = std::max(0.0, times[k] - delay) / tau;
    const double erlang = gain * (1 - std::exp(-u) * (1 + u + u * u / 2 + u * u * u / 6));
    // The tolerance is far wider than for the Bode points, yet still below 0.3 percent of the
    // final value 0.7071.
    EXPECT_NEAR(step.doubleSignal("x")[k], erlang, 2e-3) << times[k];
    EXPECT_EQ(step.doubleSignal("y")[k], 0.0);
  }
  // This run publishes no impulse wave, so the helper returns its empty one.
  EXPECT_EQ(wave("impulse").size(), 0u);
  EXPECT_EQ(module->getDouble("pidAdvisor/display/freqstop"), 1000.0);
  EXPECT_GT(module->getDouble("pidAdvisor/bw"), 0.0);
}

TEST_F(PidAdvisorPeer, CalculateFitsTheGainsChoosesTheRateAndEndsWithPublication) {
  start();
  module->set("pidAdvisor/device", std::string("dev1234"));
  module->set("pidAdvisor/pid/targetbw", 100.0);
  executeAndAwaitResponse();
  module->set("pidAdvisor/calculate", int64_t{1});
  // The module puts calculate back to 0 when the advice has ended, so the results are read only
  // after that.
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pidAdvisor/calculate") == 0; }));
  // k = floor(log2(14062500 / 1e6)) = 3.
  EXPECT_EQ(module->getDouble("pidAdvisor/pid/rate"), 14062500.0 / 8);
  EXPECT_EQ(module->getDouble("pidAdvisor/progress"), 1.0);
  EXPECT_NE(module->getDouble("pidAdvisor/pid/p"), 1.0);
  EXPECT_NE(module->getDouble("pidAdvisor/pid/i"), 100000.0);
  EXPECT_TRUE(std::isfinite(module->getDouble("pidAdvisor/bw")));
  // The automatic bandwidth: 5 times the target for the fourth-order filter.
  const double tc = module->getDouble("pidAdvisor/demod/timeconstant");
  // The 3 dB bandwidth of four equal sections, solved from the time constant the module chose: 500
  // Hz corresponds to about 1.385e-4 s.
  EXPECT_NEAR(std::sqrt(std::pow(2.0, 0.25) - 1) / (2 * std::numbers::pi * tc), 500.0, 1e-6);
}

TEST_F(PidAdvisorPeer, ToDeviceWritesTheSettingsInOrder) {
  start();
  module->set("pidAdvisor/device", std::string("dev1234"));
  module->set("pidAdvisor/auto", int64_t{0});
  module->set("pidAdvisor/dut/source", int64_t{3});
  module->set("pidAdvisor/dut/fcenter", 1e6);
  module->set("pidAdvisor/dut/q", 100.0);
  // Differs from the default of 1, so finding 2.5 on the device shows that the parameter itself
  // was written.
  module->set("pidAdvisor/pid/p", 2.5);
  module->execute();
  struct Case {
    double q;
    double limit;
  };
  // With fcenter at 1e6, a q of 100 gives limits of 50000 either side, which is 5 * fcenter / q. A
  // q of 0 allows no such division, and the limits are half of fcenter.
  for (const Case c : {Case{100, 50000}, Case{0, 500000}}) {
    module->set("pidAdvisor/dut/q", c.q);
    // Taken anew in each pass, so the second pass is not compared with the writes of the first.
    const uint64_t since = mark();
    module->set("pidAdvisor/todevice", int64_t{1});
    // The upper limit is the last write of the sequence, so once it is logged the earlier ones are
    // there too.
    peer->awaitLog("\"path\":\"/dev1234/pids/0/limitupper\"", since);
    EXPECT_EQ(module->getInt("pidAdvisor/todevice"), 0);
    const std::vector<std::pair<std::string, double>> expected = {
        {"/dev1234/pids/0/p", 2.5},
        {"/dev1234/pids/0/i", 100000},
        {"/dev1234/pids/0/d", 0},
        {"/dev1234/pids/0/rate", 14060000},
        {"/dev1234/pids/0/dlimittimeconstant", 0},
        {"/dev1234/pids/0/demod/order", 4},
        {"/dev1234/pids/0/demod/timeconstant", 0.0001},
        {"/dev1234/pids/0/demod/harmonic", 1},
        {"/dev1234/pids/0/center", 1e6},
        {"/dev1234/pids/0/limitlower", -c.limit},
        {"/dev1234/pids/0/limitupper", c.limit}};
    // Comparing whole vectors checks order and values together, and also fails on a write that is
    // missing, doubled or extra.
    EXPECT_EQ(sets(since), expected) << c.q;
  }
}

TEST_F(PidAdvisorPeer, ToDeviceOnNx4AndInPllMode) {
  start("NX4");
  module->set("pidAdvisor/device", std::string("dev1234"));
  module->set("pidAdvisor/auto", int64_t{0});
  module->set("pidAdvisor/dut/source", int64_t{3});
  module->set("pidAdvisor/dut/fcenter", 1e6);
  module->set("pidAdvisor/dut/q", 100.0);
  module->set("pidAdvisor/pid/dlimittimeconstant", 1e-9);
  // Clamped to the NX4 rate: 1.4426950408889 / 426000.
  EXPECT_EQ(module->getDouble("pidAdvisor/pid/dlimittimeconstant"), 1.4426950408889 / 426000);
  module->execute();
  uint64_t since = mark();
  module->set("pidAdvisor/todevice", int64_t{1});
  // On this type the range comes last, so it takes the place of the upper limit as the sign of a
  // complete write.
  peer->awaitLog("\"path\":\"/dev1234/pids/0/range\"", since);
  std::vector<std::string> paths;
  for (const auto& [path, value] : sets(since)) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev1234/pids/0/p", "/dev1234/pids/0/i", "/dev1234/pids/0/d",
                                             "/dev1234/pids/0/demod/order", "/dev1234/pids/0/demod/timeconstant",
                                             "/dev1234/pids/0/demod/harmonic", "/dev1234/pids/0/center",
                                             "/dev1234/pids/0/range"}));
  // The same fcenter and q give limits of 50000 either side on the RMDEN; here that half-width
  // goes out as a single positive number.
  EXPECT_EQ(lastSet(since, "/dev1234/pids/0/range"), 50000.0);

  module->set("pidAdvisor/pid/type", std::string("pll"));
  since = mark();
  module->set("pidAdvisor/todevice", int64_t{1});
  // In PLL mode the settings go to the plls branch, where the harmonic is written last.
  peer->awaitLog("\"path\":\"/dev1234/plls/0/harmonic\"", since);
  paths.clear();
  for (const auto& [path, value] : sets(since)) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/dev1234/plls/0/autotimeconstant", "/dev1234/plls/0/autopid",
                                             "/dev1234/plls/0/p", "/dev1234/plls/0/i", "/dev1234/plls/0/d",
                                             "/dev1234/plls/0/timeconstant", "/dev1234/plls/0/order",
                                             "/dev1234/plls/0/harmonic"}));
  EXPECT_EQ(lastSet(since, "/dev1234/plls/0/autotimeconstant"), 0.0);
  // P was not set after the change of type, so this shows that a gain already present, the default
  // 1, reaches the device quantised too.
  EXPECT_EQ(lastSet(since, "/dev1234/plls/0/p"), 0.9996197098929754) << "the quantised gain";
}

// A device of another type is advised with its own type's parameters: on the NX4 the settings go out in its form
// (no rate, the range instead of the two limits), after an RMD whose type was read first.
TEST_F(PidAdvisorPeer, ANewDeviceOfAnotherTypeIsAdvisedWithItsOwnType) {
  start("RMDEN,dev5678:NX4");
  module->set("pidAdvisor/auto", int64_t{0});
  module->set("pidAdvisor/dut/source", int64_t{3});
  module->set("pidAdvisor/dut/q", 100.0);
  module->execute();
  // Selects the device, asks for the write and returns the last path element of each set in order,
  // so demod/order appears as order. The argument last must name the final node of that type's
  // sequence, or the list could be read too early.
  const auto written = [&](const std::string& device, const char* last) {
    const uint64_t since = mark();
    module->set("pidAdvisor/device", device);
    module->set("pidAdvisor/todevice", int64_t{1});
    peer->awaitLog("\"path\":\"/" + device + "/pids/0/" + last + "\"", since);
    std::vector<std::string> paths;
    for (const auto& [path, value] : sets(since)) paths.push_back(path.substr(path.rfind('/') + 1));
    return paths;
  };
  EXPECT_EQ(written("dev1234", "limitupper"),
            (std::vector<std::string>{"p", "i", "d", "rate", "dlimittimeconstant", "order", "timeconstant",
                                      "harmonic", "center", "limitlower", "limitupper"}));
  // Has to follow the RMDEN call: settings left over from the first type would show here as a rate
  // or as two limits.
  EXPECT_EQ(written("dev5678", "range"),
            (std::vector<std::string>{"p", "i", "d", "order", "timeconstant", "harmonic", "center", "range"}));
  EXPECT_EQ(carrier.popException(), nullptr);
}

TEST_F(PidAdvisorPeer, TheModuleFollowsTheWiringOfADeviceWrittenInCapitals) {
  start();
  module->set("pidAdvisor/device", std::string("DEV1234"));
  executeAndAwaitResponse();
  // The bandwidth with the original wiring. A later change of it is the visible sign that the
  // module noticed the new input and computed again, as the test itself requests nothing.
  const double before = module->getDouble("pidAdvisor/bw");
  // An auxiliary input has no demodulator filter: a much wider loop.
  peer->ok("set /dev1234/pids/0/input 4");
  ASSERT_TRUE(waitUntil([&] { return module->getDouble("pidAdvisor/bw") != before; }, std::chrono::seconds(20)));
}

// A new device moves the wiring the module follows from the old device's nodes to the new one's, in the module's
// step. Subscriptions that wait for their answer never get one here: the set, and a get right after it, return within
// the short flush time-out all the same, since the subscriptions change without waiting for an answer.
TEST_F(PidAdvisorPeer, ANewDeviceMovesTheFollowedWiringWithoutHoldingTheSet) {
  start("RMDEN,dev5678:RMDEN");
  // Set before the device is chosen, so the short time-outs already apply to the first
  // subscriptions.
  module->setTimeouts({std::chrono::milliseconds(300), std::chrono::seconds(5), std::chrono::milliseconds(500)});
  module->set("pidAdvisor/device", std::string("dev1234"));
  executeAndAwaitResponse();
  // The stalls begin only after the first device has been subscribed and answered. They hit the
  // two request kinds that wait for an answer, and count=always keeps them in force for the rest
  // of the test.
  for (const char* request : {"unsubscribeRequest", "subscribeRequest"}) {
    peer->ok(std::string("fault front request=") + request + " stall count=always");
  }
  const uint64_t since = mark();
  module->set("pidAdvisor/device", std::string("dev5678"));
  EXPECT_EQ(module->getString("pidAdvisor/device"), "dev5678");
  const auto requested = [&](const std::string& kind, const std::string& path) {
    // The log is fetched again at each poll, from the mark on, so requests that the module's
    // thread sends later are found as well. Kind and path must stand in the same event.
    for (const std::string& line : peer->log(since)) {
      if (line.find("\"kind\":\"" + kind + "\"") != std::string::npos &&
          line.find("\"path\":\"" + path + "\"") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  // These four nodes describe the wiring, and the wildcard covers all PIDs of a device. Both
  // halves are checked, as a missing unsubscribe would leave the module following the old device.
  for (const char* node : {"input", "output", "inputchannel", "outputchannel"}) {
    EXPECT_TRUE(waitUntil([&] { return requested("asyncUnsubscribeRequest", std::string("/dev1234/pids/*/") + node); }))
        << node;
    EXPECT_TRUE(waitUntil([&] { return requested("asyncSubscribeRequest", std::string("/dev5678/pids/*/") + node); }))
        << node;
  }
  EXPECT_EQ(carrier.popException(), nullptr);
}

TEST_F(PidAdvisorPeer, TuningLeavesTheBestGainsOnTheDeviceAndAnInterruptTheStartGains) {
  // Every trial of the tuning averages the error stream, and a stream faster than the client decodes
  // (sanitizer builds) makes each trial wait for a longer backlog: a tenth of the usual rate, over a ten
  // times longer average, keeps the 440 samples a trial and the plant's answer.
  constexpr double kRate = 22000;
  // The limit of 12 iterations keeps a pass short, so that the test sees one finish and can then
  // interrupt a later one.
  start("RMDEN", 12, kRate);
  // The plant's minimum is at p 1.5, i 120000; the tuning starts from the device's gains.
  peer->ok("set /dev1234/pids/0/p 1");
  peer->ok("set /dev1234/pids/0/i 100000");
  module->set("pidAdvisor/device", std::string("dev1234"));
  module->set("pidAdvisor/auto", int64_t{0});
  module->set("pidAdvisor/tuner/averagetime", 0.02);
  module->execute();
  uint64_t since = mark();
  module->set("pidAdvisor/tune", int64_t{1});
  // The first pass ends with the best vertex written to the device and the parameters.
  ASSERT_TRUE(waitUntil([&] { return module->getDouble("pidAdvisor/pid/i") != 100000.0; }));
  const double p = module->getDouble("pidAdvisor/pid/p");
  const double i = module->getDouble("pidAdvisor/pid/i");
  // The start gains, p 1 and i 100000, are 0.5 + 0.2 = 0.7 away in this measure, so anything below
  // 0.7 is an improvement.
  EXPECT_LT(std::abs(p - 1.5) + std::abs(i - 120000) / 1e5, 0.7) << "closer to the plant's minimum";
  // Stop in the middle of a later pass: the device gets that pass's start gains back.
  peer->awaitLog("\"path\":\"/dev1234/pids/0/p\"", mark());
  module->set("pidAdvisor/tune", int64_t{0});
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pidAdvisor/tune") == 0; }));
  // Leaves the last writes time to arrive in the peer's log before they are compared with the
  // parameters.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(lastSet(since, "/dev1234/pids/0/p"), module->getDouble("pidAdvisor/pid/p"));
  EXPECT_EQ(lastSet(since, "/dev1234/pids/0/i"), module->getDouble("pidAdvisor/pid/i"));
  EXPECT_EQ(lastSet(since, "/dev1234/pids/0/stream/rate"), kRate);
}

TEST_F(PidAdvisorPeer, TuningStreamsTheErrorAtItsOwnRateUnlessTold) {
  start();
  module->set("pidAdvisor/device", std::string("dev1234"));
  module->set("pidAdvisor/auto", int64_t{0});
  // At 220000 samples a second this is again 440 samples a trial.
  module->set("pidAdvisor/tuner/averagetime", 0.002);
  module->execute();
  const uint64_t since = mark();
  module->set("pidAdvisor/tune", int64_t{1});
  peer->awaitLog("\"path\":\"/dev1234/pids/0/stream/rate\"", since);
  // The rate has been written by now, so the tuning can be stopped without waiting for a pass to
  // end.
  module->set("pidAdvisor/tune", int64_t{0});
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pidAdvisor/tune") == 0; }));
  EXPECT_EQ(lastSet(since, "/dev1234/pids/0/stream/rate"), 220000.0);
}

TEST_F(PidAdvisorPeer, NonFiniteSettingsFailTheResponseAndSetsDuringAdviceReturn) {
  // The large iteration limit makes the advice below long enough to be still running when the sets
  // arrive.
  start("RMDEN", 100000);
  module->set("pidAdvisor/device", std::string("dev1234"));
  executeAndAwaitResponse();
  const double bw = module->getDouble("pidAdvisor/bw");
  module->set("pidAdvisor/dut/gain", kNaN);
  module->set("pidAdvisor/response", int64_t{1});
  // The request returns to 0 after a failure as well, so the wait ends either way and the
  // unchanged bandwidth tells the two apart.
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pidAdvisor/response") == 0; }));
  EXPECT_EQ(module->getDouble("pidAdvisor/bw"), bw) << "nothing published";
  // The gain must be finite again, or the advice below would fail at once instead of running.
  module->set("pidAdvisor/dut/gain", 1.0);
  // A long advice: sets and reads are served at once, each ending the advice.
  module->set("pidAdvisor/calculate", int64_t{1});
  const auto begin = std::chrono::steady_clock::now();
  for (int k = 0; k < 5; ++k) {
    module->set("pidAdvisor/dut/delay", 1e-6 * k);
    // Both sides compute the same product, so exact equality holds if the read returns the value
    // just set and not an older one.
    EXPECT_EQ(module->getDouble("pidAdvisor/dut/delay"), 1e-6 * k);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20)) << "watchdog";
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pidAdvisor/calculate") == 0; }));
}

TEST_F(PidAdvisorPeer, ADeviceTypeOfNoFamilyFailsTheStepsAndTheModuleGoesOn) {
  start("ZZTOP");
  module->set("pidAdvisor/device", std::string("dev1234"));
  module->execute();
  // The type text belongs to no family, so the step fails, yet the request still has to return to
  // 0.
  module->set("pidAdvisor/response", int64_t{1});
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pidAdvisor/response") == 0; }));
  // A second request of another kind shows that the module still serves its queue after the first
  // failure.
  module->set("pidAdvisor/calculate", int64_t{1});
  ASSERT_TRUE(waitUntil([&] { return module->getInt("pidAdvisor/calculate") == 0; }));
  EXPECT_EQ(module->getDouble("pidAdvisor/bw"), 0.0) << "nothing published";
  EXPECT_EQ(wave("step").size(), 0u);
  EXPECT_EQ(carrier.popException(), nullptr) << "the module thread did not end";
}

}  // namespace
}  // namespace oxmira
