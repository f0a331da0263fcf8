/*
 * Checks how device vectors are split into a decoded extra header and a view of the payload, for
 * demodulator, boxcar, PID, result logger, scope and generator waveform data. The helpers build a
 * VectorData whose info word states the version and length of the extra header, and the view
 * functions pick a layout from that version. Demodulator, boxcar and PID views also convert device
 * units with values asked from a PropertiesProvider, which a fake supplies here. Boxcar, PID and
 * logger headers are then serialised again to show which bits survive a round trip. Refusals are
 * checked by their exact message text.
 */
#include "io/protocol/device/vxcom/kvt_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "errors/exception.h"
#include "support/exception_message.h"

namespace oxmira::vxcom {
namespace {

// Properties with call counters, so tests see which quantities a conversion asked for.
class FakeProperties final : public PropertiesProvider {
 public:
  // The comma operator bumps the counter first and then yields the value, so each getter stays a
  // single return. centerFreqStep has a second counter of its own because one test needs to know
  // that it was not asked for.
  double timeBase() override { return ++calls, timeBase_; }
  double maxDemodRate() override { return ++calls, maxDemodRate_; }
  double userToDeviceFreqScaling() override { return ++calls, 1.0; }
  double deviceToUserFreqScaling() override { return ++calls, freqScaling_; }
  double centerFreqStep() override { return ++centerFreqStepCalls, ++calls, centerFreqStep_; }
  double sampleDuration() override { return ++calls, sampleDuration_; }

  // With these defaults one sample at the maximum rate lasts 1 / (timeBase * maxDemodRate) = 2e9 /
  // 125e6 = 16 ticks. The expected dt and timestampDiff values are a raw rate divider times this
  // 16.
  double timeBase_ = 1.0 / 2e9;
  double maxDemodRate_ = 2e9 / 16;  // 16 ticks per sample
  double freqScaling_ = 0.5;
  double centerFreqStep_ = 100e6;
  double sampleDuration_ = 0.25;
  int calls = 0;
  int centerFreqStepCalls = 0;
};

// Vector data with the given element type, extra-header version and extra-header bytes, followed by
// `payloadBytes` bytes of samples.
VectorData makeVector(VXVectorElementType_enum type, std::uint8_t major, std::uint8_t minor,
                      std::vector<std::uint8_t> extraHeader, std::size_t payloadBytes = 16) {
  // The info word holds the version in bits 16 to 23, the major in the top three of them and the
  // minor in the lower five, and the header length in 4-byte words below. Version 0.2 with 52
  // bytes gives 2 << 16 | 13. A minor above 31 would spill into the major, and a header size that
  // is not a multiple of 4 would be rounded down.
  VectorData data(type);
  data.header.extraHeaderInfo = (std::uint32_t{static_cast<std::uint8_t>(major * 32 + minor)} << 16) |
                                static_cast<std::uint32_t>(extraHeader.size() / 4);
  data.bytes = std::move(extraHeader);
  data.bytes.resize(data.bytes.size() + payloadBytes, 0xAB);
  return data;
}

// T is named at each call so that a plain literal is written with the field's width. The raw
// pointer is not bounds checked: offset + sizeof(T) must stay within `bytes`.
template <typename T>
void put(std::vector<std::uint8_t>& bytes, std::size_t offset, T value) {
  writeLe<T>(bytes.data() + offset, value);
}

using testing::messageOf;

// Version 0 layout as the tests confirm it: timestamp at 0, rate divider at 8, trigger source at
// 13, burst length at 16, scaling at 32, center frequency at 40, then oscillator and signal source
// at 48 and 50, which are decoded from minor 2 on.
std::vector<std::uint8_t> demodV0Bytes() {
  std::vector<std::uint8_t> b(52, 0);
  put<std::uint64_t>(b, 0, 1000);
  put<std::uint32_t>(b, 8, 4);
  b[12] = 1;
  b[13] = 6;
  put<std::uint32_t>(b, 16, 10);
  put<std::uint32_t>(b, 20, 2);
  put<std::uint32_t>(b, 24, 3);
  put<double>(b, 32, 0.125);
  put<double>(b, 40, 5e6);
  put<std::uint16_t>(b, 48, 7);
  put<std::uint16_t>(b, 50, 9);
  return b;
}

TEST(KvtDemodDataTest, MajorZeroMinorsSelectTheFields) {
  FakeProperties properties;
  const auto v00 = KvtDemodData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 0, {}), properties);
  EXPECT_EQ(v00.header.timestamp, 0u);
  EXPECT_EQ(v00.header.dt, 0u);
  EXPECT_EQ(v00.header.scaling, 0.0);
  EXPECT_EQ(v00.payload.size(), 16u);

