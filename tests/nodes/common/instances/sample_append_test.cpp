// Polled events into impedance, counter and trigger nodes: the loss-aware append of impedance and counter
// samples (detection tolerances, filling, settings carried into a fresh chunk, the sample-loss exception) and
// the plain append of trigger samples.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "errors/client_exceptions.h"
#include "event_builder.h"
#include "nodes/common/chunk_header.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_trigger_sample.h"

namespace oxmira {
namespace {

using test::recordEvent;

// What the typed tests need to know of an equisampled sample type.
template <typename T>
struct SampleKind;

template <>
struct SampleKind<CoreImpedanceSample> {
  using Record = VXImpedanceSample;
  static constexpr VXValueType_enum kType = VX_VALUE_TYPE_IMPEDANCE_SAMPLE;
  static Record record(uint64_t ts) {
    Record r{};
    r.timestamp = ts;
    r.realz = static_cast<double>(ts) + 0.5;
    r.imagz = -1.0;
    r.frequency = r.phase = r.param0 = r.param1 = r.drive = r.bias = 2.0;
    r.flags = 3;
    r.trigger = 4;
    return r;
  }
  static bool isFiller(const CoreImpedanceSample& s) {
    return std::isnan(s.realz) && std::isnan(s.imagz) && std::isnan(s.frequency) && std::isnan(s.phase) &&
           std::isnan(s.param0) && std::isnan(s.param1) && std::isnan(s.drive) && std::isnan(s.bias) &&
           s.flags == 0 && s.trigger == 0;
  }
  static bool isRecord(const CoreImpedanceSample& s) {
    return s.realz == static_cast<double>(s.timestamp) + 0.5;
  }
};

template <>
struct SampleKind<CoreCounterSample> {
  using Record = VXCntSample;
  static constexpr VXValueType_enum kType = VX_VALUE_TYPE_CNT_SAMPLE;
  static Record record(uint64_t ts) { return Record{ts, static_cast<int32_t>(ts) + 1, 5}; }
  static bool isFiller(const CoreCounterSample& s) { return s.counter == 0 && s.trigger == 0; }
  static bool isRecord(const CoreCounterSample& s) {
    return s.counter == static_cast<int32_t>(s.timestamp) + 1 && s.trigger == 5;
  }
};

const std::string kImpedancePath = "/dev1/imps/0/sample";

template <typename T>
class LossAwareAppend : public ::testing::Test {
 protected:
  using Kind = SampleKind<T>;

  // A node as the node factory makes it: timestamps, one empty chunk, all switches off.
  LossAwareAppend() : node(std::make_shared<VxData<T>>(true)) { node->resize(1); }

  void append(const std::vector<uint64_t>& timestamps) {
    std::vector<typename Kind::Record> records;
    for (auto ts : timestamps) {
      records.push_back(Kind::record(ts));
    }
    node->appendData(*recordEvent(kImpedancePath, Kind::kType, records));
  }

  std::vector<uint64_t> storedTimestamps() const {
    std::vector<uint64_t> result;
    for (const auto& s : node->lastDataChunk().data) {
      result.push_back(s.timestamp);
    }
    return result;
  }

  const ContinuousTime& time() const { return node->lastDataChunk().time; }

