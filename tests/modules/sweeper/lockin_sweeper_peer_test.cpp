// Sweeps of the lock-in sweeper on simulated KVTEN devices behind the orchestrator and its Cap'n Proto
// kernels: the results must follow the device's model of the measured signal, point by point, with the data
// measured while a point settled left out.

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "modules/common/module_factory.h"
#include "modules/common/module_session.h"
#include "session/client_session.h"
#include "support/exception_message.h"
#include "sweep_peer_support.h"
#include "sweeper_test_support.h"

namespace oxmira {
namespace {

using testing::SweeperHarness;
using namespace testing::sweeps;

struct LockinCase {
  std::string name;
  std::vector<std::string> devices;
  Params params;
  std::vector<Expectation> expected;
  std::vector<double> grid;
  size_t recordings = 1;
  std::function<void(CoreModule&)> during = nullptr;
  std::vector<std::string> setup = {};
};

void PrintTo(const LockinCase& c, std::ostream* out) {
  *out << c.name;
}

// Settling covers the marker the devices write for 3000 ticks (50 us) after every change.
Params lockinBase(const std::string& device, double start, double stop, int64_t points) {
  return {{"device", device},
          {"start", start},
          {"stop", stop},
          {"samplecount", points},
          {"averaging/sample", int64_t{3}},
          {"averaging/time", 0.0},
          {"averaging/tc", 0.0},
          {"settling/time", 2e-4}};
}

// Waits until the sweep is in its second pass, then finishes it.
void finishInTheSecondPass(CoreModule& module) {
  double last = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const double now = module.progress();
    if (now < last) break;
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  module.finish();
}

class LockinSweeperOnThePeer : public ::testing::TestWithParam<LockinCase> {};

TEST_P(LockinSweeperOnThePeer, ResultsFollowTheDevice) {
  const LockinCase& c = GetParam();
  std::string devices;
  for (const auto& d : c.devices) devices += (devices.empty() ? "" : ",") + d;
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--transient", "3000", "--devices", devices});
  for (const auto& command : c.setup) harness.peer.ok(command);
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, c.params);
  ASSERT_TRUE(SweeperHarness::lockin(*sweeper));
  for (const auto& e : c.expected) sweeper->subscribe(e.path);
  sweeper->execute();
  if (c.during) {
    c.during(*sweeper);
  }
  const bool finished = testing::waitFinished(*sweeper, std::chrono::seconds(20));
  harness.rethrowModuleError();
  ASSERT_TRUE(finished) << "progress " << sweeper->progress();
  if (!c.during) {
    EXPECT_EQ(sweeper->progress(), 1.0);
  }
  expectRecordings(*sweeper, c.expected, c.grid, c.recordings);
}

std::vector<LockinCase> lockinCases() {
  const auto grid = linear(5e4, 1.5e5, 10);
  const Params one = lockinBase("dev1234", 5e4, 1.5e5, 10);
  return {
      {"kvten", {"dev1234:KVTEN"}, one, {demod("/dev1234/demods/0/sample")}, grid},
      {"two_devices_with_offset_clocks",
       {"dev1234:KVTEN", "dev5678:KVTEN"},
       lockinBase("dev1234,dev5678", 5e4, 1.5e5, 10),
       {demod("/dev1234/demods/0/sample"), demod("/dev5678/demods/1/sample")},
       grid,
       1,
       nullptr,
       {"offset dev5678 3000000"}},
      {"loopcount_2",
       {"dev1234:KVTEN"},
       with(one, {{"loopcount", int64_t{2}}}),
       {demod("/dev1234/demods/0/sample")},
       grid,
       2},
      {"endless",
       {"dev1234:KVTEN"},
       with(one, {{"endless", int64_t{1}}}),
       {demod("/dev1234/demods/0/sample")},
       grid,
       1,
       finishInTheSecondPass},
      {"amplitude",
       {"dev1234:KVTEN"},
       with(lockinBase("dev1234", 0.2, 1.0, 5), {{"gridnode", std::string("sigouts/0/amplitude")}}),
       {{"/dev1234/demods/0/sample", [](double a) { return a * resonance(1e5); }}},
       linear(0.2, 1.0, 5)},
  };
}

INSTANTIATE_TEST_SUITE_P(Sweeps, LockinSweeperOnThePeer, ::testing::ValuesIn(lockinCases()),
                         [](const auto& info) { return info.param.name; });

// Runs a lock-in sweep of dev1234's first demodulator to its end; nullptr (and a failure) when it does not end.
std::shared_ptr<Sweeper> sweepToTheEnd(SweeperHarness& harness, const Params& params) {
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, params);
  EXPECT_TRUE(SweeperHarness::lockin(*sweeper));
  sweeper->subscribe("/dev1234/demods/0/sample");
  sweeper->execute();
  const bool finished = testing::waitFinished(*sweeper, std::chrono::seconds(20));
  harness.rethrowModuleError();
  EXPECT_TRUE(finished) << "progress " << sweeper->progress();
  return finished ? sweeper : nullptr;
}