  auto bytes = demodV0Bytes();
  // The vector is a named object because the payload points into its bytes and the pointer is
  // compared below. Views made from a temporary vector may be asked only for header values and the
  // payload size.
  const auto v01 = makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 1, bytes);
  const auto view01 = KvtDemodData::view(v01, properties);
  EXPECT_EQ(view01.header.timestamp, 1000u);
  EXPECT_EQ(view01.header.dt, 64u);  // rate divider 4 * 16 ticks
  EXPECT_EQ(view01.header.triggerSource, 6u);
  EXPECT_EQ(view01.header.burstLength, 10u);
  EXPECT_EQ(view01.header.scaling, 0.125);
  EXPECT_EQ(view01.header.centerFreq, 5e6);
  EXPECT_EQ(view01.header.oscillatorSource, 0u);
  EXPECT_EQ(view01.header.signalSource, 0u);
  EXPECT_EQ(view01.payload.data(), v01.bytes.data() + 52);

  const auto view02 = KvtDemodData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 2, bytes), properties);
  EXPECT_EQ(view02.header.oscillatorSource, 7u);
  EXPECT_EQ(view02.header.signalSource, 9u);
  // Byte 12 of the fixture is 1, yet rfPath stays false: major 0 does not fill this field from it.
  EXPECT_FALSE(view02.header.rfPath);
}

TEST(KvtDemodDataTest, MajorOneUnpacksAndScales) {
  std::vector<std::uint8_t> b(52, 0);
  put<std::uint64_t>(b, 0, 77);
  put<std::uint32_t>(b, 8, 2);
  put<std::uint64_t>(b, 24, 99);
  // Stored as a signed count of center frequency steps: -3 * 100e6 = -300e6. The oscillator
  // frequency at 40 is scaled in the same way, -1000 * 0.5 = -500.
  put<std::int16_t>(b, 32, -3);
  b[34] = 1;
  // One word packs four fields from the lowest bit up: oscillator source in 3 bits, harmonic in
  // 10, trigger source in 6, then the signal source. The value 300 needs 9 bits, so a harmonic cut
  // to 8 bits would show up as 44.
  put<std::uint32_t>(b, 36, 5u | (300u << 3) | (33u << 13) | (17u << 19));
  put<std::int64_t>(b, 40, -1000);
  put<float>(b, 48, 0.5f);
  FakeProperties properties;
  const auto view = KvtDemodData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 1, 0, b), properties);
  const auto& h = view.header;
  EXPECT_EQ(h.timestamp, 77u);
  EXPECT_EQ(h.dt, 32u);
  EXPECT_EQ(h.triggerTimestamp, 99u);
  EXPECT_DOUBLE_EQ(h.centerFreq, -300e6);
  EXPECT_TRUE(h.rfPath);
  EXPECT_EQ(h.oscillatorSource, 5u);
  EXPECT_EQ(h.harmonic, 300u);
  EXPECT_EQ(h.triggerSource, 33u);
  EXPECT_EQ(h.signalSource, 17u);
  EXPECT_DOUBLE_EQ(h.oscillatorFreq, -500.0);
  EXPECT_DOUBLE_EQ(h.scaling, 0.5);

  // A step count of 0 means 0 Hz whatever the step size is, so the conversion must not query the
  // property. The counter is reset because the first view has already asked once.
  put<std::int16_t>(b, 32, 0);
  properties.centerFreqStepCalls = 0;
  EXPECT_EQ(
      KvtDemodData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 1, 0, b), properties).header.centerFreq,
      0.0);
  EXPECT_EQ(properties.centerFreqStepCalls, 0);
}

