// The per-path processor of a lock-in sweep: settling in device ticks, whole-batch decisions, emissions.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "errors/exception.h"
#include "modules/sweeper/const_sweeper_parameters.h"
#include "modules/sweeper/lockin_test_support.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/instances/core_vector_data.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

// `count` demodulator samples one tick apart from `first`.
std::unique_ptr<NodeData> demodBatch(const std::string& path, uint64_t first, size_t count) {
  std::vector<CoreDemodSample> samples(count);
  for (size_t i = 0; i < count; ++i) {
    // The last timestamp is first + count - 1, so 60 samples from 100 end at 159.
    samples[i].timestamp = first + i;
    samples[i].x = samples[i].y = samples[i].frequency = samples[i].phase = 1.0;
  }
  return std::make_unique<NodeDataHolder<CoreDemodSample>>(path, std::move(samples));
}

// Feeds batches through one processor while the test itself sets the hub values that steer it:
// settling time, delay, device time and grid point index.
class LockinNodeDataProcessor : public ::testing::Test {
 protected:
  static constexpr const char* kPath = "/dev1234/demods/0/sample";

  LockinNodeDataProcessor() : constParameters(*fake.session) {
    fake.addDevice("dev1234", "KVTEN", 1e-3);  // one tick a millisecond
    // A demodulator needs 100 samples, so a single batch of 60 emits nothing and the second one
    // emits 120. The general count of 1 set next serves paths without an entry here.
    hub.setNumAveragingSamplesForDemods({{DemodulatorKey{DeviceSerial(1234), DemodulatorIndex(0)}, 100}});
    hub.setNumAveragingSamples(1);
  }
  // Connects a processor of `path` and collects the sizes of what it emits.
  void connect(const std::string& path) {
    // Assigning to the chain replaces the previous connection, so a second call does not lead to
    // double emissions.
    chain =
        transform(polled.source(), NodePath(path), constParameters, hub).connect([this](PathStatistics s) {
          emitted.push_back(s.second.size());
        });
  }

  testing::FakeLockinSession fake;
  SweeperParameters hub;
  ConstSweeperParameters constParameters;
  data_stream::SourceDefinition<std::unique_ptr<NodeData>> polled;
  // Declared after the source, the hub and the parameters, so the connection is destroyed before
  // them.
  data_stream::ScopedConnection chain;
  std::vector<uint64_t> emitted;
};

TEST_F(LockinNodeDataProcessor, SettlingDropsWholeBatchesCountedInTicks) {
  struct Case {
    const char* what;
    double settling;
    double delay;
    std::vector<uint64_t> starts;  // batches of 60 samples
    std::vector<uint64_t> emitted;
    uint64_t deviceTime = 0;  // read at the change of the grid point
  };
  // In the second case the wait ends at 100 + 5 = 105: the batches at 100 and 103 begin earlier
  // and are dropped whole, though both run past 105, and those at 105 and 165 give 120. In the
  // last case it ends at 130 + 5 = 135, so 140 is the first batch to count; measured from the
  // first batch's 100, the one at 120 would have counted as well.
  const Case cases[] = {
      {"no wait: the first batch counts", 0, 0, {100, 160}, {120}},
      {"5 ticks: the first batch is dropped, one straddling the end too",
       0.005,
       0,
       {100, 103, 105, 165},
       {120}},
      {"start delay adds its ticks", 0.002, 0.003, {100, 104, 105, 165, 225}, {120, 180}},
      {"5 ticks from the device time, which the first batch began before", 0.005, 0, {100, 120, 140, 200}, {120},
       130},
  };
  for (const Case& c : cases) {
    emitted.clear();
    connect(kPath);
    hub.setSettlingTime(c.settling);
    hub.setMeasurementDelay(c.delay);
    hub.setGridPointDeviceTime(c.deviceTime);
    // The previous case left the index at 0, so it is reset to make the next line begin a new
    // point with the values just set.
    hub.resetGridPointIndex();
    hub.setGridPointIndex(0);
    for (uint64_t start : c.starts) polled.push(demodBatch(kPath, start, 60));
    EXPECT_EQ(emitted, c.emitted) << c.what;
  }
}

TEST_F(LockinNodeDataProcessor, TimestampsWrittenBackAndResetAtANewPoint) {
  connect(kPath);
  hub.setGridPointIndex(0);
  hub.setLastGridPointSettingTimestamp(500);  // later than the data: never lowered
  polled.push(demodBatch(kPath, 100, 60));
  EXPECT_EQ(hub.lastGridPointSettingTimestamp(), 500u);
  // The end of the batch, 100 + 59, is recorded even though the count of 100 is not reached yet.
  EXPECT_EQ(hub.lastMeasuredTimestamp(), 159u);
  polled.push(demodBatch(kPath, 160, 60));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{120}));
  hub.setGridPointIndex(1);
  hub.setLastGridPointSettingTimestamp(0);
  // This batch meets the count alone, and its size of 100 instead of 220 shows that nothing was
  // carried over from the previous point.
  polled.push(demodBatch(kPath, 1000, 100));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{120, 100}));  // the statistics started over
  EXPECT_EQ(hub.lastGridPointSettingTimestamp(), 1000u);
}

TEST_F(LockinNodeDataProcessor, PathsAndDataFormats) {
  // Unsupported paths are refused while connecting, before any data flows; the suffix .x is enough
  // to rule out a demodulator path.
  for (const char* path : {"/dev1234/demods/0/sample.x", "/dev1234/auxins/0/sample"}) {
    EXPECT_EQ(testing::messageOf<VXAPIException>([&] { connect(path); }),
              "The sweeper only supports demodulator, pid, or boxcar data.")
        << path;
  }
  // These three must connect without an exception; upper case is accepted. Only the last
  // connection, the pid error, receives the data below.
  connect("/dev1234/DEMODS/0/SAMPLE");
  connect("/dev1234/boxcars/0/stream/sample");
  connect("/dev1234/pids/1/stream/error");
  hub.setGridPointIndex(0);
  polled.push(std::make_unique<NodeDataHolder<CoreDouble>>("/dev1234/pids/1/stream/error",
                                                           std::vector<CoreDouble>{CoreDouble(7, 1.5)}));
  EXPECT_EQ(emitted, (std::vector<uint64_t>{1}));  // plain statistics, one sample needed
  // The path is valid, so the wrong data type is only noticed when a batch arrives.
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] {
              polled.push(std::make_unique<NodeDataHolder<CoreVectorData>>("/dev1234/pids/1/stream/error",
                                                                           std::vector<CoreVectorData>(1)));
            }),
            "Unsupported data format in the sweeper.");
}

}  // namespace
}  // namespace oxmira::detail
