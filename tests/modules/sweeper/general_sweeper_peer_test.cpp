// Sweeps of the general sweeper against the simulated devices of the test peer: the results must follow
// the device's own model of the measured signals, point by point.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/demodulator_filter.h"
#include "modules/sweeper/sweep_grids.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "support/exception_message.h"
#include "sweep_peer_support.h"
#include "sweeper_test_support.h"

namespace oxmira {
namespace {

using testing::messageOf;
using testing::SweeperHarness;
using namespace testing::sweeps;

struct SweepCase {
  std::string name;
  std::vector<std::string> devices;
  Params params;
  std::vector<Expectation> expected;
  // the grid as the results hold it
  std::vector<double> grid;
  size_t recordings = 1;
  // driven while the sweep runs; ends with the sweep finished or finishing
  std::function<void(testing::PeerProcess&, CoreModule&)> during = nullptr;
  // peer commands before the sweep
  std::vector<std::string> setup = {};
  // device nodes the sweep must have written
  std::vector<std::string> writes = {};
  // how long the subscribed data wait unpolled in the module's stream before the sweep is executed
  std::chrono::milliseconds queued{0};
};

void PrintTo(const SweepCase& c, std::ostream* out) {
  *out << c.name;
}

Params base(const std::string& device, double start, double stop, int64_t points) {
  return {{"device", device},   {"start", start},         {"stop", stop},       {"samplecount", points},
          {"averaging/sample", int64_t{3}}, {"averaging/time", 0.0}, {"averaging/tc", 0.0}};
}

class GeneralSweeperOnThePeer : public ::testing::TestWithParam<SweepCase> {};

TEST_P(GeneralSweeperOnThePeer, ResultsFollowTheDevice) {
  const SweepCase& c = GetParam();
  std::string devices;
  for (const auto& d : c.devices) devices += (devices.empty() ? "" : ",") + d;
  SweeperHarness harness({"--front", "binmsg", "--sim", "--transient", "3000", "--devices", devices});
  for (const auto& command : c.setup) harness.peer.ok(command);
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, c.params);
  for (const auto& e : c.expected) sweeper->subscribe(e.path);
  ASSERT_TRUE(SweeperHarness::general(*sweeper));
  std::this_thread::sleep_for(c.queued);
  sweeper->execute();
  if (c.during) {
    c.during(harness.peer, *sweeper);
  }
  ASSERT_TRUE(testing::waitFinished(*sweeper)) << "progress " << sweeper->progress();
  harness.rethrowModuleError();
  if (!c.during) {
    EXPECT_EQ(sweeper->progress(), 1.0);
  }
  expectRecordings(*sweeper, c.expected, c.grid, c.recordings);
  const auto written = setPaths(harness.peer);
  for (const auto& path : c.writes) {
    EXPECT_NE(std::find(written.begin(), written.end(), path), written.end()) << path;
  }
}

// Waits until the sweep has started its second loop, then finishes it.
void finishInTheSecondLoop(testing::PeerProcess&, CoreModule& module) {
  double last = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const double now = module.progress();
    if (now < last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Into the second loop's points before finishing.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  module.finish();
}

// The oscillator stood at the sweep's first value and the clock is paused: no data show the preparation's move
// away. The first point's wait ends at its bound with the warning, the point is set, and once the clock runs
// the sweep follows the device (the move and the set applied at one tick: the data show only the set).
void runTheClockAfterTheUnseenMove(testing::PeerProcess& peer, CoreModule&) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  const auto warned = [&] {
    const auto lines = capture.lines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("no data showed the move in time") != std::string::npos;
    });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!warned() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(warned());
  peer.ok("clock run");
}

