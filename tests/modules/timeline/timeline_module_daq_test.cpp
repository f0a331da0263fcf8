// The acquisition part's pure pieces: which subscriptions it takes, how it groups them into acquisition
// modules, and how it counts timestamps from a measurement's start.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "modules/timeline/timeline_module_daq.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_scalar.h"

namespace oxmira::timeline_module_daq_test {
namespace {

TEST(TimelineDaqSignals, OnlyDemodulatorAndPidStreamSamplesAreTargets) {
  const std::map<std::string, bool> cases = {
      {"/dev8/demods/0/sample.r.avg", true},
      {"/DEV8/Demods/3/Sample.X", true},
      {"/dev8/pids/1/stream/sample.value.fft.abs.pwr", true},
      {"/dev8/demods/0/sample.xiy.avg.avg.std", true},
      {"/dev8/demods/0/sample.theta.fft", true},
      {"/dev8/scopes/0/wave", false},
      {"/dev8/demods/0/sample", false},
      {"/dev8/demods/0/sample.frequency", false},
      {"/dev8/demods/0/sample.r.mean", false},
      {"/dev8/demods/x/sample.r", false},
      {"dev8/demods/0/sample.r", false},
      {"/dev8/demods/0/sample.r.avg/extra", false},
  };
  for (const auto& [signal, target] : cases) {
    EXPECT_EQ(isTargetSignal(signal), target) << signal;
  }
}

TEST(TimelineDaqSignals, GroupsFollowSourceIndexAndOperationInKeyOrder) {
  const auto groups = groupSubscriptions(
      {"/dev8/demods/0/sample.r.avg", "/dev8/demods/0/sample.x", "/dev8/pids/2/stream/sample.value",
       "/dev8/demods/0/sample.y.avg.std", "/dev8/demods/10/sample.r", "/dev8/demods/1/sample.r.std",
       "/dev8/scopes/0/wave", "/dev8/demods/0/sample.theta"});
  std::vector<std::string> seen;
  for (const auto& [group, signals] : groups) {
    std::ostringstream line;
    line << group << ":";
    for (const auto& signal : signals) line << " " << signal;
    seen.push_back(line.str());
  }
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"(SubscriptionGroup{source: "demod", index: 0}: /dev8/demods/0/sample.x /dev8/demods/0/sample.theta)",
          R"(SubscriptionGroup{source: "demod", index: 0, operation: "avg"}: /dev8/demods/0/sample.r.avg)",
          R"(SubscriptionGroup{source: "demod", index: 0, operation: "std"}: /dev8/demods/0/sample.y.avg.std)",
          R"(SubscriptionGroup{source: "demod", index: 1, operation: "std"}: /dev8/demods/1/sample.r.std)",
          R"(SubscriptionGroup{source: "demod", index: 10}: /dev8/demods/10/sample.r)",
          R"(SubscriptionGroup{source: "pid", index: 2}: /dev8/pids/2/stream/sample.value)",
      }));
}

TEST(TimelineDaqSignals, AnIndexBeyondSixtyFourBitsIsLeftOutNotThrown) {
  EXPECT_TRUE(groupSubscriptions({"/dev8/demods/99999999999999999999999/sample.r"}).empty());
}

TEST(TimelineDaqTimestamps, TheFirstSampleReadsTheMeasurementStartAndDistancesStay) {
  // 1 ms at 60 MHz.
  constexpr uint64_t kStart = 60000;
  auto node = std::make_shared<VxData<CoreDouble>>(true);
  for (const auto& samples : std::vector<std::vector<uint64_t>>{{}, {1000000, 1000100}, {1000200}}) {
    auto chunk = std::make_shared<VxDataChunk<CoreDouble>>();
    for (uint64_t t : samples) chunk->data.emplace_back(t, 1.0);
    chunk->header->createdTimestamp = 1000000;
    chunk->header->triggerTimestamps = {999000, 940001};
    chunk->time.trigger = 900000;
    chunk->time.lastTimestamp = samples.empty() ? 0 : samples.back();
    node->pushBackChunk(chunk);
  }
  shiftTimestampsTo(node, kStart);
  std::vector<uint64_t> stamps;
  for (const auto& chunk : *node) {
    for (const auto& sample : chunk->data) stamps.push_back(sample.timestamp);
  }
  EXPECT_EQ(stamps, (std::vector<uint64_t>{60000, 60100, 60200}));
  const auto& last = *node->rbegin();
  EXPECT_EQ(last->header->createdTimestamp, 60000u);
  // a trigger before the shift is cut to 0, not wrapped
  EXPECT_EQ(last->header->triggerTimestamps, (std::vector<uint64_t>{59000, 1}));
  EXPECT_EQ(last->time.trigger, 0u);
  EXPECT_EQ(last->time.lastTimestamp, 60200u);
}

}  // namespace
}  // namespace oxmira::timeline_module_daq_test
