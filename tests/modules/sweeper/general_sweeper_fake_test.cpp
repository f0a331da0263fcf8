// The general sweeper's run loop over a scripted stream: every event is queued before the sweep starts, so
// the test decides exactly which samples each point sees.

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log_capture.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "sweeper_test_support.h"

namespace oxmira {
namespace {

using testing::FakeClientConnection;
using testing::makeFakeEvent;

constexpr const char* kDemod = "/DEV1/DEMODS/0/SAMPLE";
constexpr const char* kDio = "/DEV1/DIOS/0/INPUT";

testing::FakeEvent demodBlock(std::initializer_list<uint64_t> timestamps) {
  std::vector<VXDemodSample> samples;
  for (const uint64_t t : timestamps) {
    VXDemodSample s{};
    s.timestamp = t;
    s.x = static_cast<double>(t);
    s.frequency = 1e5;
    samples.push_back(s);
  }
  return makeFakeEvent(kDemod, VX_VALUE_TYPE_DEMOD_SAMPLE, samples);
}

testing::FakeEvent dioBlock(uint64_t timestamp) {
  return makeFakeEvent(kDio, VX_VALUE_TYPE_DIO_SAMPLE, std::vector<VXDIOSample>{{timestamp, 1, 0}});
}

// One demodulator on oscillator 0 and the nodes the preparation reads.
void fillDevice(FakeClientConnection& fake) {
  fake.listings["/dev1/demods"] = {"/dev1/demods/0"};
  fake.listings["/dev1/demods/0/sample"] = {"/dev1/demods/0/sample"};
  fake.integers["/dev1/demods/0/oscselect"] = 0;
  fake.integers["/dev1/demods/0/order"] = 4;
  fake.integers["/dev1/demods/0/harmonic"] = 1;
  fake.integers["/dev1/demods/0/sinc"] = 0;
  fake.doubles["/dev1/oscs/0/freq"] = 1e5;
  fake.doubles["/dev1/demods/0/rate"] = 1000;
  fake.doubles["/dev1/demods/0/timeconstant"] = 1e-3;
}

// A slow-mode sweep of two points that also receives DIO samples, which cannot be averaged: they neither
// hold the sweep back nor make a node, and the sweep reports its last point's time when it has finished. The
// first point is set as the sweep starts, and the data that complete the last point end the sweep.
// A slow-mode sweep of the output amplitude over two points, two samples each, of dev1's demodulator 0.
void executeTwoPointAmplitudeSweep(CoreModule& module) {
  module.set("device", std::string("dev1"));
  module.set("gridnode", std::string("sigouts/0/amplitude"));
  module.set("start", 0.1);
  module.set("stop", 0.2);
  module.set("samplecount", int64_t{2});
  module.set("averaging/sample", int64_t{2});
  module.set("averaging/time", 0.0);
  module.set("averaging/tc", 0.0);
  module.subscribe("/dev1/demods/0/sample");
  module.execute();
}

TEST(GeneralSweeperRun, DataThatCannotBeAveragedDoesNotHoldTheSweepBack) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  testing::FakeSweeper sweeper([](FakeClientConnection& fake) {
    fillDevice(fake);
    // The preparation's ten polls take these and make statistics of both paths.
    for (int i = 0; i < 5; ++i) {
      fake.queue(demodBlock({1, 2}));
      fake.queue(dioBlock(1));
    }
    // The first point was set as the sweep started: these data start it, settled about 1 ms later.
    fake.queue(demodBlock({10, 11}));
    fake.queue(dioBlock(20));
    fake.queue(demodBlock({1000000, 1000001, 1000002}));  // two samples, and the one that completes it
    fake.queue(demodBlock({2000000}));             // start of the second point
    // Completes the second point and with it the sweep: no further data are waited for.
    fake.queue(demodBlock({3000000, 3000001, 3000002}));
  });
  CoreModule& module = *sweeper.module;
  executeTwoPointAmplitudeSweep(module);
  ASSERT_TRUE(testing::waitFinished(module, std::chrono::seconds(20)));
  EXPECT_EQ(module.progress(), 1.0);

