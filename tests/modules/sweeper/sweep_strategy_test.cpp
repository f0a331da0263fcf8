// The synchronous sweep strategy on a fake session: settings per point, the collector, the poll task.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/lockin_test_support.h"
#include "modules/sweeper/statistics_sink.h"
#include "modules/sweeper/sweep_strategy.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/common/node_statistics.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

// Runs SynchronousSweepStrategy on a fake session without a real device. Starting the strategy
// writes the first grid point and leaves a poll task in the task list; every pollOne then takes
// queued events through the chain to the collector. Once each subscribed path has reported, the
// collector hands the statistics to the sink and the hub's index moves on, which writes the next
// point or ends the sweep. Subscriptions have to be in place before start, because the routes are
// set up there.
class RecordingSink final : public StatisticsSink {
 public:
  std::vector<std::pair<std::string, uint64_t>> pushed;

 private:
  void doPush(const std::string& path, const NodeStatistics& statistics) override {
    pushed.emplace_back(path, statistics.size());
  }
};

class LockinSweepStrategy : public ::testing::Test {
 protected:
  LockinSweepStrategy() : constParameters(*fake.session), strategy(*fake.session, tasks, sink) {
    fake.fake().newGetSupport = true;
    // The device time of 100 lies below every timestamp the tests queue, which begin at 200.
    fake.fake().getNodesEvents = {testing::demodEvent("/dev1/raw/stats/sync", {100})};
    for (const char* device : {"dev1", "dev2"}) fake.addDevice(device, "KVTEN", 1e-6);
    constParameters.gridPoints = {10.0, 20.0};
    constParameters.gridSequence =
        makeSweeperGridSequence(constParameters.gridPoints, "oscs/0/freq", getKvtenBands());
    constParameters.devices = {DeviceSerial(1)};
    constParameters.primaryDevice = DeviceSerial(1);
    constParameters.frequencyGrid = true;
    // With one sample required and neither settling nor delay, every sample a test queues
    // completes a measurement of its path.
    hub.setNumAveragingSamples(1);
    hub.setSettlingTime(0.0);
    hub.setMeasurementDelay(0.0);
  }
  void subscribe(std::initializer_list<const char*> paths) {
    for (const char* path : paths) constParameters.subscribedPaths.insert(NodePath(path));
  }
  // One sample of `path` at device time `t`, polled and pushed through the chain.
  void sample(const std::string& path, uint64_t t) {
    fake.fake().queue(testing::demodEvent(path, {t}));
    tasks.pollOne();
  }

  testing::FakeLockinSession fake;
  SweeperParameters hub;
  ConstSweeperParameters constParameters;
  SweepTasks tasks;
  RecordingSink sink;
  // Declared last, since it is constructed with the session, the tasks and the sink above.
  SynchronousSweepStrategy strategy;
};

TEST_F(LockinSweepStrategy, OnePathTwoPointsWritesEachPointOnceAndEndsPolling) {
  subscribe({"/dev1/demods/0/sample"});
  strategy.start(constParameters, hub);
  // The first point is written by start itself, before any data has arrived.
  EXPECT_EQ(fake.callsStartingWith("setDouble"), (std::vector<std::string>{"setDouble /dev1/oscs/0/freq"}));
  EXPECT_EQ(hub.gridPointIndex(), 0u);
  // This sample completes point 0, so the same poll advances the index and writes point 1.
  sample("/dev1/demods/0/sample", 200);
  EXPECT_EQ(hub.gridPointIndex(), 1u);
  EXPECT_EQ(fake.callsStartingWith("setDouble").size(), 2u);
  sample("/dev1/demods/0/sample", 300);
  // An index equal to the number of points marks the end of the pass, and the poll task removes
  // itself.
  EXPECT_EQ(hub.gridPointIndex(), 2u);
  EXPECT_EQ(fake.callsStartingWith("setDouble").size(), 2u);  // nothing after the last point
  EXPECT_EQ(strategy.remainingGridPoints(), 0u);
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(sink.pushed.size(), 2u);
}