// A value as the peer's log shows it, in the shortest form: 2.8e+09, -5e+07, 1.
std::string shortNumber(const std::string& text) {
  std::ostringstream out;
  out << std::stod(text);
  return out.str();
}

// The writes of a sweep as the peer received them, in order.
std::vector<std::string> writesOf(testing::PeerProcess& peer, const std::string& leaf) {
  std::vector<std::string> found;
  for (const auto& path : setPaths(peer)) {
    if (path.size() >= leaf.size() && path.compare(path.size() - leaf.size(), leaf.size(), leaf) == 0) {
      found.push_back(path);
    }
  }
  return found;
}

TEST(LockinSweeperFilter, TimeConstantWrittenOnlyWhenItChanges) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN"});
  ASSERT_TRUE(
      sweepToTheEnd(harness, with(lockinBase("dev1234", 0.2, 1.0, 5), {{"gridnode", std::string("sigouts/0/amplitude")}})));
  // One oscillator frequency throughout: one filter, written at the first point; the order once.
  EXPECT_EQ(writesOf(harness.peer, "/demods/0/timeconstant").size(), 1u);
  EXPECT_EQ(writesOf(harness.peer, "/demods/0/order").size(), 1u);
  EXPECT_EQ(writesOf(harness.peer, "/sigouts/0/amplitude").size(), 5u);
}

// The multiband grid node splits each frequency into a synthesizer's centre frequency and an oscillator
// offset: the devices must receive the RF paths before the centre frequency and the centre frequency before
// the offset, the paths again only when the band moves between baseband and RF, and the centre frequency only
// when the band changes. The demodulator then measures at the whole frequency.
TEST(LockinSweeperMultiband, BandsReachTheDeviceInWriteOrderAndPointsMeasureTheWholeFrequency) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--transient", "3000", "--devices", "dev1234:KVTEN"});
  // Down from RF into baseband: 3e9, 2.275e9, 1.55e9, 8.25e8, 1e8.
  const std::vector<double> grid = {3e9, 2.275e9, 1.55e9, 8.25e8, 1e8};
  const auto sweeper = sweepToTheEnd(harness, with(lockinBase("dev1234", 3e9, 1e8, 5),
                                                   {{"gridnode", std::string("/dev1234/multiband/sigins0/oscs0")}}));
  ASSERT_TRUE(sweeper);
  expectRecordings(*sweeper, {demod("/dev1234/demods/0/sample")}, grid, 1);

  std::vector<std::string> writes;
  for (const auto& set : peerSets(harness.peer)) {
    for (const char* node : {"/sigouts/0/rfpath", "/sigins/0/rfpath", "/synthesizers/0/centerfreq", "/oscs/0/freq"}) {
      if (set.path == std::string("/dev1234") + node) {
        writes.push_back(std::string(node + 1) + "=" + shortNumber(set.value));
      }
    }
  }
  const std::vector<std::string> expected = {
      // 3e9: above 2.8 GHz
      "sigouts/0/rfpath=1", "sigins/0/rfpath=1", "synthesizers/0/centerfreq=2.8e+09", "oscs/0/freq=2e+08",
      // 2.275e9: above 2.1 GHz
      "synthesizers/0/centerfreq=2.1e+09", "oscs/0/freq=1.75e+08",
      // 1.55e9: below 1.6 GHz
      "synthesizers/0/centerfreq=1.6e+09", "oscs/0/freq=-5e+07",
      // 8.25e8: below 1 GHz
      "synthesizers/0/centerfreq=1e+09", "oscs/0/freq=-1.75e+08",
      // 1e8: baseband
      "sigouts/0/rfpath=0", "sigins/0/rfpath=0", "oscs/0/freq=1e+08"};
  EXPECT_EQ(writes, expected);
}

// Batches that a device streams while a point settles are left out, however many arrive: the devices mark
// their samples for 15 ms after every change, the sweep settles for 25 ms, and no marked sample may reach a
// point, whose first counted sample must lie the settling time after the oscillator's change.
TEST(LockinSweeperSettling, BatchesThatArriveBeforeAPointSettledAreDropped) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--transient", "900000", "--devices", "dev1234:KVTEN"});
  const auto grid = linear(5e4, 1.5e5, 4);
  const auto sweeper = sweepToTheEnd(harness, with(lockinBase("dev1234", 5e4, 1.5e5, 4), {{"settling/time", 0.025}}));
  ASSERT_TRUE(sweeper);
  CoreNodeTree tree;
  sweeper->readNodes(tree);
  const auto waves = recordings(tree, "/dev1234/demods/0/sample");
  ASSERT_EQ(waves.size(), 1u);
  expectPoints(waves[0], grid, demod("/dev1234/demods/0/sample"), 3);

  // "history PATH" answers "history <n> <tick>=<value> ...": the tick each frequency applied from.
  std::map<double, uint64_t> applied;
  std::istringstream history(harness.peer.ok("history /dev1234/oscs/0/freq"));
  std::string word;
  history >> word >> word;
  while (history >> word) {
    const auto eq = word.find('=');
    applied[std::stod(word.substr(eq + 1))] = std::stoull(word.substr(0, eq));
  }
  const auto& set = waves[0].uint64Signal("settimestamp");
  ASSERT_EQ(set.size(), grid.size());
  for (size_t i = 0; i < grid.size(); ++i) {
    ASSERT_EQ(applied.count(grid[i]), 1u) << grid[i];
    EXPECT_GE(set[i], applied[grid[i]] + 1500000) << "point " << i;
  }
}