  CoreNodeTree tree;
  module.readNodes(tree);
  EXPECT_FALSE(tree.contains("/dev1/dios/0/input"));
  ASSERT_TRUE(tree.contains("/dev1/demods/0/sample"));
  const auto& node = static_cast<const VxData<CoreSweeperWave>&>(*tree.at("/dev1/demods/0/sample"));
  const CoreSweeperWave& wave = node.lastDataChunk().data.back();
  EXPECT_EQ(wave.doubleSignal("grid"), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(wave.doubleSignal("x"), (std::vector<double>{1000000.5, 3000000.5}));
  EXPECT_EQ(wave.uint64Signal("settimestamp"), (std::vector<uint64_t>{10, 2000000}));
  EXPECT_EQ(wave.uint64Signal("count"), (std::vector<uint64_t>{2, 2}));
  EXPECT_TRUE(isFinished(*node.lastChunkHeader()));

  const uint64_t lastSettled = wave.uint64Signal("nexttimestamp")[1];
  EXPECT_GT(lastSettled, 2000000u);
  uint64_t timestamp = 0;
  EXPECT_TRUE(module.timestamp(timestamp));
  EXPECT_EQ(timestamp, lastSettled);

  size_t warnings = 0;
  for (const auto& line : capture.lines()) {
    warnings += line.find("cannot average the data of /dev1/dios/0/input") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(warnings, 1u);
}

// A slow-mode sweep whose stream lags behind the set of each point: the first data polled after the set and
// its echo were measured before the set took effect. The point starts at the device time read after the echo,
// never at the older data, so the settling time counts from the change; data that begin after that time start
// the point themselves.
TEST(GeneralSweeperRun, APointStartsNoEarlierThanTheDeviceTimeAfterItsSet) {
  constexpr uint64_t kSecond = 60000000;  // ticks; far beyond the settling time of these points
  constexpr uint64_t kDeviceTime = 2 * kSecond;
  testing::FakeSweeper sweeper([](FakeClientConnection& fake) {
    fillDevice(fake);
    fake.newGetSupport = true;
    // Every device time read answers the same: the one after the first point's set.
    fake.getNodesEvents = {makeFakeEvent("/dev1/raw/stats/sync", VX_VALUE_TYPE_INTEGER_DATA_TS,
                                         std::vector<VXIntegerDataTS>{{kDeviceTime, kDeviceTime}})};
    for (int i = 0; i < 10; ++i) {
      fake.queue(demodBlock({1, 2}));  // the preparation's polls
    }
    // Measured before the first point's set took effect, polled after it: neither starts nor fills the point.
    fake.queue(demodBlock({10, 11}));
    fake.queue(demodBlock({100, 101}));
    fake.queue(demodBlock({kSecond, kSecond + 1, kSecond + 2}));
    // After the device time and the settling time: the first point, then the set of the second.
    fake.queue(demodBlock({3 * kSecond, 3 * kSecond + 1, 3 * kSecond + 2}));
    // The second point starts with these data, newer than the device time read after its set.
    fake.queue(demodBlock({4 * kSecond, 4 * kSecond + 1, 4 * kSecond + 2}));
    fake.queue(demodBlock({5 * kSecond, 5 * kSecond + 1, 5 * kSecond + 2}));  // completes the sweep
  });
  CoreModule& module = *sweeper.module;
  executeTwoPointAmplitudeSweep(module);
  ASSERT_TRUE(testing::waitFinished(module, std::chrono::seconds(20)));
  sweeper.carrier.rethrowException();

  CoreNodeTree tree;
  module.readNodes(tree);
  ASSERT_TRUE(tree.contains("/dev1/demods/0/sample"));
  const auto& node = static_cast<const VxData<CoreSweeperWave>&>(*tree.at("/dev1/demods/0/sample"));
  const CoreSweeperWave& wave = node.lastDataChunk().data.back();
  EXPECT_EQ(wave.uint64Signal("settimestamp"), (std::vector<uint64_t>{kDeviceTime, 4 * kSecond}));
  EXPECT_EQ(wave.doubleSignal("x"), (std::vector<double>{3 * kSecond + 0.5, 5 * kSecond + 0.5}));
  const auto& settled = wave.uint64Signal("nexttimestamp");
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_GT(settled[0], kDeviceTime);
  EXPECT_LT(settled[0], 3 * kSecond);
}

}  // namespace
}  // namespace oxmira
