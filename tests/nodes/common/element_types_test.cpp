// Element types: construction from payload records, signal selection and grid rules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "nodes/common/core_records.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_scalar.h"
#include "nodes/common/core_trigger_sample.h"
#include "support/exception_message.h"

namespace oxmira {
namespace {

using testing::messageOf;

// An event whose payload holds the given records, byte for byte.
template <typename Record>
std::unique_ptr<VXEvent> eventOf(VXValueType_enum code, std::initializer_list<Record> records) {
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, "/dev1/x", static_cast<uint32_t>(records.size()), code);
  std::memcpy(event->payload, records.begin(), records.size() * sizeof(Record));
  return event;
}

TEST(ScalarElements, ConstructionAndComparison) {
  auto event = eventOf<VXComplexData>(VX_VALUE_TYPE_COMPLEX_DATA, {{5, 1.0, 2.0}, {6, 3.0, 4.0}});
  const CoreComplex c(*event, 1);
  EXPECT_EQ(c.timestamp, 6u);
  EXPECT_TRUE(c == std::complex<double>(3.0, 4.0));

  const CoreDouble nan(5, std::nan(""));
  EXPECT_FALSE(nan == nan);
  EXPECT_TRUE(CoreDouble(5, 1.0) == CoreDouble(5, 1.0));
  EXPECT_FALSE(CoreDouble(5, 1.0) == CoreDouble(6, 1.0));
  EXPECT_TRUE(CoreDouble(6, 1.0) == 1.0);

  auto ints = eventOf<VXIntegerDataTS>(VX_VALUE_TYPE_INTEGER_DATA_TS, {{9, -4}});
  EXPECT_EQ(CoreInteger(*ints, 0).timestamp, 9u);
  EXPECT_TRUE(CoreInteger(*ints, 0) == -4);
}

TEST(ScalarElements, ByteArrayTextKeepsInnerZeros) {
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, "/a", 1, VX_VALUE_TYPE_BYTE_ARRAY_TS);
  const uint64_t ts = 77;
  const uint32_t length = 3;
  std::memcpy(event->payload, &ts, 8);
  std::memcpy(event->payload + 8, &length, 4);
  std::memcpy(event->payload + 12, "a\0b", 4);
  const CoreString text(recordAt<VXByteArrayTS>(*event, 0));
  EXPECT_EQ(text.timestamp, 77u);
  EXPECT_EQ(text.value, std::string("a\0b", 3));
}

TEST(ScalarElements, SelectSignal) {
  const CoreComplex c(std::complex<double>(3, 4));
  EXPECT_EQ(selectSignal(c, 0), 3.0);
  EXPECT_EQ(selectSignal(c, 2), 5.0);
  EXPECT_DOUBLE_EQ(selectSignal(c, 3), std::atan2(4.0, 3.0));
  EXPECT_EQ(messageOf<VXAPIException>([&] { selectSignal(c, 4); }), "Illegal signal index 4.");
  EXPECT_TRUE(std::isnan(selectSignal(CoreString("x"), 0)));
  EXPECT_EQ(selectSignal(CoreInteger(-7), 42), -7.0);
}

TEST(ScalarElements, GridRules) {
  struct Case {
    TickType t;
    bool interpolate;
    double value;
  };
  const CoreDouble a(100, 1.0), b(110, 3.0);
  for (const auto& c : {Case{105, true, 2.0}, Case{105, false, 1.0}, Case{106, false, 3.0}}) {
    const auto r = interpolateGrid(a, b, c.t, c.interpolate);
    EXPECT_EQ(r.timestamp, c.t);
    EXPECT_EQ(r.value, c.value) << c.t << c.interpolate;
  }
  EXPECT_EQ(interpolateGrid(CoreInteger(0, 0), CoreInteger(4, 3), 2, true).value, 2);
  EXPECT_EQ(interpolateGrid(CoreInteger(0, 0), CoreInteger(4, -3), 2, true).value, -2);
  EXPECT_EQ(interpolateGrid(CoreDouble(7, 1.0), CoreDouble(7, 9.0), 8, true).value, 1.0);

  CoreDouble acc(0.0);
  averageSample(acc, CoreDouble(10, 1.0), 0);
  averageSample(acc, CoreDouble(20, 2.0), 1);
  averageSample(acc, CoreDouble(30, 3.0), 2);
  EXPECT_DOUBLE_EQ(acc.value, 2.0);
  EXPECT_EQ(acc.timestamp, 10u);
}