std::vector<SweepCase> sweepCases() {
  const auto grid = linear(5e4, 1.5e5, 10);
  std::vector<double> bidirectional = linear(5e4, 1.5e5, 10);
  for (size_t i = 10; i-- > 0;) bidirectional.push_back(bidirectional[i]);
  std::vector<double> reverse(grid.rbegin(), grid.rend());
  const Params fast = base("dev1234", 5e4, 1.5e5, 10);
  const Params slow =
      with(base("dev1234", 0.2, 1.0, 5), {{"gridnode", std::string("sigouts/0/amplitude")}, {"settling/time", 0.05}});
  const Expectation byAmplitude{"/dev1234/demods/0/sample", [](double a) { return a * resonance(1e5); }};
  return {
      {"fast", {"dev1234:RMDEN"}, fast, {demod("/dev1234/demods/0/sample")}, grid},
      {"slow_amplitude", {"dev1234:RMDEN"}, slow, {byAmplitude}, linear(0.2, 1.0, 5)},
      // Data measured with the amplitude before the sweep (1 V) are still queued in the module's stream when the
      // points are set and echoed: they must neither start nor fill any point.
      {"slow_amplitude_behind_queued_data", {"dev1234:RMDEN"}, slow, {byAmplitude}, linear(0.2, 1.0, 5), 1,
       nullptr, {}, {}, std::chrono::milliseconds(300)},
      // A frequency sweep that no demodulator follows (a boxcar measures), on a device that gives no device time
      // (raw/stats/sync): every change of the frequency marks the samples of the next 19 ms, within the 20 ms
      // the points settle. No point may count a marked sample, nor one measured before its change, though
      // 300 ms of such data wait in the stream when the sweep starts.
      {"slow_frequency_without_device_time",
       {"dev1234:RMDEN"},
       with(base("dev1234", 1e4, 2e5, 20), {{"xmapping", int64_t{1}}, {"settling/time", 0.02}}),
       {{"/dev1234/boxcars/0/sample", [](double f) { return std::abs(resonance(f)); }, "value", nullptr}},
       detail::makeLogarithmicGrid(1e4, 2e5, 20),
       1,
       nullptr,
       {"del /dev1234/raw/stats/sync", "set /dev1234/boxcars/0/enable 1", "transient dev1234 1140000"},
       {},
       std::chrono::milliseconds(300)},
      {"two_devices",
       {"dev1234:RMDEN", "dev5678:RMDEN"},
       base("dev1234,dev5678", 5e4, 1.5e5, 10),
       {demod("/dev1234/demods/0/sample"), demod("/dev5678/demods/1/sample")},
       grid},
      {"two_devices_with_offset_clocks",
       {"dev1234:RMDEN", "dev5678:RMDEN"},
       base("dev1234,dev5678", 5e4, 1.5e5, 10),
       {demod("/dev1234/demods/0/sample"), demod("/dev5678/demods/1/sample")},
       grid,
       1,
       nullptr,
       {"offset dev5678 3000000"}},
      {"nx4", {"dev1234:NX4"}, fast, {demod("/dev1234/demods/0/sample")}, grid},
      {"fast_move_away_unseen",
       {"dev1234:RMDEN"},
       fast,
       {demod("/dev1234/demods/0/sample")},
       grid,
       1,
       runTheClockAfterTheUnseenMove,
       {"set /dev1234/oscs/0/freq 50000", "clock pause"}},
      {"loopcount_2", {"dev1234:RMDEN"}, with(fast, {{"loopcount", int64_t{2}}}), {demod("/dev1234/demods/0/sample")},
       grid, 2},
      {"endless", {"dev1234:RMDEN"}, with(fast, {{"endless", int64_t{1}}}), {demod("/dev1234/demods/0/sample")}, grid,
       1, finishInTheSecondLoop},
      {"binary", {"dev1234:RMDEN"}, with(fast, {{"scan", int64_t{1}}}), {demod("/dev1234/demods/0/sample")}, grid},
      {"bidirectional", {"dev1234:RMDEN"}, with(fast, {{"scan", int64_t{2}}}), {demod("/dev1234/demods/0/sample")},
       bidirectional},
      {"reverse", {"dev1234:RMDEN"}, with(fast, {{"scan", int64_t{3}}}), {demod("/dev1234/demods/0/sample")}, reverse},
      {"impedance_autorange",
       {"dev1234:RMDEN"},
       fast,
       {{"/dev1234/imps/0/sample", [](double f) { return 1000.0 * resonance(f); }, "realz", "imagz"}},
       grid,
       1,
       nullptr,
       {"set /dev1234/imps/0/auto/inputrange 1"},
       {"/dev1234/raw/impedance/minmaxreset", "/dev1234/currins/0/autorange", "/dev1234/sigins/0/autorange",
        "/dev1234/raw/sigins/0/rangestep/invalidatetime", "/dev1234/raw/currins/0/rangestep/minrange",
        "/dev1234/raw/impedance/rangesteptrigger"}},
  };
}