TEST_F(LockinSweepStrategy, CollectorWaitsForEveryPathAndHandsThemOnInPathOrder) {
  subscribe({"/dev1/demods/1/sample", "/dev1/demods/0/sample"});
  strategy.start(constParameters, hub);
  sample("/dev1/demods/1/sample", 200);
  sample("/dev1/demods/1/sample", 201);  // reports twice: counts once, with its latest statistics
  // Two reports from one path do not stand in for the missing report of the other.
  EXPECT_TRUE(sink.pushed.empty());
  sample("/dev1/demods/0/sample", 202);
  // The order is that of the paths, not of arrival. The count of 2 comes from the statistics after
  // timestamp 201, which replaced those from 200.
  EXPECT_EQ(sink.pushed, (std::vector<std::pair<std::string, uint64_t>>{{"/dev1/demods/0/sample", 1},
                                                                        {"/dev1/demods/1/sample", 2}}));
  EXPECT_EQ(hub.gridPointIndex(), 1u);
}

TEST_F(LockinSweepStrategy, FrequencyGridsGoToEveryDeviceOtherGridsToThePrimary) {
  subscribe({"/dev1/demods/0/sample"});
  constParameters.devices = {DeviceSerial(1), DeviceSerial(2)};
  strategy.start(constParameters, hub);
  // One write of the first point for each of the two devices.
  EXPECT_EQ(fake.callsStartingWith("setDouble").size(), 2u);
  // A restart needs a clean state: the old poll task is cancelled, the recorded calls are taken so
  // that only new ones are compared, and the index is reset so that the first point is written
  // again.
  strategy.stop();
  tasks.cancelPendingTasks();
  fake.take();
  constParameters.frequencyGrid = false;
  hub.resetGridPointIndex();
  strategy.start(constParameters, hub);
  EXPECT_EQ(fake.callsStartingWith("setDouble"), (std::vector<std::string>{"setDouble /dev1/oscs/0/freq"}));
}

TEST_F(LockinSweepStrategy, UnregisteredDataStopsPollingAndStoppedStrategyDoesNothing) {
  subscribe({"/dev1/demods/0/sample"});
  strategy.start(constParameters, hub);
  // A path the sweep never subscribed...
  constParameters.subscribedPaths.insert(NodePath("/dev1/demods/3/sample"));
  fake.fake().queue(testing::demodEvent("/dev1/demods/3/sample", {200}));
  EXPECT_EQ(testing::messageOf<Exception>([&] { tasks.pollOne(); }),
            "Data received for unregistered subscription: /dev1/demods/3/sample");
  // The exception leaves pollOne and ends the polling; no task remains to run into it again.
  EXPECT_TRUE(tasks.empty());
  // ...while one unsubscribed since the pass began is dropped.
  strategy.stop();
  constParameters.subscribedPaths.erase(NodePath("/dev1/demods/3/sample"));
  hub.resetGridPointIndex();
  strategy.start(constParameters, hub);
  // Demodulator 7 has no route either, but it is also absent from subscribedPaths, and that turns
  // the error into a debug message.
  fake.fake().queue(testing::demodEvent("/dev1/demods/7/sample", {200}));
  {
    // Captures from debug severity up, and only for this one poll.
    logging::testing::LogCapture log({}, logging::Severity::debug);
    tasks.pollOne();
    EXPECT_NE(log.text().find("dropped data of the unsubscribed node /dev1/demods/7/sample"), std::string::npos)
        << log.text();
  }
  // Dropped data does not end the sweep: the poll task is still there, waiting for demodulator 0.
  EXPECT_FALSE(tasks.empty());
  strategy.stop();
  tasks.cancelPendingTasks();
  // With no task left this poll does nothing, and the stopped strategy reports no remaining points
  // although neither point was measured in this pass.
  tasks.pollOne();
  EXPECT_EQ(strategy.remainingGridPoints(), 0u);
}

}  // namespace
}  // namespace oxmira::detail