TEST(KvtDemodDataTest, RefusesShortBuffersWrongTypesAndVersions) {
  FakeProperties properties;
  const auto bytes = demodV0Bytes();
  struct Case {
    VectorData data;
    const char* message;
  };
  VectorData claimsMore = makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 2, bytes, 0);
  claimsMore.header.extraHeaderInfo += 2;  // claims 60 bytes of extra header, has 52
  // The 44-byte header ends inside the center frequency at 40, and the 48-byte one lacks the float
  // that major 1 keeps at 48. Both have no payload bytes, so nothing behind the header can make up
  // for the gap.
  const Case cases[] = {
      {makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 1, std::vector<std::uint8_t>(44, 0), 0),
       "Cannot deserialize demod data. Buffer is too small."},
      {makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 1, 0, std::vector<std::uint8_t>(48, 0), 0),
       "Cannot deserialize demod data. Buffer is too small."},
      {claimsMore, "Cannot deserialize demod data. Buffer is too small."},
      {makeVector(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 0, 1, bytes),
       "Cannot view vector as demodulator data. Vector element type must be uint64."},
      {makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 2, 1, bytes),
       "The extra header version sent by the device (2.1.0) is not supported. Consider to upgrade the Kestro "
       "API."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf([&] { KvtDemodData::view(c.data, properties); }), c.message);
  }
  // Reading and converting are separate steps, and access refuses a header that still holds device
  // units. The default header has nothing to convert, so doConvertExtraHeader hands back the same
  // alternative.
  const KvtDemodData::ExtraHeader unconverted =
      KvtDemodData::readExtraHeader(ConstBufferView(bytes), SemVer(0, 2, 0));
  EXPECT_EQ(messageOf([&] { KvtDemodData::access(unconverted); }),
            "Attempt at accessing an unconverted extra header.");
  const KvtDemodData::ExtraHeader defaults = KvtDemodData::DefaultExtraHeader{};
  EXPECT_TRUE(std::holds_alternative<KvtDemodData::DefaultExtraHeader>(
      KvtDemodData::doConvertExtraHeader(defaults, properties)));
}

TEST(KvtDemodDataTest, MissingPropertiesGiveZeroTicksInsteadOfUndefinedConversions) {
  FakeProperties properties;
  const auto bytes = demodV0Bytes();
  // Zero gives an infinite tick count, -1 a negative one, NaN no number, and 1e-30 for both
  // properties gives 1 / 1e-60 = 1e60. Casting such doubles to a 64-bit integer is undefined, so
  // each must end as 0 ticks, and the divider of 4 then gives a dt of 0.
  for (double timeBase : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(), 1e-30}) {
    properties.timeBase_ = timeBase;
    properties.maxDemodRate_ = timeBase == 1e-30 ? 1e-30 : 1.0;  // 1e60 ticks: beyond 64 bits
    EXPECT_EQ(ticksPerMaxRateSample(properties), 0u) << timeBase;
    EXPECT_EQ(
        KvtDemodData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 1, bytes), properties).header.dt, 0u);
  }
}

// The words at 36, 40 and 44 are times in device units. With a sample duration of 0.25 they become
// 8 * 0.25 = 2, 12 * 0.25 = 3 and 16 * 0.25 = 4.
std::vector<std::uint8_t> boxcarBytes() {
  std::vector<std::uint8_t> b(64, 0);
  put<std::uint64_t>(b, 0, 11);
  put<std::uint32_t>(b, 12, 4);
  put<std::uint32_t>(b, 16, 1);
  put<std::uint32_t>(b, 20, 2);
  put<std::uint64_t>(b, 24, 33);
  put<float>(b, 32, 2.0f);
  put<std::uint32_t>(b, 36, 8);
  put<std::uint32_t>(b, 40, 12);
  put<std::uint32_t>(b, 44, 0xFF000010u);  // bits 24-31 ignored
  put<std::uint32_t>(b, 48, 0x05000025u);
  put<float>(b, 52, 0.75f);
  put<float>(b, 56, 0.25f);
  return b;
}

