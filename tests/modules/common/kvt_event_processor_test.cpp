// The decoder of the KVT family's result vectors for the modules: records and split
// vector-transfer blocks into sample events, the trigger of every block from its trigger index, and the
// refusal of other value types and of hostile blocks.

#include "modules/common/kvt_event_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "api/common/event_view.h"
#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "logging/log_capture.h"
#include "nodes/common/container/core_pid_sample.h"
#include "support/exception_message.h"

namespace oxmira {
namespace kvt_event_processor_test {
namespace {

using detail::KvtEventProcessor;
using logging::testing::LogCapture;

constexpr const char* kDemod = "/dev1/demods/0/sample";
constexpr const char* kPid = "/dev1/pids/0/stream/value";
constexpr const char* kBoxcar = "/dev1/boxcars/0/sample";

class Properties : public vxcom::PropertiesProvider {
 public:
  double timeBase() override { return 1.0 / 60e6; }
  double maxDemodRate() override { return 14e6; }
  double userToDeviceFreqScaling() override { return 1.0; }
  double deviceToUserFreqScaling() override { return 1.0; }
  double centerFreqStep() override { return 1e8; }
  double sampleDuration() override { return 1e-9; }
};

std::shared_ptr<DynamicVxEventAllocator> allocator() {
  static auto shared = DynamicVxEventAllocator::create();
  return shared;
}

// A demodulator record of `count` samples: x = i, y = -i, from `first` every `dt` ticks.
VxEventHolder demodRecord(uint32_t count, uint32_t triggerIndex, uint64_t first = 1000, uint64_t dt = 8,
                          const char* path = kDemod) {
  VxEventHolder event = VxEventView<VXDemodVector>::allocate(*allocator(), path, count);
  auto* record = reinterpret_cast<VXDemodVector*>(event.mutableRawEvent().payload);
  record->timestamp = first;
  VXDemodVectorHeader header{};
  header.timestamp = first;
  header.dt = dt;
  header.triggerIndex = triggerIndex;
  header.triggerSource = 5;
  header.harmonic = 2;
  header.oscillatorFreq = 1e6;
  header.centerFreq = 3e3;
  std::memcpy(record->header, &header, sizeof header);
  for (uint32_t i = 0; i < count; ++i) {
    record->x[i] = i;
    record->y[i] = -static_cast<double>(i);
  }
  return event;
}

// A PID record of `count` samples: value i, error -i, center point 0.25.
VxEventHolder pidRecord(uint32_t count, uint32_t triggerIndex) {
  VxEventHolder event = VxEventView<VXPIDVector>::allocate(*allocator(), kPid, count);
  auto* record = reinterpret_cast<VXPIDVector*>(event.mutableRawEvent().payload);
  record->timestamp = 500;
  VXPIDVectorHeader header{};
  header.timestamp = 500;
  header.timestampDiff = 16;
  header.triggerIndex = triggerIndex;
  header.triggerSrc = 3;
  header.centerPoint = 0.25;
  std::memcpy(record->header, &header, sizeof header);
  for (uint32_t i = 0; i < count; ++i) {
    record->value[i] = i;
    record->error[i] = -static_cast<double>(i);
  }
  return event;
}

// Boxcar samples as the device sends them, (timestamp, value word) pairs behind the 64-byte extra header,
// cut into `parts` vector-transfer blocks of one transfer.
std::vector<VxEventHolder> boxcarBlocks(const std::vector<std::pair<uint64_t, uint64_t>>& samples,
                                        uint32_t triggerIndex, float scaling, size_t parts) {
  std::vector<uint8_t> data(64, 0);
  const uint64_t stamp = 4000;
  std::memcpy(data.data(), &stamp, sizeof stamp);
  std::memcpy(data.data() + 20, &triggerIndex, sizeof triggerIndex);
  std::memcpy(data.data() + 32, &scaling, sizeof scaling);
  for (const auto& [timestamp, word] : samples) {
    data.resize(data.size() + 16);
    std::memcpy(data.data() + data.size() - 16, &timestamp, 8);
    std::memcpy(data.data() + data.size() - 8, &word, 8);
  }
  const uint64_t total = data.size() / 8;
  std::vector<VxEventHolder> events;
  uint64_t offset = 0;
  for (size_t part = 0; part < parts; ++part) {
    const uint64_t elements = part + 1 == parts ? total - offset : total / parts;
    VXVectorData block{};
    block.timestamp = stamp;
    block.blockNumber = static_cast<uint32_t>(part);
    block.totalElements = total;
    block.blockOffset = offset;
    block.blockElements = static_cast<uint32_t>(elements);
    block.elementType = VX_VECTOR_ELEMENT_TYPE_UINT64;
    block.extraHeader[0] = (uint32_t{vxcom::encodeExtraHeaderVersion(SemVer(0, 0, 0))} << 16) | (64 / 4);
    std::vector<uint8_t> bytes(sizeof block + elements * 8);
    std::memcpy(bytes.data(), &block, sizeof block);
    std::memcpy(bytes.data() + sizeof block, data.data() + offset * 8, elements * 8);
    events.push_back(allocateFromRawData(*allocator(), kBoxcar, VX_VALUE_TYPE_BOXCAR_VECTOR, 1, bytes));
    offset += elements;
  }
  return events;
}

class KvtEventProcessorTest : public ::testing::Test {
 protected:
  KvtEventProcessor::ProcessResult process(const VxEventHolder& event) {
    return processor.process(event, properties, *allocator());
  }

