// Events decoded into nodes: scalars, texts, samples with sample-loss handling, tree changes and PID samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "nodes/common/container/buffer_pool.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"

namespace oxmira {
namespace {

constexpr const char* kPath = "/dev1234/demods/0/sample";

// A full-size event record on the heap.
struct Event {
  explicit Event(VXValueType_enum type, uint32_t count = 0, const char* path = kPath)
      : record(std::make_unique<VXEvent>()) {
    initEvent(*record, path, count, type);
  }
  template <typename R>
  void put(size_t index, const R& value, size_t stride = sizeof(R)) {
    std::memcpy(record->inlinePayload + index * stride, &value, sizeof value);
  }
  const VXEvent& operator*() const { return *record; }
  std::unique_ptr<VXEvent> record;
};

Event demodEvent(const std::vector<TickType>& timestamps, const char* path = kPath) {
  Event event(VX_VALUE_TYPE_DEMOD_SAMPLE, static_cast<uint32_t>(timestamps.size()), path);
  for (size_t i = 0; i < timestamps.size(); ++i) {
    VXDemodSample record{};
    record.timestamp = timestamps[i];
    record.x = static_cast<double>(i + 1);
    record.dio = 7;
    event.put(i, record);
  }
  return event;
}

template <typename T>
std::vector<TickType> timestamps(const VxData<T>& node) {
  std::vector<TickType> out;
  for (const auto& e : node.lastDataChunk().data) {
    out.push_back(e.timestamp);
  }
  return out;
}

VxData<CoreDemodSample> demodNode(uint32_t pollFlags = 0) {
  VxData<CoreDemodSample> node(true);
  node.resize(1);
  node.setPollFlags(toPollFlags(pollFlags));
  return node;
}

TEST(AppendSamples, RecordsAreAppendedInOrderWithoutDetection) {
  auto node = demodNode();
  node.appendData(*demodEvent({100, 110, 120}));
  EXPECT_EQ(timestamps(node), (std::vector<TickType>{100, 110, 120}));
  EXPECT_EQ(node.latestTimestamp(), 120u);
  EXPECT_EQ(node.lastValue().x, 3.0);
  EXPECT_EQ(node.lastValue().dio, 7u);
  EXPECT_EQ(node.name(), kPath);

  EXPECT_THROW(node.appendData(*demodEvent({130}, "/dev1234/demods/1/sample")), Exception);
  EXPECT_EQ(node.lastDataChunk().data.size(), 3u);
}

TEST(AppendSamples, ManySmallEventsMoveTheChunkOnlyLogarithmicallyOften) {
  // With and without sample-loss detection (two ways of appending records).
  for (const uint32_t flags : {0u, 0x1u | 0x8u}) {
    auto node = demodNode(flags);
    const CoreDemodSample* storage = nullptr;
    int moves = 0;
    for (TickType t = 100; t < 100 + 10 * 500; t += 10) {
      node.appendData(*demodEvent({t}));
      if (node.lastDataChunk().data.data() != storage) {
        storage = node.lastDataChunk().data.data();
        ++moves;
      }
    }
    EXPECT_EQ(node.lastDataChunk().data.size(), 500u);
    EXPECT_LE(moves, 12) << flags;
    EXPECT_EQ(node.lastValue().timestamp, 100u + 10 * 499);
  }
}

TEST(AppendSamples, HolesAreFilledAndLossIsThrownAfterStoring) {
  auto node = demodNode(0x1 | 0x8 | 0x4);
  node.appendData(*demodEvent({100, 110, 120}));
  std::string message;
  try {
    node.appendData(*demodEvent({150, 160}));
  } catch (const ApiSampleLossException& e) {
    message = e.what();
  }
  EXPECT_NE(message.find("Sample loss in '/DEV1234/DEMODS/0/SAMPLE' detected."), std::string::npos)
      << message;
  EXPECT_EQ(timestamps(node), (std::vector<TickType>{100, 110, 120, 130, 140, 150, 160}));
  const auto& filler = node.lastDataChunk().data[3];
  EXPECT_TRUE(std::isnan(filler.x) && std::isnan(filler.auxin1));
  EXPECT_EQ(filler.dio, 0u);
  EXPECT_FALSE(node.findNans(filler));  // a filler carries its timestamp
  EXPECT_EQ(node.lastValue().timestamp, 160u);
  // Loss stays recorded for the chunk: the next event throws again.
  EXPECT_THROW(node.appendData(*demodEvent({170})), ApiSampleLossException);
}

TEST(AppendSamples, AGapThatIsNoWholeSpacingCutsTheEvent) {
  auto node = demodNode(0x1 | 0x8);
  node.appendData(*demodEvent({100, 110, 120}));
  node.appendData(*demodEvent({150, 160}));  // a lost block: from now on gaps are filled
  node.appendData(*demodEvent({170, 180, 195, 205}));
  EXPECT_EQ(timestamps(node), (std::vector<TickType>{100, 110, 120, 130, 140, 150, 160, 170, 180}));
  EXPECT_TRUE(node.lastDataChunk().time.invalidTimestamp);
}

TEST(AppendSamples, ANewChunkContinuesTheDetectionOfThePreviousOne) {
  auto node = demodNode(0x1 | 0x8);
  node.appendData(*demodEvent({100, 110, 120}));
  node.growBy(1);
  node.appendData(*demodEvent({150, 160}));
  EXPECT_EQ(timestamps(node), (std::vector<TickType>{130, 140, 150, 160}));
  EXPECT_TRUE(node.dataLoss());
}

// A chunk that outgrows its storage while records are appended (a module's input buffer, say) grows into a
// kept buffer and leaves the outgrown storage kept, so that its next growth faults in no fresh pages; a
// recycled chunk that holds far more than the newest chunk leaves its large storage kept as well.
TEST(AppendSamples, ChunksGrowIntoKeptStorageAndLeaveTheOutgrownThere) {
  using Samples = BufferPool<CoreDemodSample>;
  Samples::instance().clear();
  constexpr size_t kRecords = kNominalPayloadSize / sizeof(VXDemodSample);
  std::vector<TickType> stamps(kRecords);
  for (size_t i = 0; i < kRecords; ++i) stamps[i] = i + 1;
  const Event full = demodEvent(stamps);
  std::vector<CoreDemodSample> kept;
  kept.reserve(8 * kRecords);
  const CoreDemodSample* keptStorage = kept.data();
  Samples::instance().give(std::move(kept));

  auto node = demodNode();
  node.appendData(*full);
  EXPECT_EQ(node.lastDataChunk().data.data(), keptStorage) << "the first records take the kept buffer";
  const size_t firstCapacity = node.lastDataChunk().data.capacity();
  while (node.lastDataChunk().data.capacity() == firstCapacity) node.appendData(*full);
  EXPECT_EQ(Samples::instance().keptBuffers(), 1u) << "the outgrown storage was kept";
  ASSERT_EQ(node.lastDataChunk().data.size() % kRecords, 0u);
  EXPECT_EQ(node.lastDataChunk().data.back().timestamp, kRecords);

  // Recycling measured against an almost empty newest chunk shrinks the storage and keeps the large one.
  Samples::instance().clear();
  node.resize(2);
  node.appendData(*demodEvent(std::vector<TickType>(30, 1)));
  node.shiftBuffer();
  EXPECT_LT(node.lastDataChunk().data.capacity(), firstCapacity);
  EXPECT_EQ(Samples::instance().keptBuffers(), 1u);
  Samples::instance().clear();
}

// The first records of a poll that reach an eighth of a kept buffer's minimum come from a fast stream, whose
// later records of the same poll follow: the chunk starts in the largest kept buffer, however much larger,
// and is never moved (copied) while they arrive; small first records still take a buffer of about their
// size first.
TEST(AppendSamples, AFastStreamsChunkStartsInTheLargestKeptBuffer) {
  using Samples = BufferPool<CoreDemodSample>;
  const size_t large = Samples::kMinBytes / sizeof(CoreDemodSample);
  struct Case {
    size_t records;
    bool takesKept;
  };
  for (const Case c : {Case{large, true}, Case{large / 4, true}, Case{large / 8, true}, Case{large / 16, false},
                       Case{large / 64, false}}) {
    SCOPED_TRACE(c.records);
    Samples::instance().clear();
    std::vector<CoreDemodSample> kept;
    kept.reserve(32 * large);
    const CoreDemodSample* keptStorage = kept.data();
    Samples::instance().give(std::move(kept));
    std::vector<TickType> stamps(c.records);
    auto node = demodNode();
    for (int event = 0; event < 8; ++event) {
      for (size_t i = 0; i < stamps.size(); ++i) stamps[i] = (event * stamps.size() + i + 1) * 10;
      node.appendData(*demodEvent(stamps));
      if (event == 0 || c.takesKept) {
        EXPECT_EQ(node.lastDataChunk().data.data() == keptStorage, c.takesKept) << event;
      }
    }
    EXPECT_EQ(node.lastDataChunk().data.size(), 8 * c.records);
    EXPECT_EQ(node.latestTimestamp(), 8 * c.records * 10);
  }
  Samples::instance().clear();
}

TEST(AppendSamples, CountsAreBoundedByThePayload) {
  auto node = demodNode();
  Event event(VX_VALUE_TYPE_DEMOD_SAMPLE, 0xFFFFFFFFu);
  node.appendData(*event);
  EXPECT_EQ(node.lastDataChunk().data.size(), kNominalPayloadSize / sizeof(VXDemodSample));
}

TEST(AppendSamples, EmptyEventsAndNodesWithoutChunks) {
  VxData<CoreDemodSample> node(true);
  node.appendData(*demodEvent({}));  // nothing to append: no error
  EXPECT_TRUE(node.empty());
  EXPECT_THROW(node.appendData(*demodEvent({1})), VXAPIException);
}

TEST(AppendSamples, AuxInAndDioSamples) {
  VxData<CoreAuxInSample> aux(true);
  aux.resize(1);
  Event auxEvent(VX_VALUE_TYPE_AUXIN_SAMPLE, 2);
  auxEvent.put(0, VXAuxInSample{5, 1.0, 2.0});
  auxEvent.put(1, VXAuxInSample{6, 3.0, 4.0});
  aux.appendData(*auxEvent);
  EXPECT_EQ(timestamps(aux), (std::vector<TickType>{5, 6}));
  EXPECT_EQ(aux.lastValue().auxin1, 4.0);

  VxData<CoreDioSample> dio(true);
  dio.resize(1);
  Event dioEvent(VX_VALUE_TYPE_DIO_SAMPLE, 1);
  VXDIOSample record{};
  record.timestamp = 9;
  record.dio = 0xAB;
  dioEvent.put(0, record);
  dio.appendData(*dioEvent);
  EXPECT_EQ(dio.last().dio, 0xABu);
}

TEST(AppendSamples, InvalidEntriesAtChunkBordersAreReported) {
  auto node = demodNode();
  node.pushBackChunk(CoreDemodSample());
  EXPECT_TRUE(node.hasNans());
  node.appendData(*demodEvent({100}));
  EXPECT_TRUE(node.hasNans());  // the front is still the default sample
  node.growBy(1);
  node.appendData(*demodEvent({200, 210}));
  EXPECT_TRUE(node.hasNans());  // front of the chunk before the last one
  node.resize(1);
  EXPECT_FALSE(node.hasNans());

  VxData<CoreDouble> doubles(true, CoreDouble(std::nan("")));
  EXPECT_FALSE(doubles.hasNans());
}

TEST(AlignFront, DemodulatorChunksAreTrimmedToAWantedTimestamp) {
  struct Case {
    bool evenlyFilled;
    TickType wanted;
    bool result;
    TickType wantedAfter;
    std::vector<TickType> kept;
  };
  const Case cases[] = {
      {false, 115, true, 120, {120, 130}},
      {false, 90, false, 100, {100, 110, 120, 130}},
      {false, 131, false, 131, {100, 110, 120, 130}},
      {false, 100, true, 100, {100, 110, 120, 130}},
      {true, 115, true, 110, {110, 120, 130}},
      {true, 171, false, 171, {100, 110, 120, 130}},
  };
  for (const Case& c : cases) {
    auto node = demodNode();
    node.appendData(*demodEvent({100, 110, 120, 130}));
    auto& time = node.lastDataChunk().time;
    time.fillHoles = c.evenlyFilled;
    time.timestampDelta = c.evenlyFilled ? 10 : 0;
    TickType wanted = c.wanted;
    EXPECT_EQ(node.alignFront(wanted), c.result) << c.wanted;
    EXPECT_EQ(wanted, c.wantedAfter);
    EXPECT_EQ(timestamps(node), c.kept);
  }
  VxData<CoreDemodSample> none(true);
  TickType t = 5;
  EXPECT_THROW(none.alignFront(t), VXAPIException);
  VxData<CoreAuxInSample> other(true);
  EXPECT_TRUE(other.alignFront(t));
}

TEST(AppendScalars, PlainAndTimestampedLayouts) {
  VxData<CoreDouble> doubles(true);
  doubles.resize(1);
  Event plain(VX_VALUE_TYPE_DOUBLE_DATA, 2);
  plain.put(0, 1.5);
  plain.put(1, 2.5);
  doubles.appendData(*plain);
  EXPECT_EQ(doubles.toDouble(), 2.5);
  EXPECT_EQ(doubles.latestTimestamp(), 0u);
  Event stamped(VX_VALUE_TYPE_DOUBLE_DATA_TS, 1);
  stamped.put(0, VXDoubleDataTS{40, 7.0});
  doubles.appendData(*stamped);
  EXPECT_EQ(doubles.latestTimestamp(), 40u);
  EXPECT_EQ(doubles.lastValue().value, 7.0);

  VxData<CoreInteger> integers(true);
  integers.resize(1);
  Event ints(VX_VALUE_TYPE_INTEGER_DATA, 1);
  ints.put(0, int64_t{-3});
  integers.appendData(*ints);
  EXPECT_EQ(integers.toDouble(), -3.0);

  VxData<CoreComplex> complex(true);
  complex.resize(1);
  EXPECT_TRUE(std::isnan(complex.toDouble()));
  EXPECT_TRUE(std::isnan(complex.lastValue().value.real()));

  VxData<uint64_t> counters(false);
  counters.resize(1);
  Event unsignedEvent(VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA, 3);
  for (uint64_t i = 0; i < 3; ++i) {
    unsignedEvent.put(i, uint64_t{10 + i});
  }
  counters.appendData(*unsignedEvent);
  EXPECT_EQ(counters.lastValue(), 12u);
  EXPECT_EQ(counters.lastDataChunk().data, (std::vector<uint64_t>{10, 11, 12}));
}

Event textEvent(VXValueType_enum type, const std::string& text, TickType timestamp, uint32_t length) {
  Event event(type, 1);
  uint8_t* out = event.record->inlinePayload;
  if (type == VX_VALUE_TYPE_BYTE_ARRAY_TS) {
    std::memcpy(out, &timestamp, 8);
    out += 8;
  }
  std::memcpy(out, &length, 4);
  std::memcpy(out + 4, text.data(), text.size());
  return event;
}

TEST(AppendTexts, OneTextPerEvent) {
  VxData<std::string> texts(false);
  texts.resize(1);
  texts.appendData(*textEvent(VX_VALUE_TYPE_BYTE_ARRAY_TS, "abc", 500, 3));
  EXPECT_EQ(texts.last(), "abc");
  EXPECT_EQ(texts.latestTimestamp(), 500u);
  texts.appendData(*textEvent(VX_VALUE_TYPE_BYTE_ARRAY, "de", 0, 2));
  EXPECT_EQ(texts.lastValue(), "de");
  EXPECT_EQ(texts.latestTimestamp(), 500u);

  // A length beyond the payload is cut at the payload's end instead of read past it.
  texts.appendData(*textEvent(VX_VALUE_TYPE_BYTE_ARRAY, "x", 0, 0xFFFFFFFFu));
  EXPECT_LE(texts.last().size(), kNominalPayloadSize);

  // An event without records carries no text.
  Event empty(VX_VALUE_TYPE_BYTE_ARRAY, 0);
  texts.appendData(*empty);
  EXPECT_EQ(texts.lastDataChunk().data.size(), 3u);

  VxData<CoreString> stamped(true);
  stamped.resize(1);
  stamped.appendData(*textEvent(VX_VALUE_TYPE_BYTE_ARRAY_TS, "hi", 9, 2));
  EXPECT_EQ(stamped.last().value, "hi");
  EXPECT_EQ(stamped.last().timestamp, 9u);
}

TEST(AppendTreeChanges, BothRecordLayouts) {
  VxData<CoreTreeChange> node(false);
  node.resize(1);
  for (int k = 0; k < 3; ++k) {
    Event event(VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD, 1);
    TreeChange record{};
    record.action = 2;
    std::strcpy(record.name, "/dev1/a");
    event.put(0, record);
    node.appendData(*event);
  }
  EXPECT_EQ(node.latestTimestamp(), 3u);
  EXPECT_EQ(node.last().name, "/dev1/a");
  EXPECT_EQ(node.last().timestamp, 0u);
  Event none(VX_VALUE_TYPE_TREE_CHANGE_DATA_OLD, 0);
  node.appendData(*none);
  EXPECT_EQ(node.latestTimestamp(), 4u);

  Event stamped(VX_VALUE_TYPE_TREE_CHANGE_DATA, 1);
  VXTreeChangeData record{};
  record.timestamp = 77;
  record.action = 1;
  std::memset(record.name, 'n', sizeof record.name);  // no terminating zero: cut at the field's end
  stamped.put(0, record);
  node.appendData(*stamped);
  EXPECT_EQ(node.latestTimestamp(), 77u);
  EXPECT_LE(node.lastValue().name.size(), sizeof record.name);
  EXPECT_TRUE(std::isnan(node.toDouble()));
  EXPECT_FALSE(node.hasNans());
}

TEST(AppendPidSamples, EquisampledWithFillers) {
  VxData<CorePidSample> node(true);
  node.resize(1);
  node.setPollFlags(toPollFlags(0x1 | 0x8));
  auto event = [](std::vector<TickType> ts) {
    Event e(VX_VALUE_TYPE_PID_VECTOR, static_cast<uint32_t>(ts.size()), "/dev1/pids/0/stream");
    for (size_t i = 0; i < ts.size(); ++i) {
      e.put(i, PidSampleRecord{ts[i], 1.0, 2.0, 3.0, 4, 0});
    }
    return e;
  };
  node.appendData(*event({100, 200}));
  node.appendData(*event({400, 500}));
  EXPECT_EQ(timestamps(node), (std::vector<TickType>{100, 200, 300, 400, 500}));
  EXPECT_TRUE(std::isnan(node.lastDataChunk().data[2].value));
  EXPECT_EQ(node.lastDataChunk().data[2].trigIndex, 0u);
  EXPECT_EQ(node.lastValue().trigIndex, 4u);
  EXPECT_EQ(node.name(), "/dev1/pids/0/stream");
}

}  // namespace
}  // namespace oxmira