TEST(KvtBoxcarDataTest, DecodesConvertsAndWritesBack) {
  FakeProperties properties;
  const auto view =
      KvtBoxcarData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 3, boxcarBytes()), properties);
  const auto& h = view.header;
  EXPECT_EQ(h.timestamp, 11u);
  EXPECT_EQ(h.triggerTimestamp, 33u);
  EXPECT_EQ(h.periodCount, 32u);
  EXPECT_TRUE(h.blsEnable);
  EXPECT_EQ(h.refSelect, 0u);
  EXPECT_EQ(h.sigSrc, 5u);
  EXPECT_DOUBLE_EQ(h.windowDelay, 2.0);
  EXPECT_DOUBLE_EQ(h.blsWindowDelay, 3.0);
  EXPECT_DOUBLE_EQ(h.windowWidth, 4.0);
  EXPECT_DOUBLE_EQ(h.windowStart, 0.75);
  EXPECT_EQ(view.payload.size(), 16u);

  // Written back in device units the header reproduces the fixture (reserved bits cleared).
  const auto fixture = boxcarBytes();
  // Deserialising directly skips the property conversion, so `raw` keeps the device units that
  // serialize expects; the header from `view` would write scaled times. The 0xEE fill of `out`
  // exposes bytes that serialize leaves untouched.
  ConstBufferView in(fixture);
  const auto raw = SerdeTrait<KvtBoxcarData::Header>::deserialize(in);
  EXPECT_TRUE(in.empty());
  std::vector<std::uint8_t> out(64, 0xEE);
  BufferView span(out);
  SerdeTrait<KvtBoxcarData::Header>::serialize(span, raw);
  auto expected = boxcarBytes();
  put<std::uint32_t>(expected, 44, 0x10);
  EXPECT_EQ(out, expected);

  // A device without a sample duration gives NaN times; writing them back must still be defined.
  KvtBoxcarData::Header nanTimes = raw;
  // NaN is written as 0 and infinity as the largest 24-bit value, which keeps the reserved top
  // byte of the width word clear. The span is set to the start of `out` again so that 36 and 44
  // are header offsets.
  nanTimes.windowDelay = std::numeric_limits<double>::quiet_NaN();
  nanTimes.windowWidth = std::numeric_limits<double>::infinity();
  span = BufferView(out);
  SerdeTrait<KvtBoxcarData::Header>::serialize(span, nanTimes);
  EXPECT_EQ(readLe<std::uint32_t>(out.data() + 36), 0u);
  EXPECT_EQ(readLe<std::uint32_t>(out.data() + 44), 0x00FFFFFFu);
}

TEST(KvtBoxcarAndPidDataTest, RefuseShortBuffersAndUnknownVersions) {
  FakeProperties properties;
  // The header is 64 bytes or 16 words, and adding 1 makes the vector claim 68 bytes while it has
  // no payload to cover them.
  VectorData shortData = makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 0, boxcarBytes(), 0);
  shortData.header.extraHeaderInfo += 1;
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  // Two checks with different texts are told apart here. "data" means that the buffer is shorter
  // than the extra header it should hold, and "header" means that the stated length, 60, is below
  // the 64 bytes the layout needs. The lambdas capture by reference, so `properties` and
  // `shortData` must live until the loop has run.
  const Case cases[] = {
      {[&] { KvtBoxcarData::view(shortData, properties); },
       "Cannot deserialize boxcar data. Buffer is too small."},
      {[&] { KvtPidData::view(shortData, properties); }, "Cannot deserialize PID data. Buffer is too small."},
      {[&] {
         KvtBoxcarData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 0, std::vector<std::uint8_t>(60)),
                             properties);
       },
       "Cannot deserialize boxcar header. Buffer is too small."},
      {[&] {
         KvtPidData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 0, std::vector<std::uint8_t>(60)),
                          properties);
       },
       "Cannot deserialize PID header. Buffer is too small."},
      {[&] {
         KvtBoxcarData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 1, 0, boxcarBytes()), properties);
       },
       "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the Kestro "
       "API."},
      {[&] { KvtPidData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 1, 0, boxcarBytes()), properties); },
       "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the Kestro "
       "API."},
      {[&] {
         const auto bytes = boxcarBytes();
         KvtBoxcarData::view(ConstBufferView(bytes).first(63), SemVer(0, 0, 0), properties);
       },
       "Cannot deserialize boxcar data. Buffer is too small."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(messageOf(c.call), c.message);
  }
  const auto fixture = boxcarBytes();
  ConstBufferView tooShort(fixture.data(), 63);
  KvtPidData::Header h;
  // The overload with an output argument reports failure by its result and consumes nothing, so
  // the caller still has all 63 bytes.
  EXPECT_FALSE(SerdeTrait<KvtPidData::Header>::deserialize(tooShort, h));
  EXPECT_EQ(tooShort.size(), 63u);
}