INSTANTIATE_TEST_SUITE_P(Sweeps, GeneralSweeperOnThePeer, ::testing::ValuesIn(sweepCases()),
                         [](const auto& info) { return info.param.name; });

// The ticks from which a setting of the simulated device held each of its values, from the peer's
// "history <n> <tick>=<value> ...".
std::vector<std::pair<uint64_t, double>> historyEntries(const std::string& answer) {
  std::vector<std::pair<uint64_t, double>> entries;
  std::istringstream words(answer);
  std::string word;
  while (words >> word) {
    const auto equals = word.find('=');
    if (equals != std::string::npos) entries.emplace_back(std::stoull(word.substr(0, equals)), std::stod(word.substr(equals + 1)));
  }
  return entries;
}

// An instrument whose set applies at its next sample and whose every sample from a write up to its first sample
// after the write + the settling time (20 ms) reads the marker 1e6(1+j): a logarithmic frequency sweep that
// settles exactly that long counts no marked sample only if it knows when each point's value took effect. The
// oscillator is set to the sweep's first value just before the sweep, so that the sweep moves it away and back
// before the first point, and the data measured before the sweep wait in the module's stream.
struct SettlingCase {
  std::string name;
  std::string front;
  bool deviceTime;
  // measured by demodulator 0, which follows the oscillator (fast mode), or by a boxcar (slow mode)
  bool boxcar;
  // An instrument of another kind (ticks; 0: none): its samples leave this late, so that a sync answers
  // before those measured in the last ticks, and its sets apply as they arrive, between two samples. The
  // preparation's move away and the first point's set may then land between the same two samples, and the
  // samples that arrive after the sync were measured at the first value before the sweep.
  uint64_t lag = 0;
  // The order of the points (0 forward, 1 binary, 2 bidirectional, 3 reverse) and the loops: a point set to the
  // value set just before it (the turn-around of a bidirectional sweep, a loop that starts where the one before
  // ended) meets the data of the point before, measured at its value, after its own set.
  int64_t scan = 0;
  int64_t loops = 1;
  int64_t points = 20;
};

// The grid as the results of a scan order hold it: sorted for the binary order, backwards too for the
// bidirectional one.
std::vector<double> resultGrid(std::vector<double> grid, int64_t scan) {
  std::vector<double> backwards(grid.rbegin(), grid.rend());
  if (scan == 2) {
    grid.insert(grid.end(), backwards.begin(), backwards.end());
    return grid;
  }
  return scan == 3 ? backwards : grid;
}

void PrintTo(const SettlingCase& c, std::ostream* out) {
  *out << c.name;
}

class GeneralSweeperSettling : public ::testing::TestWithParam<SettlingCase> {};