TEST(SampleElements, RecordsAndDefaults) {
  VXDemodSample record{};
  record.timestamp = 11;
  record.x = 3;
  record.y = 4;
  record.trigger = 0x5;
  record.dio = 9;
  auto event = eventOf<VXDemodSample>(VX_VALUE_TYPE_DEMOD_SAMPLE, {record, record});
  const CoreDemodSample sample(*event, 1);
  EXPECT_EQ(sample.timestamp, 11u);
  EXPECT_EQ(sample.dio, 9u);
  const CoreDemodSample none;
  EXPECT_TRUE(std::isnan(none.x) && std::isnan(none.auxin1));
  EXPECT_EQ(none.trigger, 0u);
  EXPECT_TRUE(isInvalidEntry(none));
  CoreDemodSample filler;
  filler.timestamp = 130;
  EXPECT_FALSE(isInvalidEntry(filler));

  struct Case {
    size_t index;
    double value;
  };
  for (const auto& c :
       {Case{2, 5.0}, Case{8, 9.0}, Case{9, 5.0}, Case{100, 1.0}, Case{101, 0.0}, Case{102, 1.0}}) {
    EXPECT_EQ(selectSignal(sample, c.index), c.value) << c.index;
  }
  EXPECT_EQ(messageOf<VXAPIException>([&] { selectSignal(sample, 119); }), "Illegal signal index 119.");
  EXPECT_EQ(messageOf<VXAPIException>([] { selectSignal(CoreAuxInSample(), 2); }), "Illegal signal index 2.");
  CoreCounterSample counter;
  counter.counter = -5;
  EXPECT_EQ(selectSignal(counter, 0), -5.0);
  CoreDioSample dio;
  dio.dio = 6;
  EXPECT_EQ(selectSignal(dio, 1234), 6.0);
}

TEST(SampleElements, GridRules) {
  CoreDemodSample a, b;
  a.timestamp = 100;
  a.x = 1;
  a.dio = 1;
  a.phase = 3.1;
  b.timestamp = 110;
  b.x = 3;
  b.dio = 2;
  b.phase = -3.1;
  const auto linear = interpolateGrid(a, b, 105, true);
  EXPECT_EQ(linear.x, 2.0);
  EXPECT_EQ(linear.dio, 1u);
  EXPECT_NEAR(linear.phase, 0.0, 1e-12);
  EXPECT_EQ(linear.timestamp, 105u);
  EXPECT_EQ(interpolateGrid(a, b, 105, false).x, 1.0);
  const auto nearest = interpolateGrid(a, b, 106, false);
  EXPECT_EQ(nearest.x, 3.0);
  EXPECT_EQ(nearest.dio, 2u);
  EXPECT_EQ(nearest.timestamp, 106u);

  CoreImpedanceSample acc;
  for (size_t n = 0; n < 3; ++n) {
    CoreImpedanceSample s;
    s.timestamp = 10 * (n + 1);
    s.realz = static_cast<double>(n + 1);
    s.flags = static_cast<uint32_t>(n + 7);
    averageSample(acc, s, n);
  }
  EXPECT_DOUBLE_EQ(acc.realz, 2.0);
  EXPECT_EQ(acc.flags, 7u);
  EXPECT_EQ(acc.timestamp, 10u);
}

