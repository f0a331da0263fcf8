// Sweeps of the lock-in sweeper on simulated KVTEN devices behind the orchestrator and its Cap'n Proto
// kernels: the results must follow the device's model of the measured signal, point by point, with the data
// measured while a point settled left out.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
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
  CoreNodeTree tree;
  sweeper->readNodes(tree);
  for (const auto& e : c.expected) {
    const auto waves = recordings(tree, e.path);
    ASSERT_GE(waves.size(), c.recordings) << e.path;
    for (size_t r = 0; r < c.recordings; ++r) {
      SCOPED_TRACE("recording " + std::to_string(r));
      expectPoints(waves[r], c.grid, e, 3);
    }
  }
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
  auto sweeper = harness.makeSweeper();
  applyParams(*sweeper,
              with(lockinBase("dev1234", 0.2, 1.0, 5), {{"gridnode", std::string("sigouts/0/amplitude")}}));
  ASSERT_TRUE(SweeperHarness::lockin(*sweeper));
  sweeper->subscribe("/dev1234/demods/0/sample");
  sweeper->execute();
  const bool finished = testing::waitFinished(*sweeper, std::chrono::seconds(20));
  harness.rethrowModuleError();
  ASSERT_TRUE(finished) << "progress " << sweeper->progress();
  // One oscillator frequency throughout: one filter, written at the first point; the order once.
  EXPECT_EQ(writesOf(harness.peer, "/demods/0/timeconstant").size(), 1u);
  EXPECT_EQ(writesOf(harness.peer, "/demods/0/order").size(), 1u);
  EXPECT_EQ(writesOf(harness.peer, "/sigouts/0/amplitude").size(), 5u);
}

TEST(LockinSweeperBinding, OtherModelsOfTheFamiliesAreRefused) {
  SweeperHarness harness({"--front", "orch-capnp", "--sim", "--devices", "dev1234:KVT"});
  auto sweeper = harness.makeSweeper();
  sweeper->set("device", std::string("dev1234"));
  ASSERT_TRUE(SweeperHarness::lockin(*sweeper));
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] { sweeper->getString("device"); }),
            "The sweep does not support the device type: KVT.");
}

}  // namespace
}  // namespace oxmira