TEST_P(GeneralSweeperSettling, EveryPointCountsSamplesOfItsOwnValueAfterItSettled) {
  const SettlingCase& c = GetParam();
  SweeperHarness harness({"--front", c.front, "--sim", "--devices", "dev1234:RMDEN"});
  harness.peer.ok("settle dev1234 1200000 devicetime=" + std::string(c.deviceTime ? "on" : "off") +
                  " lag=" + std::to_string(c.lag));
  if (c.boxcar) harness.peer.ok("set /dev1234/boxcars/0/enable 1");
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, with(base("dev1234", 1e4, 2e5, c.points),
                             {{"xmapping", int64_t{1}}, {"settling/time", 0.02}, {"bandwidthcontrol", int64_t{0}},
                              {"scan", c.scan}, {"loopcount", c.loops}}));
  const Expectation expected =
      c.boxcar ? Expectation{"/dev1234/boxcars/0/sample", [](double f) { return std::abs(resonance(f)); }, "value",
                             nullptr}
               : demod("/dev1234/demods/0/sample");
  sweeper->subscribe(expected.path);
  ASSERT_TRUE(SweeperHarness::general(*sweeper));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  harness.peer.ok("set /dev1234/oscs/0/freq 10000");
  sweeper->execute();
  ASSERT_TRUE(testing::waitFinished(*sweeper)) << "progress " << sweeper->progress();
  harness.rethrowModuleError();
  const auto grid = detail::makeLogarithmicGrid(1e4, 2e5, static_cast<size_t>(c.points));
  CoreNodeTree tree;
  sweeper->readNodes(tree);
  const auto waves = recordings(tree, expected.path);
  ASSERT_EQ(waves.size(), static_cast<size_t>(c.loops));
  for (const auto& wave : waves) {
    expectPoints(wave, resultGrid(grid, c.scan), expected, 3);
  }
  if (c.boxcar) {
    return;  // values without timestamps of their own: no point start in the results
  }
  // Each point started once the sweep's own write of its value was in force, also where the write before it
  // set the same value: the k-th point measured (points in the order of their starts) starts at or after the
  // k-th write of a grid value in the device's history (after the initial value and the one set before the
  // sweep; the moves away from a value, by 1 %, are no grid value).
  std::vector<std::pair<uint64_t, double>> writes;
  const auto applied = historyEntries(harness.peer.ok("history /dev1234/oscs/0/freq"));
  for (size_t i = 2; i < applied.size(); ++i) {
    const bool gridValue = std::any_of(grid.begin(), grid.end(), [&](double g) {
      return std::abs(g - applied[i].second) < 1e-6 * g;
    });
    if (gridValue) writes.push_back(applied[i]);
  }
  std::vector<std::pair<uint64_t, double>> starts;
  for (const auto& wave : waves) {
    const auto& ticks = wave.uint64Signal("settimestamp");
    const auto& values = wave.doubleSignal("grid");
    ASSERT_EQ(ticks.size(), values.size());
    for (size_t i = 0; i < ticks.size(); ++i) starts.emplace_back(ticks[i], values[i]);
  }
  std::sort(starts.begin(), starts.end());
  ASSERT_EQ(writes.size(), starts.size());
  for (size_t k = 0; k < starts.size(); ++k) {
    EXPECT_NEAR(starts[k].second, writes[k].second, 1e-6 * writes[k].second) << "point " << k << " of the sweep";
    EXPECT_GE(starts[k].first, writes[k].first) << "point " << k << " (" << starts[k].second
                                                 << ") started before the sweep set it";
  }
}

INSTANTIATE_TEST_SUITE_P(Instruments, GeneralSweeperSettling,
                         ::testing::Values(SettlingCase{"binmsg_demod", "binmsg", true, false},
                                           SettlingCase{"binmsg_demod_without_device_time", "binmsg", false, false},
                                           SettlingCase{"binmsg_boxcar", "binmsg", true, true},
                                           SettlingCase{"binmsg_boxcar_without_device_time", "binmsg", false, true},
                                           SettlingCase{"binmsg_demod_late_samples_without_device_time", "binmsg",
                                                        false, false, 600000},
                                           // Over Cap'n Proto demodulator data arrive as demodulator vectors.
                                           SettlingCase{"capnp_demod", "orch-capnp", true, false},
                                           SettlingCase{"capnp_demod_without_device_time", "orch-capnp", false, false},
                                           SettlingCase{"capnp_demod_late_samples_without_device_time", "orch-capnp",
                                                        false, false, 600000},
                                           SettlingCase{"capnp_boxcar", "orch-capnp", true, true},
                                           SettlingCase{"capnp_boxcar_without_device_time", "orch-capnp", false, true}),
                         [](const auto& info) { return info.param.name; });