TEST(TriggerSample, SignalSelection) {
  CoreTriggerSample s;
  s.trigger = 0x20;
  s.awgtrigger = 8;
  struct Case {
    size_t index;
    double value;
  };
  for (const auto& c : {Case{105, 1.0}, Case{104, 0.0}, Case{113, 1.0}, Case{0, 32.0}}) {
    EXPECT_EQ(selectSignal(s, c.index), c.value) << c.index;
  }
  EXPECT_EQ(messageOf<VXAPIException>([&] { selectSignal(s, 3); }), "Illegal signal index 3.");
  EXPECT_EQ(selectTriggerSignal(0x40000, 118), 1.0);
  EXPECT_EQ(selectTriggerSignal(0xC0000, 118), 1.0);
  EXPECT_THROW(selectTriggerSignal(0xC0000, 119), VXAPIException);
}

TEST(RecordElements, TreeChangeAndAsyncReply) {
  TreeChange old{};
  old.action = 3;
  std::memcpy(old.name, std::string(32, 'x').data(), 32);  // no terminating zero inside the field
  const CoreTreeChange change(old);
  EXPECT_EQ(change.timestamp, 0u);
  EXPECT_EQ(change.name, std::string(32, 'x'));

  auto replies = eventOf<VXAsyncReply>(VX_VALUE_TYPE_ASYNC_REPLY, {{1, 2, 6, 0xFFFF, 42}});
  const CoreAsyncReply reply(*replies, 0);
  EXPECT_EQ(reply.resultCode, 65535u);
  EXPECT_EQ(reply.tag, 42u);
  EXPECT_TRUE(std::isnan(selectSignal(reply, 0)));
}

VXError errorRecord(const char* path, const char* category, uint32_t code, uint32_t kind,
                    const std::string& message) {
  VXError record{};
  std::strncpy(record.path, path, sizeof(record.path) - 1);
  std::strncpy(record.category, category, sizeof(record.category) - 1);
  record.code = code;
  record.kind = kind;
  record.messageLength = static_cast<uint32_t>(message.size());
  std::memcpy(record.message, message.data(), std::min<size_t>(message.size(), 4));
  return record;
}

TEST(RecordElements, ErrorRaisesServerException) {
  struct Case {
    const char* path;
    const char* category;
    uint32_t value;
    uint32_t kind;
    uint32_t code;
    std::string details;
  };
  const Case cases[] = {
      {"/DEV8/DEMODS/0/RATE", "vx:api", 0x8009, 0, 0x8009,
       "Error in '/dev8/demods/0/rate': Mess (vx:api:32777)"},
      {"", "Q", 7, 9, 0x800D, "Mess (Q:7)"},
      {"", "Q", 7, 42, 0x8000, "Mess (Q:7)"},
  };
  for (const auto& c : cases) {
    const CoreError error(errorRecord(c.path, c.category, c.value, c.kind, "Mess"));
    try {
      error.raiseError();
      ADD_FAILURE() << "no exception";
    } catch (const ApiServerException& e) {
      EXPECT_EQ(e.code().value(), static_cast<int>(c.code)) << c.details;
      EXPECT_NE(std::string(e.what()).find(c.details), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(CoreError(errorRecord("", "Q", 1, 42, "M")).code.kind, ErrorKind::unknown);
}

TEST(RecordElements, MultiSignalScratch) {
  CoreMultiSignal wave;
  auto& three = wave.nullDoubleSignal(3);
  EXPECT_EQ(three.size(), 3u);
  EXPECT_TRUE(std::isnan(three[2]));
  wave.nullDoubleSignal(1)[0] = 5.0;
  const auto& two = wave.nullDoubleSignal(2);
  EXPECT_EQ(two[0], 5.0);
  EXPECT_TRUE(std::isnan(two[1]));
  EXPECT_EQ(wave.nullUint64Signal(2), (std::vector<uint64_t>{0, 0}));
}

}  // namespace
}  // namespace oxmira