TEST(KvtPidDataTest, ScalingFunctionMultipliesRawWords) {
  const auto values = scalingFunction(0.5);
  EXPECT_EQ(values(-4), -2.0);
  EXPECT_EQ(values(0), 0.0);
  // The product must be formed in double: -2^63 * 2 = -2^64 does not fit in 64 bits, but a double
  // holds it exactly.
  EXPECT_EQ(scalingFunction(2.0)(std::numeric_limits<std::int64_t>::min()), -18446744073709551616.0);
  EXPECT_EQ(scalingFunction(1e-3)(1000), 1.0);
}

TEST(KvtPidDataTest, DecodesPackedFieldsAndScalesTheRate) {
  std::vector<std::uint8_t> b(64, 0);
  put<std::uint64_t>(b, 0, 5);
  put<std::uint32_t>(b, 8, 3);
  put<std::int64_t>(b, 32, -8);
  // From the lowest bit up: input channel in 4 bits, input in 6, output channel in 4, output in 6,
  // then the trigger source. Neighbouring values differ, so a wrong shift or mask changes at least
  // one of them.
  put<std::uint32_t>(b, 40, 9u | (40u << 4) | (3u << 10) | (50u << 14) | (60u << 20));
  put<float>(b, 44, 0.5f);
  put<float>(b, 48, 0.25f);
  put<float>(b, 52, 1.5f);
  FakeProperties properties;
  const auto view = KvtPidData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT64, 0, 7, b), properties);
  const auto& h = view.header;
  EXPECT_EQ(h.timestampDiff, 48u);
  EXPECT_EQ(h.inputChannel, 9u);
  EXPECT_EQ(h.input, 40u);
  EXPECT_EQ(h.outputChannel, 3u);
  EXPECT_EQ(h.output, 50u);
  EXPECT_EQ(h.triggerSrc, 60u);
  // The header keeps the raw center point -8 and scales it on request, -8 * 0.5 = -4. Serialising
  // below can therefore reproduce the original integer.
  EXPECT_DOUBLE_EQ(h.getScaledCenterPoint(), -4.0);
  EXPECT_DOUBLE_EQ(h.setPoint, 1.5);

  // The view has turned the divider 3 into 3 * 16 = 48 ticks, but serialize writes the field as it
  // stands. It is set back to a device value whose bit 32 must be dropped, leaving 3.
  KvtPidData::Header device = h;
  device.timestampDiff = 0x100000003ull;  // only the low 32 bits are written
  std::vector<std::uint8_t> out(64, 0xEE);
  BufferView span(out);
  SerdeTrait<KvtPidData::Header>::serialize(span, device);
  put<std::uint32_t>(b, 8, 3);
  EXPECT_EQ(out, b);
}