// Every order of the points, two loops each, on the instrument whose samples leave late and that gives no device
// time, over both protocols.
std::vector<SettlingCase> loopedSettlingCases() {
  const char* scans[] = {"forward", "binary", "bidirectional", "reverse"};
  std::vector<SettlingCase> cases;
  for (const auto& [front, protocol] : {std::pair{"binmsg", "binmsg"}, std::pair{"orch-capnp", "capnp"}}) {
    for (int64_t scan = 0; scan < 4; ++scan) {
      cases.push_back({std::string(protocol) + "_" + scans[scan] + "_two_loops", front, false, false, 600000, scan, 2, 8});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(LateSamplesTwoLoops, GeneralSweeperSettling, ::testing::ValuesIn(loopedSettlingCases()),
                         [](const auto& info) { return info.param.name; });

TEST(GeneralSweeperPreparation, WritesTheFilterBeforeTheFirstPoint) {
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, base("dev1234", 5e4, 1.5e5, 4));
  sweeper->subscribe("/dev1234/demods/0/sample");
  sweeper->execute();
  ASSERT_TRUE(testing::waitFinished(*sweeper));
  const auto paths = setPaths(harness.peer);
  // The impedance auto functions suppressed, the filter order, the sinc filter off, the suppression again
  // before the first point; then per point the time constant and the frequency.
  const std::vector<std::string> expected{
      "/dev1234/imps/0/auto/suppress", "/dev1234/demods/0/order",         "/dev1234/demods/0/sinc",
      "/dev1234/imps/0/auto/suppress", "/dev1234/demods/0/timeconstant", "/dev1234/oscs/0/freq"};
  ASSERT_GE(paths.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + expected.size()), expected);
  // The module timestamp does not go back at the end: it is the last point's settled time.
  uint64_t timestamp = 0;
  EXPECT_TRUE(sweeper->timestamp(timestamp));
  CoreNodeTree tree;
  sweeper->readNodes(tree);
  const auto waves = recordings(tree, "/dev1234/demods/0/sample");
  ASSERT_EQ(waves.size(), 1u);
  const auto& next = waves[0].uint64Signal("nexttimestamp");
  EXPECT_EQ(timestamp, *std::max_element(next.begin(), next.end()));
}

TEST(GeneralSweeperAwg, IndexGridWithASkippedPoint) {
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, with(base("dev1234", 1, 5, 5), {{"gridnode", std::string("awgs/0/sweep/awgtrigs/0")},
                                                  {"averaging/sample", int64_t{2}}}));
  sweeper->subscribe("/dev1234/demods/0/sample");
  EXPECT_EQ(sweeper->getInt("awgcontrol"), 1);
  sweeper->execute();
  for (const char* point : {"awg point", "awg point skip=1", "awg point", "awg point"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    harness.peer.ok(point);
  }
  ASSERT_TRUE(testing::waitFinished(*sweeper));
  CoreNodeTree tree;
  sweeper->readNodes(tree);
  const auto waves = recordings(tree, "/dev1234/demods/0/sample");
  ASSERT_EQ(waves.size(), 1u);
  const auto& x = waves[0].doubleSignal("x");
  ASSERT_EQ(x.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    if (i == 1) {
      EXPECT_TRUE(std::isnan(x[i])) << "the skipped point keeps no data";
    } else {
      EXPECT_NEAR(x[i], resonance(1e5).real(), 1e-9) << i;
    }
  }
}

// An impedance channel that averages over one period: where its current demodulator's rate allows one, a point
// is measured with the one-period bandwidth (at most 100 Hz at 3 dB under auto bandwidth control).
TEST(GeneralSweeperOnePeriod, PointsTakeTheOnePeriodBandwidth) {
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
  // The current demodulator of impedance channel 0 is demodulator 1, here faster than the 860 kSa/s the sweeper
  // counts with at most: a period of up to 860 Hz holds a thousand samples.
  harness.peer.ok("set /dev1234/imps/0/oneperiod/enable 1");
  harness.peer.ok("set /dev1234/demods/1/rate 1600000");
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, with(base("dev1234", 400, 1200, 3), {{"maxbandwidth", 1000.0}}));
  sweeper->subscribe("/dev1234/imps/0/sample");
  sweeper->execute();
  ASSERT_TRUE(testing::waitFinished(*sweeper));
  harness.rethrowModuleError();
  CoreNodeTree tree;
  sweeper->readNodes(tree);
  const auto waves = recordings(tree, "/dev1234/imps/0/sample");
  ASSERT_EQ(waves.size(), 1u);
  const DemodulatorFilter filter(4);
  const auto& bandwidth = waves[0].doubleSignal("bandwidth");
  const auto& tc = waves[0].doubleSignal("tc");
  ASSERT_EQ(bandwidth.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_DOUBLE_EQ(bandwidth[i], filter.bw3dB2nebw(100)) << i;
    EXPECT_DOUBLE_EQ(tc[i], filter.bw3dB2tc(100)) << i;
  }
  // At 1200 Hz a period holds fewer than a thousand samples: the point keeps its own bandwidth.
  EXPECT_NE(bandwidth[2], filter.bw3dB2nebw(100));
  EXPECT_EQ(waves[0].doubleSignal("grid"), (std::vector<double>{400, 800, 1200}));
}

