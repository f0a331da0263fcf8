// The sweeper's components without a device: device lists, the parameter table, the per-node statistics and the
// result store.

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/common/event_allocator.h"
#include "device/types/device_family.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "modules/common/chunk_name_generator.h"
#include "modules/sweeper/device_lists.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweep_event_statistics.h"
#include "modules/sweeper/sweeper_data_saver.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/instances/core_sweeper_wave.h"
#include "nodes/common/node_statistics.h"
#include "support/exception_message.h"

namespace oxmira::detail {
namespace {

using testing::messageOf;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(SweeperDeviceLists, SplittingAndFamilyTexts) {
  EXPECT_EQ(splitDevices("dev1,,dev2"), (std::vector<std::string>{"dev1", "dev2"}));
  EXPECT_EQ(splitDevices("dev1, dev2"), (std::vector<std::string>{"dev1", " dev2"}));
  EXPECT_EQ(splitDevices("DEV1"), (std::vector<std::string>{"DEV1"}));
  for (const char* bad : {",dev1", "dev1,", "", "dev1,abc", "dev"}) {
    EXPECT_EQ(messageOf<VXAPIException>([&] { splitDevices(bad); }),
              std::string("One or more device serials in device list '") + bad + "' is ill-formed")
        << bad;
  }
  EXPECT_EQ(toString(std::set<DeviceFamily>{DeviceFamily::Nx4, DeviceFamily::Kvt}), "{NX4,KVT}");
  EXPECT_EQ(toString(std::set<DeviceFamily>{}), "{}");
  EXPECT_EQ(makeUnsupportedFamiliesErrorMessage({DeviceFamily::Zelm}), "The sweep cannot sweep ZELM devices.");
  EXPECT_EQ(makeUnsupportedFamiliesErrorMessage({DeviceFamily::None}), "The sweep cannot sweep  devices.");
  EXPECT_EQ(makeUnsupportedFamiliesErrorMessage({DeviceFamily::Rmd, DeviceFamily::Kvt}),
            "The sweep cannot sweep simultaneously a set of {RMD,KVT} devices.");
  EXPECT_EQ(messageOf<VXAPIException>([] { throwUnsupportedFamiliesChange({DeviceFamily::Rmd}, {DeviceFamily::Kvt}); }),
            "The sweep does not support changing the set of device families from {RMD} to {KVT}. A new sweep must "
            "be instantiated.");
  EXPECT_EQ(messageOf<VXAPIException>([] { throwUnsupportedFamiliesChange({}, {DeviceFamily::Zelm}); }),
            "The sweep cannot sweep ZELM devices. A new sweep must be instantiated.");
}

TEST(SweeperDeviceLists, ImplementationFamiliesAndChannelIndices) {
  for (uint32_t value = 0; value <= 2048; value = value == 0 ? 1 : value * 2) {
    const auto family = static_cast<DeviceFamily>(value);
    // The mock family has no time-constant model: the sweeper refuses it at binding.
    const bool general = value == 1 || value == 2 || value == 4 || value == 8;
    EXPECT_EQ(GeneralSweeper::isSupported(family), general) << value;
  }
  EXPECT_EQ(parseChannelIndex("254", "/dev1/demods/254/sample"), 254u);
  for (const char* bad : {"255", "99999999999", "999999999999999999999999", "", "1a"}) {
    EXPECT_EQ(messageOf<VXAPIException>([&] { parseChannelIndex(bad, "p"); }),
              std::string("Channel index ") + bad + " of p is out of range.");
  }
}

TEST(SweeperParameters, TableAndDeprecatedSettlingForm) {
  EXPECT_EQ(SweeperNodes::sampleCount.defaultValue, 100);
  EXPECT_EQ(SweeperNodes::sampleCount.limits.min, 2);
  EXPECT_EQ(SweeperNodes::averagingSample.limits.max, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(SweeperNodes::settlingInaccuracy.limits.min, 1e-15);
  EXPECT_EQ(SweeperNodes::omegaSuppression.defaultValue, 60.0);
  EXPECT_EQ(SweeperNodes::maxBandwidth.limits.max, 600000000.0);
  EXPECT_TRUE(std::isnan(SweeperNodes::remainingTime.defaultValue));
  EXPECT_TRUE(hasTrait(SweeperNodes::remainingTime.traits, ModuleParamTraits::ReadOnly));
  EXPECT_STREQ(SweeperNodes::gridNode.defaultValue.c_str(), "oscs/0/freq");

  logging::testing::LogCapture capture({}, logging::Severity::warning);
  EXPECT_EQ(settlingTcToInaccuracy(0), 1.0);
  EXPECT_NEAR(settlingTcToInaccuracy(5), 0.0067379, 1e-7);
  EXPECT_NE(capture.text().find("Deprecated usage of settling/tc for the settling time"), std::string::npos);
}

// An event of `records` built in an allocator of its own.
class EventFixture {
 public:
  template <typename Record>
  const VXEvent& make(VXValueType_enum type, const std::vector<Record>& records) {
    std::vector<uint8_t> bytes(records.size() * sizeof(Record));
    if (!records.empty()) std::memcpy(bytes.data(), records.data(), bytes.size());
    holder_ = allocateFromRawData(*allocator_, "/DEV1/DEMODS/0/SAMPLE", type, static_cast<uint32_t>(records.size()),
                                  bytes);
    return holder_.rawEvent();
  }

 private:
  std::shared_ptr<DynamicVxEventAllocator> allocator_ = DynamicVxEventAllocator::create();
  VxEventHolder holder_;
};

std::vector<VXDemodSample> demodSamples(std::initializer_list<uint64_t> timestamps) {
  std::vector<VXDemodSample> samples;
  for (const uint64_t t : timestamps) {
    VXDemodSample s{};
    s.timestamp = t;
    s.x = static_cast<double>(t);
    s.y = -1;
    samples.push_back(s);
  }
  return samples;
}

TEST(SweepEventStatistics, CountsOnlyNewerSamplesAndCompletesOnTheNextValue) {
  EventFixture events;
  const auto statistics = makeSweepEventStatistics(VX_VALUE_TYPE_DEMOD_SAMPLE, 0, 0, false, 6);
  // Five new samples after the settled timestamp 10 (the sample at 10 itself does not count).
  EXPECT_FALSE(statistics->process(events.make(VX_VALUE_TYPE_DEMOD_SAMPLE, demodSamples({9, 10, 11, 12, 13, 14, 15})),
                                   10, 5));
  EXPECT_EQ(statistics->size(), 5u);
  EXPECT_EQ(statistics->lastTimestamp(), 15u);
  // The count is reached: the point completes with the next value, which is left for the next point.
  EXPECT_TRUE(statistics->process(events.make(VX_VALUE_TYPE_DEMOD_SAMPLE, demodSamples({16, 17})), 10, 5));
  EXPECT_EQ(statistics->nextProcessingIndex(), 0u);
  EXPECT_EQ(statistics->size(), 5u);
  // An event of another value type adds nothing.
  statistics->reset();
  EXPECT_FALSE(statistics->process(events.make(VX_VALUE_TYPE_DOUBLE_DATA_TS, std::vector<VXDoubleDataTS>{{20, 1}}), 0, 5));
  EXPECT_EQ(statistics->size(), 0u);
}

TEST(SweepEventStatistics, NumbersSkipNaNAndUntimedValuesUseTheDemodulatorTime) {
  EventFixture events;
  const auto timed = makeSweepEventStatistics(VX_VALUE_TYPE_DOUBLE_DATA_TS, 0, 0, false, 6);
  EXPECT_FALSE(timed->process(events.make(VX_VALUE_TYPE_DOUBLE_DATA_TS,
                                          std::vector<VXDoubleDataTS>{{11, 1.0}, {12, kNaN}, {13, 3.0}}),
                              10, 3));
  EXPECT_EQ(timed->size(), 2u);
  EXPECT_EQ(timed->lastTimestamp(), 13u);

  const auto untimed = makeSweepEventStatistics(VX_VALUE_TYPE_DOUBLE_DATA, 0, 0, false, 6);
  EXPECT_FALSE(untimed->hasTimestamp());
  untimed->setLastTimestamp(5);
  EXPECT_FALSE(untimed->process(events.make(VX_VALUE_TYPE_DOUBLE_DATA, std::vector<double>{1.0, 2.0}), 10, 3));
  EXPECT_EQ(untimed->size(), 0u);
  untimed->setLastTimestamp(11);
  EXPECT_FALSE(untimed->process(events.make(VX_VALUE_TYPE_DOUBLE_DATA, std::vector<double>{1.0, 2.0}), 10, 3));
  EXPECT_EQ(untimed->size(), 2u);

  const auto counter = makeSweepEventStatistics(VX_VALUE_TYPE_CNT_SAMPLE, 0, 0, false, 6);
  EXPECT_FALSE(counter->process(events.make(VX_VALUE_TYPE_CNT_SAMPLE, std::vector<VXCntSample>{{11, 7, 0}}), 10, 2));
  EXPECT_EQ(counter->size(), 1u);
}

TEST(SweepEventStatistics, KindsThatCannotBeAveragedNeverComplete) {
  EventFixture events;
  for (const auto type : {VX_VALUE_TYPE_SCOPE_WAVE_EX, VX_VALUE_TYPE_DIO_SAMPLE, VX_VALUE_TYPE_VECTOR_DATA,
                          VX_VALUE_TYPE_BYTE_ARRAY_TS, VX_VALUE_TYPE_TREE_CHANGE_DATA}) {
    EXPECT_FALSE(isAveragedValueType(type)) << type;
    const auto statistics = makeSweepEventStatistics(type, 0, 0, false, 6);
    EXPECT_FALSE(statistics->process(events.make(VX_VALUE_TYPE_DIO_SAMPLE, std::vector<VXDIOSample>{{20, 1, 0}}), 0, 0));
  }
  EXPECT_TRUE(isAveragedValueType(VX_VALUE_TYPE_IMPEDANCE_SAMPLE));
  EXPECT_EQ(messageOf<Exception>([] { makeSweepEventStatistics(VX_VALUE_TYPE_COMPLEX_DATA, 0, 0, false, 6); }),
            "Unknown event type.");
}

// Statistics of `n` plain values 1..n.
NodeStatistics plainStatistics(int n) {
  NodeStatistics statistics;
  for (int i = 1; i <= n; ++i) statistics.addData(static_cast<double>(i));
  return statistics;
}

SweeperDataSaver::StatisticsMetaData point(uint64_t gridIndex, uint64_t nextTimestamp, int64_t bandwidthMode = 1) {
  SweeperDataSaver::StatisticsMetaData m;
  m.timeBase = 1e-6;
  m.gridValue = 100.0 * static_cast<double>(gridIndex + 1);
  m.bandwidth = 5.0;
  m.timestamp = nextTimestamp + 3;
  m.nextTimestamp = nextTimestamp;
  m.sampleCount = 3;
  m.gridIndex = gridIndex;
  m.bandwidthMode = bandwidthMode;
  return m;
}

VxData<CoreSweeperWave>& nodeOf(const CoreNodeTree& tree, const std::string& path) {
  return static_cast<VxData<CoreSweeperWave>&>(*tree.at(path));
}

TEST(SweeperResultStore, RecordingsPointsAndHeaders) {
  ChunkNameGenerator names;
  SweeperDataSaver store(names);
  EXPECT_TRUE(store.empty());
  EXPECT_FALSE(store.containsEmptyNodes());
  EXPECT_FALSE(store.containsOnlyValidNodes());

  store.append("/dev1/a", plainStatistics(2), point(1, 100));
  const auto& first = nodeOf(store.tree(), "/dev1/a");
  ASSERT_EQ(first.size(), 1u);
  const auto header = first.lastChunkHeader();
  EXPECT_TRUE(isValid(*header) && !isFinished(*header));
  const std::string name = header->name;
  const CoreSweeperWave& wave = first.lastDataChunk().data.back();
  EXPECT_TRUE(std::isnan(wave.doubleSignal("grid")[0]));
  EXPECT_EQ(wave.doubleSignal("grid")[1], 200.0);
  EXPECT_EQ(wave.uint64Signal("count")[1], 2u);
  EXPECT_EQ(wave.timestamp(), 103u);
  EXPECT_EQ(first.timeBase(), 1e-6);

  // The second point keeps name and created timestamp and moves the changed one.
  store.append("/dev1/a", plainStatistics(1), point(0, 200, 2));
  EXPECT_EQ(header->name, name);
  EXPECT_EQ(header->createdTimestamp, 100u);
  EXPECT_EQ(header->changedTimestamp, 200u);
  // Auto bandwidth: the recording's bandwidth is NaN, the point keeps its own.
  EXPECT_TRUE(std::isnan(header->bandwidth));
  EXPECT_EQ(first.lastDataChunk().data.back().doubleSignal("bandwidth")[0], 5.0);

  // Three recordings: a new path gets as many, and only the newest receives the point.
  store.startNewRecording();
  store.startNewRecording();
  store.append("/dev1/b", plainStatistics(1), point(0, 300));
  const auto& second = nodeOf(store.tree(), "/dev1/b");
  ASSERT_EQ(second.size(), 3u);
  EXPECT_TRUE(second.begin()->get()->data.empty());
  EXPECT_FALSE(store.containsOnlyValidNodes());

  store.markFinished();
  EXPECT_TRUE(isFinished(*second.lastChunkHeader()));
  store.keepOnlyLastRecordings(5);
  EXPECT_EQ(nodeOf(store.tree(), "/dev1/a").size(), 3u);
  store.keepOnlyLastRecordings(0);
  EXPECT_EQ(nodeOf(store.tree(), "/dev1/a").size(), 0u);
  EXPECT_TRUE(store.containsEmptyNodes());
  store.append("/dev1/a", plainStatistics(1), point(2, 400));
  EXPECT_EQ(nodeOf(store.tree(), "/dev1/a").size(), 1u);
}

TEST(SweeperResultStore, HandingDataToReaders) {
  ChunkNameGenerator names;
  SweeperDataSaver store(names);
  store.append("/dev1/a", plainStatistics(1), point(0, 100));
  store.startNewRecording();
  store.append("/dev1/a", plainStatistics(1), point(0, 200));

  // While the sweep runs the reader gets every recording and the store goes on filling a copy of the newest.
  CoreNodeTree firstRead;
  store.moveDataTo(firstRead, true);
  EXPECT_EQ(nodeOf(firstRead, "/dev1/a").size(), 2u);
  store.append("/dev1/a", plainStatistics(1), point(1, 250));
  CoreNodeTree secondRead;
  store.moveDataTo(secondRead, true);
  const auto& again = nodeOf(secondRead, "/dev1/a");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again.lastDataChunk().data.back().doubleSignal("grid")[1], 200.0);
  EXPECT_TRUE(std::isnan(nodeOf(firstRead, "/dev1/a").lastDataChunk().data.back().doubleSignal("grid")[1]));
  // Once finished the reader takes everything.
  store.moveDataTo(secondRead, false);
  EXPECT_TRUE(store.empty());
  store.append("/dev1/a", plainStatistics(1), point(0, 300));
  EXPECT_EQ(nodeOf(store.tree(), "/dev1/a").size(), 1u);

  // An interrupted recording is emptied; a path without a node is ignored.
  store.clearLastUnfinishedRecordingData();
  EXPECT_TRUE(nodeOf(store.tree(), "/dev1/a").lastDataChunk().data.empty());
  store.updateTimestamp("/dev1/missing", 5);
}

}  // namespace
}  // namespace oxmira::detail