TEST(KvtResultLoggerDataTest, LayoutsByMinorAndPayloadFormats) {
  std::vector<std::uint8_t> b(80, 0);
  put<std::uint64_t>(b, 0, 123);
  put<std::uint32_t>(b, 8, 4);
  put<double>(b, 16, 3.0);
  put<std::uint32_t>(b, 36, 1000);
  put<std::uint16_t>(b, 56, 2);
  put<std::uint64_t>(b, 64, 456);
  const auto v1 = KvtResultLoggerData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 0, 1, b));
  EXPECT_EQ(v1.header.timestamp, 123u);
  EXPECT_EQ(v1.header.jobId, 4u);
  EXPECT_EQ(v1.header.scaling, 3.0);
  EXPECT_EQ(v1.header.numSamples, 1000u);
  EXPECT_EQ(v1.header.holdoffErrorsSpectr, 2u);
  // Minor 1 ends before offset 64, so the 456 stored there is ignored and the field keeps its
  // default. Minor 2 reads it.
  EXPECT_EQ(v1.header.firstSampleTimestamp, 0u);
  EXPECT_EQ(v1.format, KvtResultLoggerData::SampleFormat::realDouble);
  const auto v2 = KvtResultLoggerData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT, 0, 2, b));
  EXPECT_EQ(v2.header.firstSampleTimestamp, 456u);
  EXPECT_EQ(v2.format, KvtResultLoggerData::SampleFormat::complexFloat);
  EXPECT_EQ(KvtResultLoggerData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 0, 2, b)).format,
            KvtResultLoggerData::SampleFormat::complexDouble);

  // A 64-byte extra header is too short for minor 2: not read, defaults stay.
  b.resize(64);
  // Unlike demodulator data, a logger header that is too short for its minor is skipped as a whole
  // instead of refused. Even the timestamp, which would fit, is not taken.
  const auto shortHeader = KvtResultLoggerData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 0, 2, b));
  EXPECT_EQ(shortHeader.header.timestamp, 0u);
  EXPECT_EQ(shortHeader.header.scaling, 1.0);
  // Without an extra header the version is not looked at.
  const auto none = KvtResultLoggerData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 6, 0, {}));
  EXPECT_EQ(none.header.scaling, 1.0);
  EXPECT_EQ(none.payload.size(), 16u);

  EXPECT_EQ(messageOf([&] { KvtResultLoggerData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_FLOAT, 0, 1, b)); }),
            "Result logger payload is in an unsupported format. Payload must be either double or complex");
  // A known type that the logger can't use and a number outside the known types fail with
  // different messages.
  EXPECT_EQ(messageOf([&] {
              KvtResultLoggerData::view(makeVector(static_cast<VXVectorElementType_enum>(12), 0, 1, b));
            }),
            "Unknown vector element type 12");
  EXPECT_EQ(messageOf([&] { KvtResultLoggerData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 1, 0, b)); }),
            "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the "
            "Kestro API.");
  VectorData claimsMore = makeVector(VX_VECTOR_ELEMENT_TYPE_DOUBLE, 0, 1, b, 0);
  claimsMore.header.extraHeaderInfo += 1;
  EXPECT_EQ(messageOf([&] { KvtResultLoggerData::view(claimsMore); }),
            "Cannot deserialize ResultLogger data. Buffer is too small.");

  // An empty buffer returns before the version check, so major 5 raises no error and values the
  // caller has already set are kept.
  KvtResultLoggerData::Header kept;
  kept.jobId = 77;
  KvtResultLoggerData::readExtraHeader(ConstBufferView(), SemVer(5, 0, 0), kept);
  EXPECT_EQ(kept.jobId, 77u);
  std::vector<std::uint8_t> out(80, 0xEE);
  BufferView span(out);
  EXPECT_EQ(SerdeTrait<KvtResultLoggerData::Header>(SemVer(0, 2, 0)).serialize(span, v2.header), 80u);
  put<std::uint64_t>(b, 56, 2);  // the reserved words come out as 0
  // `b` was cut to 64 bytes above, so the minor 2 tail has to be rebuilt before comparing. `v2`
  // decoded its header before the cut and still holds 456.
  b.resize(80, 0);
  put<std::uint64_t>(b, 64, 456);
  EXPECT_EQ(out, b);
}