// The id of a fault from the peer's answer "fault <id>".
std::string faultId(const std::string& answer) {
  return answer.substr(answer.rfind(' ') + 1);
}

TEST(GeneralSweeperFaults, AReadThatTimesOutLeavesTheReaderAndTheSweepIntact) {
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, with(base("dev1234", 0.2, 1.0, 3), {{"gridnode", std::string("sigouts/0/amplitude")}}));
  sweeper->subscribe("/dev1234/demods/0/sample");
  // The first point's set is held: the module thread waits for its answer and serves no reader.
  const std::string fault =
      faultId(harness.peer.ok("fault front request=syncSetDoubleRequest path=/dev1234/sigouts/0/amplitude stall"));
  sweeper->execute();
  harness.peer.awaitLog("\"path\":\"/dev1234/sigouts/0/amplitude\"");
  CoreNodeTree tree;
  tree["/mine"] = nullptr;
  EXPECT_EQ(messageOf<VXAPIException>([&] { sweeper->readNodes(tree); }), "Timeout during read.");
  // The reader's tree is its own again, and the withdrawn request moves nothing later.
  EXPECT_TRUE(tree.contains("/mine"));
  harness.peer.ok("release " + fault);
  ASSERT_TRUE(testing::waitFinished(*sweeper));
  CoreNodeTree after;
  sweeper->readNodes(after);
  EXPECT_EQ(recordings(after, "/dev1234/demods/0/sample").size(), 1u);
  EXPECT_TRUE(tree.contains("/mine") && tree.size() == 1);
}

// The value a setting of the simulated device had last, from the peer's "history <n> <tick>=<value> ...".
double lastHistoryValue(const std::string& answer) {
  return std::stod(answer.substr(answer.rfind('=') + 1));
}

TEST(GeneralSweeperFaults, TheTimeConstantProbeIsUndoneWhenItsReadFails) {
  // Without published limits the sweeper probes the shortest time constant on the demodulator itself.
  SweeperHarness harness({"--front", "binmsg", "--sim", "--devices", "dev1234:RMDEN"});
  harness.peer.ok("props off");
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, with(base("dev1234", 5e4, 1.5e5, 4), {{"order", int64_t{4}}, {"bandwidthcontrol", int64_t{1}}}));
  sweeper->subscribe("/dev1234/demods/0/sample");
  harness.peer.ok("fault front request=getValueRequest path=/dev1234/demods/0/timeconstant error=0x4003");
  EXPECT_THROW(sweeper->execute(), VXAPIException);
  // The probe (the shortest time constant) was written, then the time constant of the module's bandwidth again.
  const double restored = lastHistoryValue(harness.peer.ok("history /dev1234/demods/0/timeconstant"));
  EXPECT_NEAR(restored, DemodulatorFilter(4).nebw2tc(100.0), 0.05 * DemodulatorFilter(4).nebw2tc(100.0));
}

}  // namespace
}  // namespace oxmira
