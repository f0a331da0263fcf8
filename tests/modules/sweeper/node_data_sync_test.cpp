// The device synchronisation of a lock-in sweep's stream, against device times served by a fake session.

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/lockin_test_support.h"
#include "modules/sweeper/node_data_sync.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/instances/core_vector_data.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

std::unique_ptr<NodeData> batchAt(const std::string& path, std::vector<uint64_t> timestamps) {
  std::vector<CoreDemodSample> samples(timestamps.size());
  for (size_t i = 0; i < timestamps.size(); ++i) samples[i].timestamp = timestamps[i];
  return std::make_unique<NodeDataHolder<CoreDemodSample>>(path, std::move(samples));
}

class LockinNodeDataSync : public ::testing::Test {
 protected:
  LockinNodeDataSync() : constParameters(*fake.session) {
    fake.fake().newGetSupport = true;
    fake.addDevice("dev1234", "KVTEN", 1e-6);
    constParameters.subscribedPaths = {NodePath("/dev1234/demods/0/sample"),
                                       NodePath("/dev1234/demods/1/sample")};
    chain = syncFilter(polled.source(), constParameters, hub, *fake.session)
                .connect([this](std::unique_ptr<NodeData> d) { passed.push_back(d->path()); });
  }
  void deviceTime(uint64_t timestamp) {
    fake.fake().getNodesEvents = {testing::demodEvent("/dev1234/raw/stats/sync", {timestamp})};
  }

  testing::FakeLockinSession fake;
  SweeperParameters hub;
  ConstSweeperParameters constParameters;
  data_stream::SourceDefinition<std::unique_ptr<NodeData>> polled;
  data_stream::ScopedConnection chain;
  std::vector<std::string> passed;
};

TEST_F(LockinNodeDataSync, PassesOnlyWhatReachesTheDeviceTimeOfTheLastChange) {
  polled.push(batchAt("/dev1234/demods/0/sample", {5000}));  // before any grid point
  deviceTime(1200);
  hub.setGridPointIndex(0);
  EXPECT_EQ(fake.callsStartingWith("getNodes"),
            (std::vector<std::string>{"getNodes /dev1234/raw/stats/sync 0"}));
  EXPECT_EQ(hub.gridPointDeviceTime(), 1200u);
  polled.push(batchAt("/dev1234/demods/0/sample", {1100, 1199}));  // ends before it: dropped
  polled.push(batchAt("/dev1234/demods/0/sample", {1100, 1300}));  // holds it: passes, to mark the settling
  polled.push(batchAt("/dev1234/demods/1/sample", {1200}));
  polled.push(batchAt("/dev999/demods/0/sample", {2000}));  // not a device of the sweep
  polled.push(batchAt("/dev1234/demods/0/sample", {}));     // no timestamp: passes
  polled.push(std::make_unique<NodeDataHolder<CoreVectorData>>("/dev1234/scopes/0/wave",
                                                               std::vector<CoreVectorData>(1)));
  EXPECT_EQ(passed, (std::vector<std::string>{"/dev1234/demods/0/sample", "/dev1234/demods/1/sample",
                                              "/dev1234/demods/0/sample", "/dev1234/scopes/0/wave"}));
}

// After reading the device times at a change, the filter asks for them once more through the stream, which
// makes the server send the batch that holds the threshold at once: at a pass's first point, and where the
// batches since the change before spanned longer than the read took (a tick here is a microsecond, and the
// fake answers in far less than a second). The answer to that request never reaches the processors.
TEST_F(LockinNodeDataSync, FlushesTheStreamWhereItsBatchesSpanLongerThanTheReadOfTheDeviceTimes) {
  struct Case {
    const char* what;
    std::vector<uint64_t> batch;  // streamed before the change
    bool flushed;
  };
  const Case cases[] = {
      {"a pass's first point", {}, true},
      {"a batch of one sample spans nothing", {1300}, false},
      {"a batch of a second", {2000, 1002000}, true},
      {"no batch since the change before", {}, false},
  };
  deviceTime(1200);
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (!cases[i].batch.empty()) polled.push(batchAt("/dev1234/demods/0/sample", cases[i].batch));
    fake.take();
    hub.setGridPointIndex(i);
    EXPECT_EQ(fake.callsStartingWith("getValueAsPollData"),
              cases[i].flushed ? std::vector<std::string>{"getValueAsPollData /dev1234/raw/stats/sync"}
                               : std::vector<std::string>{})
        << cases[i].what;
  }
  passed.clear();
  polled.push(std::make_unique<NodeDataHolder<CoreVectorData>>("/dev1234/raw/stats/sync",
                                                               std::vector<CoreVectorData>(1)));
  EXPECT_TRUE(passed.empty());
}

TEST_F(LockinNodeDataSync, EmptyReplyFailsTheChangeAndKeepsTheThreshold) {
  deviceTime(1000);
  hub.setGridPointIndex(0);
  fake.fake().getNodesEvents.clear();
  EXPECT_EQ(testing::messageOf<VXInternalException>([&] { hub.setGridPointIndex(1); }),
            "Unexpected empty reply from getNodes");
  polled.push(batchAt("/dev1234/demods/0/sample", {1000}));
  EXPECT_EQ(passed.size(), 1u);
}

}  // namespace
}  // namespace oxmira::detail