TEST(LockinSweeperBinding, OtherModelsOfTheFamiliesAreRefused) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVT"});
  auto sweeper = harness.makeSweeper();
  sweeper->set("device", std::string("dev1234"));
  ASSERT_TRUE(SweeperHarness::lockin(*sweeper));
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] { sweeper->getString("device"); }),
            "The sweep does not support the device type: KVT.");
}

TEST(LockinSweeperReads, AReadThatWaitsTooLittleFailsWithItsTextAndLeavesNothingBehind) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN"});
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, with(lockinBase("dev1234", 5e4, 1.5e5, 10), {{"endless", int64_t{1}}}));
  auto lockin = SweeperHarness::lockin(*sweeper);
  ASSERT_TRUE(lockin);
  lockin->setPollTimeout(std::chrono::milliseconds(200));
  sweeper->subscribe("/dev1234/demods/0/sample");
  sweeper->execute();
  lockin->setReadTimeout(std::chrono::milliseconds(0));
  CoreNodeTree tree;
  // The module thread serves a read between polls: no wait at all is too short, unless the transfer
  // completed while the read gave up, when the read holds the results.
  const std::string message = testing::messageOf<VXAPIException>([&] { sweeper->readNodes(tree); });
  EXPECT_TRUE(message == "Timeout while reading the sweep results." || message == "<no exception>")
      << message;
  lockin->setReadTimeout(std::chrono::seconds(2));
  EXPECT_NO_THROW(sweeper->readNodes(tree));
  sweeper->finish();
  harness.rethrowModuleError();
}

TEST(LockinSweeperSubscriptions, UnsubscribingDuringASweepStartsItOverWithoutThePath) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN"});
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper, with(lockinBase("dev1234", 5e4, 1.5e5, 10), {{"loopcount", int64_t{3}}}));
  ASSERT_TRUE(SweeperHarness::lockin(*sweeper));
  sweeper->subscribe("/dev1234/demods/0/sample");
  sweeper->subscribe("/dev1234/demods/1/sample");
  sweeper->execute();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sweeper->progress() < 0.3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  sweeper->unsubscribe("/dev1234/demods/1/sample");
  const bool finished = testing::waitFinished(*sweeper, std::chrono::seconds(20));
  harness.rethrowModuleError();
  ASSERT_TRUE(finished) << "progress " << sweeper->progress();
  CoreNodeTree tree;
  sweeper->readNodes(tree);
  const auto waves = recordings(tree, "/dev1234/demods/0/sample");
  ASSERT_FALSE(waves.empty());
  expectPoints(waves.back(), linear(5e4, 1.5e5, 10), demod("/dev1234/demods/0/sample"), 3);
}

TEST(LockinSweeperSync, ADeviceThatNeverAnswersItsSyncReadFailsTheSweepWithoutHanging) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVTEN,dev5678:KVTEN"});
  harness.peer.ok("fault dev5678 path=/dev5678/raw/stats/sync stall count=always");
  SessionConfig config(ReportStreamingError::drop, OnKestroVersionMismatch::accept, KvtVectorParsing::off);
  config.callTimeout = std::chrono::milliseconds(500);
  auto client =
      std::make_unique<ClientSession>("127.0.0.1", harness.peer.port("front"), config, VX_API_LEVEL6);
  client->connect();
  auto module =
      makeModule(CoreModuleType::Sweep, harness.carrier,
                 std::make_shared<ClientModuleSession>(std::move(client)), harness.directory.string(), "");
  applyParams(*module, lockinBase("dev1234,dev5678", 5e4, 1.5e5, 4));
  module->subscribe("/dev1234/demods/0/sample");
  module->subscribe("/dev5678/demods/0/sample");
  // The first point fails on the module thread; the error reaches the caller that waits on it, or else the
  // module's carrier.
  std::string message = testing::messageOf<Exception>([&] { module->execute(); });
  if (message == "<no exception>") {
    const std::exception_ptr error = testing::waitForException(harness.carrier, std::chrono::seconds(20));
    ASSERT_TRUE(error);
    message = testing::messageOf<Exception>([&] { std::rethrow_exception(error); });
  }
  EXPECT_EQ(message.rfind("The device time of DEV5678 could not be read to synchronise the sweep: ", 0), 0u)
      << message;
  harness.peer.ok("unfault all");
  EXPECT_EQ(testing::messageOf<Exception>([&] { module->stop(); }).find("could not be read"),
            std::string::npos);
}

}  // namespace
}  // namespace oxmira