  std::shared_ptr<VxData<T>> node;
};

using SampleTypes = ::testing::Types<CoreImpedanceSample, CoreCounterSample>;
TYPED_TEST_SUITE(LossAwareAppend, SampleTypes);

TYPED_TEST(LossAwareAppend, WithoutSwitchesEverySampleIsAppendedAsItIs) {
  this->node->setEquiSampled(false);
  this->append({10, 30, 25});
  EXPECT_EQ(this->storedTimestamps(), (std::vector<uint64_t>{10, 30, 25}));
  EXPECT_EQ(this->time().lastTimestamp, 25u);
  EXPECT_EQ(this->node->lastValue().timestamp, 25u);
  EXPECT_TRUE(TestFixture::Kind::isRecord(this->node->lastValue()));
  EXPECT_EQ(this->node->name(), kImpedancePath);
}

TYPED_TEST(LossAwareAppend, FillsMissingSamplesAndThrowsAfterStoringThem) {
  this->node->setPollFlags(PollFlags::FILL | PollFlags::DETECT | PollFlags::THROW);
  this->append({0, 100, 200});
  EXPECT_FALSE(this->time().dataLoss);
  try {
    this->append({500, 600, 700});
    FAIL() << "no sample-loss exception";
  } catch (const ApiSampleLossException& e) {
    EXPECT_NE(
        std::string(e.what()).find(
            "Sample loss in '" +
            std::string(getPathView(*test::makeEvent(kImpedancePath, TestFixture::Kind::kType, 0))) + "' detected."),
        std::string::npos)
        << e.what();
  }
  EXPECT_EQ(this->storedTimestamps(), (std::vector<uint64_t>{0, 100, 200, 300, 400, 500, 600, 700}));
  const auto& data = this->node->lastDataChunk().data;
  EXPECT_TRUE(TestFixture::Kind::isFiller(data[3]));
  EXPECT_TRUE(TestFixture::Kind::isFiller(data[4]));
  EXPECT_TRUE(TestFixture::Kind::isRecord(data[5]));
  EXPECT_TRUE(this->time().dataLoss);
  EXPECT_TRUE(this->time().blockLoss);
  EXPECT_EQ(this->time().lastTimestamp, 700u);
  EXPECT_EQ(this->node->lastValue().timestamp, 700u);
  // Nothing clears the indicator: the next append into the same chunk throws again.
  EXPECT_THROW(this->append({800}), ApiSampleLossException);
  EXPECT_EQ(this->storedTimestamps().back(), 800u);
}

// Deviations of the spacing between events are tolerated up to 15 ticks, within an event up to 16.
TYPED_TEST(LossAwareAppend, SpacingToleranceBetweenAndWithinEvents) {
  struct Case {
    const char* name;
    std::vector<uint64_t> second;  // after a first event 0, 100, 200 that teaches the spacing 100
    bool pending;                  // a deviating gap waits for confirmation
    bool dataLoss;
  };
  const std::vector<Case> cases{
      {"between events, 15 late", {315}, false, false},
      {"between events, 16 late", {316}, true, false},
      {"between events, 15 early", {285}, false, false},
      {"between events, 16 early", {284}, true, false},
      {"within the event, 16 off", {300, 416, 516}, false, false},
      {"within the event, 17 off", {300, 417, 517}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->node = std::make_shared<VxData<TypeParam>>(true);
    this->node->resize(1);
    this->node->setPollFlags(PollFlags::DETECT);
    this->append({0, 100, 200});
    this->append(c.second);
    EXPECT_EQ(this->time().timestampDelta, 100u);
    EXPECT_EQ(this->time().rateChangePending, c.pending);
    EXPECT_EQ(this->time().dataLoss, c.dataLoss);
    EXPECT_EQ(this->storedTimestamps().size(), 3 + c.second.size());  // detection alone never drops or fills
  }
}

// A fresh chunk continues the loss detection of the chunk before it: last timestamp, spacing and a deviation
// still waiting for confirmation.
TYPED_TEST(LossAwareAppend, FreshChunkContinuesTheDetectionOfThePreviousChunk) {
  this->node->setPollFlags(PollFlags::DETECT);
  this->append({0, 100, 200});
  this->append({500});  // deviates: pending until the next gap confirms it
  ASSERT_TRUE(this->time().rateChangePending);
  this->node->growBy(1);
  ASSERT_EQ(this->node->size(), 2u);
  EXPECT_EQ(this->time().timestampDelta, 0u);  // growing copies only the switches and the last timestamp

  this->append({600, 700});
  EXPECT_EQ(this->time().timestampDelta, 100u);
  EXPECT_FALSE(this->time().rateChangePending);
  EXPECT_TRUE(this->time().dataLoss);
  EXPECT_TRUE(this->time().blockLoss);
  EXPECT_EQ(this->storedTimestamps(), (std::vector<uint64_t>{600, 700}));
}

TYPED_TEST(LossAwareAppend, GapThatIsNoWholeSpacingCutsTheEvent) {
  this->node->setPollFlags(PollFlags::FILL | PollFlags::DETECT);
  this->append({0, 100, 200});
  this->append({500, 600, 650, 750});  // fills 300, 400; 600 -> 650 is half a spacing
  EXPECT_TRUE(this->time().invalidTimestamp);
  EXPECT_EQ(this->storedTimestamps(), (std::vector<uint64_t>{0, 100, 200, 300, 400, 500, 600}));
  EXPECT_EQ(this->node->lastValue().timestamp, 600u);
  EXPECT_EQ(this->time().lastTimestamp, 600u);
}

TEST(TriggerAppend, StoresEverySampleInArrivalOrderWhateverTheSwitches) {
  auto node = std::make_shared<VxData<CoreTriggerSample>>(true);
  node->resize(1);
  node->setPollFlags(PollFlags::FILL | PollFlags::DETECT | PollFlags::THROW);
  std::vector<VXTrigSample> records;
  for (uint64_t ts : {100u, 110u, 500u, 90u, 90u, 100000u, 95u}) {
    VXTrigSample r{};
    r.timestamp = ts;
    r.sampletick = ts * 2;
    r.trigger = 0x20;
    records.push_back(r);
  }
  EXPECT_NO_THROW(
      node->appendData(*recordEvent("/dev1/triggers/0/stream", VX_VALUE_TYPE_TRIG_SAMPLE, records)));
  const auto& data = node->lastDataChunk().data;
  ASSERT_EQ(data.size(), records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(data[i].timestamp, records[i].timestamp);
    EXPECT_EQ(data[i].sampletick, records[i].sampletick);
  }
  const auto& time = node->lastDataChunk().time;
  EXPECT_EQ(time.lastTimestamp, 95u);  // the last record's, not the largest
  EXPECT_FALSE(time.dataLoss || time.blockLoss || time.rateChangePending || time.invalidTimestamp);
  EXPECT_EQ(time.timestampDelta, 0u);
  EXPECT_EQ(node->lastValue().timestamp, 95u);
}

TEST(TriggerAppend, EmptyEventNamesTheNodeEvenWithoutChunks) {
  VxData<CoreTriggerSample> node(true);
  node.appendData(*test::makeEvent("/DEV1/Triggers/0/Stream", VX_VALUE_TYPE_TRIG_SAMPLE, 0));
  EXPECT_EQ(node.name(), "/dev1/triggers/0/stream");
  EXPECT_TRUE(node.empty());
  EXPECT_THROW(node.appendData(*recordEvent("/dev1/triggers/0/stream", VX_VALUE_TYPE_TRIG_SAMPLE,
                                            std::vector<VXTrigSample>(1))),
               VXAPIException);
  EXPECT_THROW(node.appendData(*test::makeEvent("/dev1/other", VX_VALUE_TYPE_TRIG_SAMPLE, 0)), Exception);
}

}  // namespace
}  // namespace oxmira

namespace oxmira {
namespace {

TEST(AsyncReplyAppend, AppendsEveryReplyAndKeepsTimestampsGoingBackwards) {
  auto node = std::make_shared<VxData<CoreAsyncReply>>(true);
  node->resize(1);
  const std::vector<VXAsyncReply> records{{500, 1, 3, 0xffff, 11}, {400, 2, 3, 0, 12}};
  node->appendData(*recordEvent("/dev1/async", VX_VALUE_TYPE_ASYNC_REPLY, records));
  const auto& data = node->lastDataChunk().data;
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].resultCode, 65535u);
  EXPECT_EQ(data[1].sampleTimestamp, 2u);
  EXPECT_EQ(node->lastDataChunk().time.lastTimestamp, 400u);  // stored although it went backwards
  EXPECT_EQ(node->lastValue().tag, 12u);

  VxData<CoreAsyncReply> withoutChunk(true);
  EXPECT_THROW(withoutChunk.appendData(*recordEvent("/dev1/async", VX_VALUE_TYPE_ASYNC_REPLY, records)),
               VXAPIException);
  EXPECT_NO_THROW(withoutChunk.appendData(*test::makeEvent("/dev1/async", VX_VALUE_TYPE_ASYNC_REPLY, 0)));
}

}  // namespace
}  // namespace oxmira