  KvtEventProcessor processor;
  Properties properties;
};

TEST_F(KvtEventProcessorTest, RecordsBecomeConsecutiveSampleEventsOfTheNominalSize) {
  struct Case {
    const char* what;
    VxEventHolder event;
    uint32_t valueType;
    std::vector<uint32_t> counts;
  };
  Case cases[] = {
      {"demodulator", demodRecord(100000, 1), VX_VALUE_TYPE_DEMOD_SAMPLE, {65536, 34464}},
      {"pid", pidRecord(104858, 1), VX_VALUE_TYPE_PID_VECTOR, {104857, 1}},
      {"empty demodulator", demodRecord(0, 1), VX_VALUE_TYPE_DEMOD_SAMPLE, {0}},
  };
  for (const Case& c : cases) {
    KvtEventProcessor fresh;
    const auto result = fresh.process(c.event, properties, *allocator());
    ASSERT_EQ(result.events.size(), c.counts.size()) << c.what;
    uint64_t index = 0;
    for (size_t e = 0; e < c.counts.size(); ++e) {
      const VXEvent& event = result.events[e].rawEvent();
      EXPECT_EQ(event.count, c.counts[e]) << c.what;
      EXPECT_EQ(event.valueType, c.valueType) << c.what;
      EXPECT_EQ(result.events[e].path(), c.event.path()) << c.what;
      if (event.count == 0) {
        continue;
      }
      // The first and last sample of every event continue the vector's timestamps and values.
      for (const uint32_t at : {0u, event.count - 1}) {
        const uint64_t i = index + at;
        if (c.valueType == VX_VALUE_TYPE_DEMOD_SAMPLE) {
          const auto& s = reinterpret_cast<const VXDemodSample*>(event.payload)[at];
          EXPECT_EQ(s.timestamp, 1000 + i * 8) << c.what << i;
          EXPECT_EQ(s.x, static_cast<double>(i)) << i;
          EXPECT_EQ(s.y, -static_cast<double>(i)) << i;
        } else {
          const auto& s = reinterpret_cast<const PidSampleRecord*>(event.payload)[at];
          EXPECT_EQ(s.timestamp, 500 + i * 16) << c.what << i;
          EXPECT_EQ(s.value, static_cast<double>(i)) << i;
        }
      }
      index += event.count;
    }
  }
}

TEST_F(KvtEventProcessorTest, SampleFieldsFollowTheHeader) {
  const auto demod = process(demodRecord(2, 4));
  const auto& d = reinterpret_cast<const VXDemodSample*>(demod.events.at(0).rawEvent().payload)[1];
  EXPECT_EQ(d.frequency, 2 * 1e6 + 3e3);
  EXPECT_TRUE(std::isnan(d.phase));
  EXPECT_TRUE(std::isnan(d.auxin0));
  EXPECT_TRUE(std::isnan(d.auxin1));
  EXPECT_EQ(d.dio, 0u);
  EXPECT_EQ(d.trigger, 5u);
  ASSERT_TRUE(demod.trigger);
  EXPECT_EQ(demod.trigger->timestamp, 1000u);
  EXPECT_EQ(demod.trigger->triggerBits, 5u);
  EXPECT_EQ(demod.trigger->sourcePath, kDemod);
  EXPECT_EQ(demod.trigger->sampleInterval, 8u);
  EXPECT_FALSE(demod.trigger->ignore);

  const auto pid = process(pidRecord(3, 9));
  const auto& p = reinterpret_cast<const PidSampleRecord*>(pid.events.at(0).rawEvent().payload)[2];
  EXPECT_EQ(p.value, 2.0);
  EXPECT_EQ(p.shift, 2.0 - 0.25);
  EXPECT_EQ(p.error, -2.0);
  EXPECT_EQ(p.trigIndex, 3u);
  ASSERT_TRUE(pid.trigger);
  EXPECT_EQ(pid.trigger->sampleInterval, 16u);
}

// A demodulator block as the device sends it: version 0.2 extra header (its fields end at byte 52, padded to whole
// elements; rate divider in units of the fastest rate's ticks, here 4), then (x, y) words scaled by the header:
// every sample keeps its place on the grid.
TEST_F(KvtEventProcessorTest, DemodulatorBlocksConvertEverySample) {
  constexpr uint32_t kCount = 20;
  std::vector<uint8_t> data(56, 0);
  const uint64_t stamp = 1000;
  const uint32_t divider = 2;
  const uint32_t burst = kCount;
  const uint32_t index = 4;
  const double scaling = 0.5;
  std::memcpy(data.data(), &stamp, 8);
  std::memcpy(data.data() + 8, &divider, 4);
  std::memcpy(data.data() + 16, &burst, 4);
  std::memcpy(data.data() + 24, &index, 4);
  std::memcpy(data.data() + 32, &scaling, 8);
  for (uint32_t i = 0; i < kCount; ++i) {
    const int64_t xy[2] = {2 * static_cast<int64_t>(i), -2 * static_cast<int64_t>(i)};
    data.resize(data.size() + 16);
    std::memcpy(data.data() + data.size() - 16, xy, 16);
  }
  VXVectorData block{};
  block.timestamp = stamp;
  block.totalElements = data.size() / 8;
  block.blockElements = static_cast<uint32_t>(data.size() / 8);
  block.elementType = VX_VECTOR_ELEMENT_TYPE_UINT64;
  block.extraHeader[0] = (uint32_t{vxcom::encodeExtraHeaderVersion(SemVer(0, 2, 0))} << 16) | (56 / 4);
  std::vector<uint8_t> bytes(sizeof block + data.size());
  std::memcpy(bytes.data(), &block, sizeof block);
  std::memcpy(bytes.data() + sizeof block, data.data(), data.size());
  const auto result = process(allocateFromRawData(*allocator(), kDemod, VX_VALUE_TYPE_DEMOD_VECTOR, 1, bytes));
  ASSERT_EQ(result.events.size(), 1u);
  const VXEvent& event = result.events[0].rawEvent();
  ASSERT_EQ(event.count, kCount);
  const auto* samples = reinterpret_cast<const VXDemodSample*>(event.payload);
  for (uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(samples[i].timestamp, stamp + 8 * i) << i;
    EXPECT_EQ(samples[i].x, static_cast<double>(i)) << i;
    EXPECT_EQ(samples[i].y, -static_cast<double>(i)) << i;
  }
  ASSERT_TRUE(result.trigger);
  EXPECT_EQ(result.trigger->timestamp, stamp);
  EXPECT_EQ(result.trigger->triggerIndex, index);
  EXPECT_EQ(result.trigger->sampleInterval, std::optional<uint64_t>(8));
}

TEST_F(KvtEventProcessorTest, SplitBoxcarBlocksAssembleIntoTimestampedDoubles) {
  // The value word's low 16 bits carry no part of the value.
  const auto blocks = boxcarBlocks({{7000, 0x12345}, {7100, 0x30000}, {7250, 0x1FFFF}}, 3, 1.0f, 2);
  EXPECT_TRUE(process(blocks[0]).events.empty());
  EXPECT_FALSE(process(blocks[0]).trigger);
  const auto result = process(blocks[1]);
  ASSERT_EQ(result.events.size(), 1u);
  const VXEvent& event = result.events[0].rawEvent();
  ASSERT_EQ(event.valueType, VX_VALUE_TYPE_DOUBLE_DATA_TS);
  ASSERT_EQ(event.count, 3u);
  const auto* samples = reinterpret_cast<const VXDoubleDataTS*>(event.payload);
  EXPECT_EQ(samples[0].timestamp, 7000u);
  EXPECT_EQ(samples[0].value, 65536.0);
  EXPECT_EQ(samples[1].value, 196608.0);
  EXPECT_EQ(samples[2].timestamp, 7250u);
  EXPECT_EQ(samples[2].value, 65536.0);
  ASSERT_TRUE(result.trigger);
  EXPECT_EQ(result.trigger->timestamp, 4000u);
  EXPECT_EQ(result.trigger->triggerIndex, 3u);
  // Boxcar samples carry their own timestamps: no interval.
  EXPECT_FALSE(result.trigger->sampleInterval);
}

TEST_F(KvtEventProcessorTest, TriggerIndicesGiveTriggersRelativeIndicesAndDuplicates) {
  struct Case {
    const char* what;
    std::vector<uint32_t> indices;
    // per block: the relative index of its trigger, or -1 for none
    std::vector<int64_t> relative;
    std::vector<bool> duplicated;
    bool warns;
  };
  const Case cases[] = {
      {"rising", {7, 8, 10}, {0, 1, 3}, {false, false, false}, false},
      {"repeated", {5, 5, 6}, {0, -1, 1}, {false, true, false}, true},
      {"zero twice", {0, 0}, {0, -1}, {false, false}, false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    KvtEventProcessor fresh;
    for (size_t b = 0; b < c.indices.size(); ++b) {
      const auto result = fresh.process(demodRecord(4, c.indices[b]), properties, *allocator());
      // Samples are returned whatever happens to the trigger.
      EXPECT_EQ(result.events.size(), 1u) << c.what << b;
      EXPECT_EQ(result.duplicated, c.duplicated[b]) << c.what << b;
      if (c.relative[b] < 0) {
        EXPECT_FALSE(result.trigger) << c.what << b;
        continue;
      }
      ASSERT_TRUE(result.trigger) << c.what << b;
      EXPECT_EQ(result.trigger->triggerIndex, c.indices[b]) << c.what;
      EXPECT_EQ(result.trigger->relativeTriggerIndex, static_cast<uint32_t>(c.relative[b])) << c.what << b;
    }
    EXPECT_EQ(log.text().find("Duplicated trigger index (5) found.") != std::string::npos, c.warns) << c.what;
  }
}

TEST_F(KvtEventProcessorTest, ForgettingAPathRestartsItsRelativeIndices) {
  process(demodRecord(1, 7));
  process(demodRecord(1, 8, 1000, 8, "/dev1/demods/1/sample"));
  processor.erase("/DEV1/Demods/0/SAMPLE");
  const auto restarted = process(demodRecord(1, 12));
  ASSERT_TRUE(restarted.trigger);
  EXPECT_EQ(restarted.trigger->relativeTriggerIndex, 0u);
  // The other path is kept.
  const auto kept = process(demodRecord(1, 10, 1000, 8, "/dev1/demods/1/sample"));
  EXPECT_EQ(kept.trigger->relativeTriggerIndex, 2u);
  processor.clear();
  EXPECT_EQ(process(demodRecord(1, 30, 1000, 8, "/dev1/demods/1/sample")).trigger->relativeTriggerIndex, 0u);
}

TEST_F(KvtEventProcessorTest, RefusesOtherTypesAndAnswersHostileBlocksWithItsOwnErrors) {
  VxEventHolder other = demodRecord(1, 1);
  other.mutableRawEvent().valueType = 73;
  EXPECT_EQ(testing::messageOf<VXAPIException>([&] { process(other); }),
            "KvtEventProcessor cannot process VX value type: 73");
  EXPECT_FALSE(KvtEventProcessor::canProcess(73));

  // An unknown header version, and a block too short for its header.
  auto blocks = boxcarBlocks({{1, 2}}, 1, 1.0f, 1);
  auto* block = reinterpret_cast<VXVectorData*>(blocks[0].mutableRawEvent().payload);
  block->extraHeader[0] = (uint32_t{vxcom::encodeExtraHeaderVersion(SemVer(3, 0, 0))} << 16) | 16;
  EXPECT_THROW(process(blocks[0]), Exception);
  KvtEventProcessor fresh;
  auto shortBlocks = boxcarBlocks({}, 1, 1.0f, 1);
  auto* shortBlock = reinterpret_cast<VXVectorData*>(shortBlocks[0].mutableRawEvent().payload);
  // The header claims 32 bytes: too few for the boxcar header.
  shortBlock->extraHeader[0] = (uint32_t{vxcom::encodeExtraHeaderVersion(SemVer(0, 0, 0))} << 16) | 8;
  EXPECT_THROW(fresh.process(shortBlocks[0], properties, *allocator()), Exception);

  // A block claiming more elements than its event holds is no part of a vector.
  KvtEventProcessor third;
  auto big = boxcarBlocks({{1, 2}, {3, 4}}, 1, 1.0f, 1);
  reinterpret_cast<VXVectorData*>(big[0].mutableRawEvent().payload)->blockElements = 5'000'000;
  reinterpret_cast<VXVectorData*>(big[0].mutableRawEvent().payload)->totalElements = 5'000'000;
  const auto none = third.process(big[0], properties, *allocator());
  EXPECT_TRUE(none.events.empty());

  // A failed transfer yields no burst.
  KvtEventProcessor fourth;
  auto failed = boxcarBlocks({{1, 2}}, 1, 1.0f, 1);
  reinterpret_cast<VXVectorData*>(failed[0].mutableRawEvent().payload)->flags = 2;
  const auto dropped = fourth.process(failed[0], properties, *allocator());
  EXPECT_TRUE(dropped.events.empty());
  EXPECT_FALSE(dropped.trigger);
}

}  // namespace
}  // namespace kvt_event_processor_test
}  // namespace oxmira