TEST(KvtScopeDataTest, LayoutsByMinorAndShortHeaders) {
  std::vector<std::uint8_t> b(64, 0);
  put<std::uint64_t>(b, 0, 9);
  put<double>(b, 16, 0.5);
  put<std::uint32_t>(b, 44, 3);
  put<std::uint32_t>(b, 48, 4);
  put<std::uint32_t>(b, 52, 8);
  put<std::uint32_t>(b, 60, 1);
  const auto full = KvtScopeData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT16, 0, 2, b));
  EXPECT_EQ(full.header.timestamp, 9u);
  EXPECT_EQ(full.header.scaling, 0.5);
  EXPECT_EQ(full.header.averageCount, 3u);
  EXPECT_EQ(full.header.numSegments, 4u);
  EXPECT_EQ(full.header.numTotalSegments, 8u);
  EXPECT_EQ(full.header.numMissedTriggers, 1u);
  // Minor 1 does not read the segment fields at 48 and beyond, so numSegments stays at its default
  // of 1 although the bytes say 4. The average count at 44 belongs to both minors.
  const auto minor1 = KvtScopeData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT16, 0, 1, b));
  EXPECT_EQ(minor1.header.numSegments, 1u);
  EXPECT_EQ(minor1.header.averageCount, 3u);

  // 48 bytes lack the segment fields of minor 2. The view then falls back to a complete default
  // header, while the serde returns false and leaves its input unread.
  b.resize(48);
  const auto shortHeader = KvtScopeData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT16, 0, 2, b));
  EXPECT_EQ(shortHeader.header.timestamp, 0u);
  EXPECT_EQ(shortHeader.header.numSegments, 1u);
  EXPECT_EQ(shortHeader.header.scaling, 1.0);

  SerdeTrait<KvtScopeData::Header> serde(SemVer(0, 2, 0));
  ConstBufferView in(b);
  KvtScopeData::Header h;
  EXPECT_FALSE(serde.deserialize(in, h));
  EXPECT_EQ(in.size(), 48u);
  EXPECT_FALSE(SerdeTrait<KvtScopeData::Header>(SemVer(1, 0, 0)).supportedVersion());
  EXPECT_EQ(messageOf([&] { KvtScopeData::view(makeVector(VX_VECTOR_ELEMENT_TYPE_UINT16, 1, 0, b)); }),
            "The extra header version sent by the device (1.0.0) is not supported. Consider to upgrade the "
            "Kestro API.");
  VectorData claimsMore = makeVector(VX_VECTOR_ELEMENT_TYPE_UINT16, 0, 1, b, 0);
  claimsMore.header.extraHeaderInfo += 1;
  EXPECT_EQ(messageOf([&] { KvtScopeData::view(claimsMore); }),
            "Cannot deserialize scope data. Buffer is too small.");
}

TEST(KvtGeneratorWaveformTest, FixedPointUnitCircleAndView) {
  struct Case {
    double sample;
    std::int32_t fixed;
  };
  // The scale is 131071, or 2^17 - 1. Half of it is 65535.5 and is rounded to 65536, where
  // truncation would give 65535. NaN becomes 0, and values beyond 32 bits stop at the integer
  // limits, so 1e10 is not limited to full scale.
  const Case cases[] = {{1.0, 131071},
                        {-0.5, -65536},
                        {0.5, 65536},
                        {0.0, 0},
                        {std::numeric_limits<double>::quiet_NaN(), 0},
                        {1e10, std::numeric_limits<std::int32_t>::max()},
                        {-std::numeric_limits<double>::infinity(), std::numeric_limits<std::int32_t>::min()}};
  for (const auto& c : cases) {
    EXPECT_EQ(toKvtWaveformFixedPoint(c.sample), c.fixed) << c.sample;
  }
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(outsideUnitCircle({1, 0}));
  // 0.7071 squared twice sums to about 0.99998, just inside. An infinite part counts as outside
  // even next to a NaN, but a NaN alone does not, so this check can't be used to find NaN samples.
  EXPECT_FALSE(outsideUnitCircle({0.7071, 0.7071}));
  EXPECT_TRUE(outsideUnitCircle({1.00001, 0}));
  EXPECT_TRUE(outsideUnitCircle({inf, 0}));
  EXPECT_TRUE(outsideUnitCircle({nan, inf}));
  EXPECT_FALSE(outsideUnitCircle({nan, 0}));

  // The 8 header bytes are skipped without being decoded, which leaves 32 payload bytes, or two
  // complex doubles.
  const auto data = makeVector(VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 0, 0, std::vector<std::uint8_t>(8), 32);
  EXPECT_EQ(KvtGeneratorWaveformData::view(data).payload.size(), 32u);
  VectorData claimsMore =
      makeVector(VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 0, 0, std::vector<std::uint8_t>(8), 0);
  claimsMore.header.extraHeaderInfo += 1;
  EXPECT_THROW(KvtGeneratorWaveformData::view(claimsMore), VXInternalException);
}

}  // namespace
}  // namespace oxmira::vxcom
