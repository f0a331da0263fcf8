// Scope waves: decoding of the three scope records, bounded sample counts, per-channel access and ownership
// of the samples.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "logging/log_capture.h"
#include "nodes/common/container/vx_data.h"
#include "nodes/common/container/vx_data_chunk.h"
#include "nodes/common/core_node_factory.h"
#include "nodes/common/core_scope_channels.h"
#include "nodes/common/core_scope_wave.h"

namespace oxmira {
namespace {

// Seconds per tick at 210 MHz. The dt of 1e-6 used in most events below is therefore 210 ticks.
constexpr double kTimeBase = 1.0 / 210e6;

// A full-size scope event whose payload starts with a record of type Record; samples are written as their
// index.
template <typename Record>
struct ScopeEvent {
  explicit ScopeEvent(VXValueType_enum type) : event(std::make_unique<VXEvent>()) {
    initEvent(*event, "/dev1/scopes/0/wave", 1, type);
  }
  // Refers directly to the start of the payload, so assigning a field changes the event itself.
  // The tests set what they need and rely on the other fields being zero.
  Record& record() { return *reinterpret_cast<Record*>(event->payload); }
  template <typename T>
  T* samples() {
    // Samples begin right behind the record, so their offset depends on which record type the
    // event carries.
    return reinterpret_cast<T*>(event->payload + sizeof(Record));
  }
  template <typename T>
  void writeRamp(size_t count) {
    T* data = samples<T>();
    for (size_t i = 0; i < count; ++i) {
      // The modulo keeps long ramps inside the int16 range. Below 30000 a sample equals its index,
      // which the checks use to tell where it came from.
      data[i] = static_cast<T>(i % 30000);
    }
  }
  // Held by pointer so that moving a ScopeEvent, as when waveEvent returns one, leaves the payload
  // at its address and sample pointers into it stay valid.
  std::unique_ptr<VXEvent> event;
};

// The sample count is per channel: two channels with a count of 1000 mean 2000 samples in the
// payload. The ramp is written separately by tests that look at values.
ScopeEvent<VXScopeWave> waveEvent(uint8_t format, uint32_t samplecount, std::initializer_list<int> channels) {
  ScopeEvent<VXScopeWave> e(VX_VALUE_TYPE_SCOPE_WAVE);
  auto& r = e.record();
  r.timestamp = 1'000'000;
  r.dt = 1e-6;
  r.sampleformat = format;
  r.samplecount = samplecount;
  r.totalsamples = samplecount;
  for (int c : channels) {
    r.channelenable[c] = 1;
  }
  return e;
}

TEST(ScopeWave, DefaultWave) {
  const CoreScopeWave w(kTimeBase);
  // NaN marks a value no record has supplied, which a zero could not do for an offset or a
  // frequency.
  EXPECT_TRUE(std::isnan(w.dt));
  EXPECT_TRUE(std::isnan(w.centerfrequency));
  for (int c = 0; c < 4; ++c) {
    EXPECT_TRUE(std::isnan(w.channelscaling[c]));
    EXPECT_TRUE(std::isnan(w.channeloffset[c]));
  }
  EXPECT_EQ(w.totalsegments, 1u);
  EXPECT_EQ(w.timestamp, 0u);
  EXPECT_EQ(w.timeBase, kTimeBase);
  EXPECT_TRUE(w.isEmpty());
  // An empty wave has no value to select, so the result is NaN for a valid selector and for one
  // far out of range.
  EXPECT_TRUE(std::isnan(selectSignal(w, 0)));
  EXPECT_TRUE(std::isnan(selectSignal(w, 99)));
}

TEST(ScopeWave, EnabledChannelsAreStoredChannelAfterChannel) {
  auto e = waveEvent(0, 1000, {0, 2});
  e.writeRamp<int16_t>(2000);
  const CoreScopeWave w(e.record(), kTimeBase, true);
  EXPECT_EQ(w.enabledchannels, 2u);
  ASSERT_EQ(w.waveSize(), 2000u);
  // The start index counts the enabled channels in front, not the channel number: before channel 2
  // just channel 0 is enabled, so it is block 1 and starts at sample 1 * 1000.
  EXPECT_EQ(w.getChannelStartIndex(2), 1u);
  EXPECT_EQ(w.getChannelStartIndex(0), 0u);
  const auto channel2 = getChannelSamples<int16_t>(w, 2);
  ASSERT_EQ(channel2.size(), 1000u);
  EXPECT_EQ(channel2.front(), 1000);
  // The sample vector has to start on a 16-byte boundary, which an ordinary allocator need not
  // promise for int16 on every platform.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.int16Samples.data()) % 16, 0u);

  // No channel enabled but samples announced: one channel.
  auto none = waveEvent(0, 10, {});
  // Zero enabled channels times 10 samples would store nothing. The wave counts one channel
  // instead, so the announced samples are kept.
  const CoreScopeWave single(none.record(), kTimeBase, true);
  EXPECT_EQ(single.enabledchannels, 1u);
  EXPECT_EQ(single.waveSize(), 10u);
}

TEST(ScopeWave, SampleFormatsFillTheirVector) {
  struct Case {
    uint8_t format;
    size_t int16, int32, floats;
    bool interleaved;
  };
  // Formats 0, 1 and 2 select int16, int32 and float, and adding 4 means the same type
  // interleaved. Four samples on two channels make eight, all in the one matching vector while the
  // other two stay empty.
  const Case cases[] = {{0, 8, 0, 0, false}, {1, 0, 8, 0, false}, {2, 0, 0, 8, false},
                        {4, 8, 0, 0, true},  {5, 0, 8, 0, true},  {6, 0, 0, 8, true}};
  for (const auto& c : cases) {
    auto e = waveEvent(c.format, 4, {0, 1});
    const CoreScopeWave w(e.record(), kTimeBase, true);
    EXPECT_EQ(w.int16Samples.size(), c.int16) << int(c.format);
    EXPECT_EQ(w.int32Samples.size(), c.int32) << int(c.format);
    EXPECT_EQ(w.floatSamples.size(), c.floats) << int(c.format);
    EXPECT_EQ(w.waveSize(), 8u);
    EXPECT_EQ(w.isInterleaved(), c.interleaved);
    EXPECT_FALSE(w.isEmpty());
  }
}

TEST(ScopeWave, SampleCountsBeyondThePayloadAreTruncated) {
  logging::testing::LogCapture capture({}, logging::Severity::warning);
  // Two channels of 600000 floats announce 1200000 samples, more than one payload can hold.
  auto e = waveEvent(2, 600000, {0, 1});
  const CoreScopeWave w(e.record(), kTimeBase, true);
  // What fits is the payload behind the 88-byte record, divided by four bytes per float.
  EXPECT_EQ(w.waveSize(), (kNominalPayloadSize - 88) / 4);
  // Just the storage is cut. The header fields keep the announced counts, so they must not be used
  // as the length of the sample vector.
  EXPECT_EQ(w.samplecount, 600000u);
  EXPECT_EQ(w.totalsamples, 600000u);
  EXPECT_NE(capture.text().find("Bad sample count 1200000 in scope event, truncating to the max event size."),
            std::string::npos)
      << capture.text();

  ScopeEvent<VXScopeWaveEx> ex(VX_VALUE_TYPE_SCOPE_WAVE_EX);
  ex.record().sampleformat = 2;
  ex.record().samplecount = 600000;
  ex.record().channelenable[0] = ex.record().channelenable[3] = 1;
  // The extended record takes 376 bytes, which leaves less room for samples than the 88-byte one.
  EXPECT_EQ(CoreScopeWave(ex.record(), kTimeBase, true).waveSize(), (kNominalPayloadSize - 376) / 4);

  ScopeEvent<ScopeWave> legacy(VX_VALUE_TYPE_SCOPE_WAVE_OLD);
  legacy.record().samplecount = 3'000'000;
  const CoreScopeWave old(legacy.record(), true);
  // The old record is bounded as well: 2097140 two-byte samples are 4194280 bytes. Its warning is
  // marked v1.
  EXPECT_EQ(old.waveSize(), 2097140u);
  EXPECT_EQ(old.samplecount, 3'000'000u);
  EXPECT_NE(
      capture.text().find("Bad sample count 3000000 in scope event (v1), truncating to the max event size."),
      std::string::npos);

  // A caller that knows a smaller payload bounds the samples by it.
  auto small = waveEvent(0, 1000, {0});
  // A bound of 1024 bytes includes the record, so (1024 - 88) / 2 = 468 samples remain.
  EXPECT_EQ(CoreScopeWave(small.record(), kTimeBase, true, 1024).waveSize(), (1024u - 88) / 2);
  // The bound is smaller than the record itself. The unsigned 10 - 88 must not wrap to a huge
  // sample count, so the result is zero samples.
  EXPECT_EQ(CoreScopeWave(small.record(), kTimeBase, true, 10).waveSize(), 0u);
}

// A truncated wave announces more samples per channel than it stores: channel reads stop at the stored end.
TEST(ScopeWave, PerChannelReadsStayWithinTheStoredSamples) {
  auto e = waveEvent(2, 600000, {0, 1});
  CoreScopeWave w(e.record(), kTimeBase, true);
  const size_t stored = w.waveSize();
  EXPECT_EQ(getChannelSamples<float>(w, 0).size(), 600000u);
  // Channel 1 starts at its announced position, 600000, and ends where the stored samples do.
  // Channel 0 is complete, so the truncation falls on the later channel.
  EXPECT_EQ(getChannelSamples<float>(w, 1).size(), stored - 600000);
  EXPECT_EQ(getTargetSpan(w, 1).size(), stored - 600000);
  EXPECT_EQ(getTargetSpan(w, 1).data(), w.floatSamples.data() + 600000);
  EXPECT_TRUE(getChannelSamples<float>(w, 3).empty());    // starts past the stored samples
  EXPECT_TRUE(getChannelSamples<int16_t>(w, 0).empty());  // no samples of another type

  // A complete wave whose total is absurdly large: no span reaches past the vector, even with overflow.
  w.flags = 8;
  // Channel 1 would start at sample 2^62. In bytes that is 2^62 * 4 = 2^64, which wraps to 0, so
  // an unchecked pointer would appear to lie inside the vector.
  w.totalsamples = uint64_t{1} << 62;
  for (size_t c = 0; c < 4; ++c) {
    const auto span = getTargetSpan(w, c);
    // Offset of the span's start plus its length, so the span's end is compared with the stored
    // count for enabled and disabled channels.
    EXPECT_LE(span.data() - w.floatSamples.data() + static_cast<ptrdiff_t>(span.size()),
              static_cast<ptrdiff_t>(stored));
  }
  EXPECT_TRUE(getTargetSpan(w, 1).empty());

  CoreScopeWave empty(kTimeBase);
  empty.channelenable[1] = 1;
  empty.samplecount = 50;
  // An enabled channel with 50 announced samples but no storage gives an empty span.
  EXPECT_TRUE(getTargetSpan(empty, 1).empty());
}

// Each enabled channel's samples in both layouts, referenced or owned, and cut where the stored samples end.
TEST(ScopeWave, ChannelViewsOfEveryFormat) {
  const auto viewed = [](const CoreScopeWave& wave) {
    std::vector<std::pair<size_t, std::vector<double>>> channels;
    // The view's type follows the sample format, so the callback is generic and converts to double
    // to make the formats comparable.
    forEachChannel(wave, [&](size_t channel, auto view) {
      std::vector<double> values;
      for (size_t i = 0; i < view.size(); ++i) {
        values.push_back(static_cast<double>(view[i]));
      }
      channels.emplace_back(channel, values);
    });
    return channels;
  };
  using Channels = std::vector<std::pair<size_t, std::vector<double>>>;
  // The ramp 0 to 7 shows the layout. Split storage gives channel 0 the first four values and
  // channel 2 the last four; interleaved storage gives them the even and the odd ones.
  const Channels split{{0, {0, 1, 2, 3}}, {2, {4, 5, 6, 7}}};
  const Channels interleaved{{0, {0, 2, 4, 6}}, {2, {1, 3, 5, 7}}};
  // Six samples stored of eight: the second channel of a split wave loses its end, interleaved both do.
  const Channels splitCut{{0, {0, 1, 2, 3}}, {2, {4, 5}}};
  const Channels interleavedCut{{0, {0, 2, 4}}, {2, {1, 3, 5}}};
  for (const uint8_t format : {0, 1, 2, 4, 5, 6}) {
    SCOPED_TRACE(int(format));
    auto e = waveEvent(format, 4, {0, 2});
    const size_t sampleSize = detail::sampleSizeOfFormat(format);
    if (sampleSize == 2) {
      e.writeRamp<int16_t>(8);
    } else if (format == 1 || format == 5) {
      e.writeRamp<int32_t>(8);
    } else {
      e.writeRamp<float>(8);
    }
    const bool isInterleaved = (format & 4) != 0;
    // Without copying, the view reads from the event; with copying, from the wave's own vector.
    // Both have to give the same values.
    for (const bool copy : {false, true}) {
      EXPECT_EQ(viewed(CoreScopeWave(e.record(), kTimeBase, copy)), isInterleaved ? interleaved : split);
      // The bound leaves room for the record and six samples, whatever their size, and so produces
      // the cut channel lists.
      EXPECT_EQ(viewed(CoreScopeWave(e.record(), kTimeBase, copy, sizeof(VXScopeWave) + 6 * sampleSize)),
                isInterleaved ? interleavedCut : splitCut);
    }
  }
  auto unknown = waveEvent(3, 4, {0});
  // Building a wave with an unknown format does not throw. The exception comes from
  // forEachChannel, which has no type to make a view of.
  const CoreScopeWave wave(unknown.record(), kTimeBase, false);
  EXPECT_THROW(forEachChannel(wave, [](size_t, auto) {}), Exception);
}

TEST(ScopeWave, InvalidSampleFormatIsLoggedTwiceAndHasNoSamples) {
  logging::testing::LogCapture capture({}, logging::Severity::error);
  auto e = waveEvent(3, 10, {0});
  // Two messages result from one construction: one when the format is interpreted and one when the
  // samples are skipped. Although the first mentions Int16, no samples are stored.
  const CoreScopeWave w(e.record(), kTimeBase, true);
  EXPECT_TRUE(w.isEmpty());
  EXPECT_EQ(w.waveSize(), 0u);
  EXPECT_EQ(w.storedSampleCount(), 0u);
  const auto text = capture.text();
  EXPECT_NE(text.find("Unknown sample format 3, assuming Int16 = 0."), std::string::npos) << text;
  EXPECT_NE(text.find("Unknown sampleFormat 3, data was not processed."), std::string::npos) << text;
}

TEST(ScopeWave, TicksAndSampleIndexes) {
  auto e = waveEvent(0, 100, {0});
  const CoreScopeWave w(e.record(), kTimeBase, true);
  EXPECT_EQ(w.dTicks(), 210u);
  // The record's timestamp belongs to the end of the wave. The first sample lies 100 * 210 ticks
  // earlier, at 979000.
  EXPECT_EQ(w.firstsampletimestamp, 1'000'000u - 100 * 210);
  // A time before the first sample gives index 0 and not a wrapped difference.
  EXPECT_EQ(w.firstSampleIndex(0), 0u);
  // Three ticks past sample 5 still belong to sample 5, since the division rounds down.
  EXPECT_EQ(w.firstSampleIndex(w.firstsampletimestamp + 5 * 210 + 3), 5u);
  // A time behind the wave is limited to the sample count, 100, which is one past the last index.
  EXPECT_EQ(w.firstSampleIndex(uint64_t{1} << 60), 100u);

  // Without a time base dt cannot be turned into ticks. The spacing is 0, the first sample keeps
  // the record's timestamp, and the index lookup returns 0 instead of dividing by zero.
  const CoreScopeWave noBase(e.record(), 0.0, true);
  EXPECT_EQ(noBase.dTicks(), 0u);
  EXPECT_EQ(noBase.firstsampletimestamp, 1'000'000u);
  EXPECT_EQ(noBase.firstSampleIndex(2'000'000), 0u);
}

TEST(ScopeWave, LegacyRecord) {
  struct Case {
    uint32_t bwlimit;
    uint8_t flags, channelBw;
  };
  // The channel keeps the low byte of the 32-bit limit: 0xFFFF becomes 0xFF and 3 stays 3. The
  // first value also sets flags to 1, the second leaves them 0.
  for (const Case c : {Case{0xFFFF, 1, 0xFF}, Case{3, 0, 3}}) {
    ScopeEvent<ScopeWave> e(VX_VALUE_TYPE_SCOPE_WAVE_OLD);
    // The inputs are reduced to their low byte as well: 0x102 gives channel input 2 and 0x205
    // gives trigger input 5.
    e.record() = ScopeWave{2e-6, 0x102, 0x205, c.bwlimit, 16};
    e.writeRamp<int16_t>(16);
    const CoreScopeWave w(e.record(), true);
    EXPECT_EQ(w.flags, c.flags);
    EXPECT_EQ(w.channelbwlimit[0], c.channelBw);
    EXPECT_EQ(w.channelinput[0], 2);
    EXPECT_EQ(w.triggerinput, 5);
    EXPECT_EQ(w.enabledchannels, 1u);
    EXPECT_EQ(w.channelenable[0], 1);
    EXPECT_EQ(w.channelenable[1], 0);
    EXPECT_EQ(w.blockmarker, 1);
    // This constructor receives no time base, so a wave from the old record has 0 here and its dt
    // cannot be converted to ticks.
    EXPECT_EQ(w.timeBase, 0.0);
    EXPECT_EQ(w.totalsamples, 16u);
    // The old record describes a single channel. Its offset is a real 0, while the unused channels
    // stay NaN, and so does the scaling, which the record does not supply.
    EXPECT_EQ(w.channeloffset[0], 0.0);
    EXPECT_TRUE(std::isnan(w.channeloffset[1]));
    EXPECT_TRUE(std::isnan(w.channelscaling[0]));
    ASSERT_EQ(w.int16Samples.size(), 16u);
    EXPECT_EQ(w.int16Samples[15], 15);
  }
}

TEST(ScopeWave, ExtendedRecordCarriesOffsetsAndSegments) {
  ScopeEvent<VXScopeWaveEx> e(VX_VALUE_TYPE_SCOPE_WAVE_EX);
  auto& r = e.record();
  r.channelenable[0] = 1;
  r.samplecount = 4;
  r.totalsamples = 10;
  r.totalsegments = 3;
  r.channeloffset[0] = 0.5;
  r.channelscaling[0] = 2.0f;
  const CoreScopeWave w(r, kTimeBase, true);
  EXPECT_EQ(w.channeloffset[0], 0.5);
  EXPECT_EQ(w.channelscaling[0], 2.0f);
  // Ten samples in three segments: three in each and a remainder of one.
  EXPECT_EQ(w.numSamplesPerSegment(), std::make_pair(size_t{3}, size_t{1}));

  r.totalsegments = 0;  // not divided by
  // With zero segments all ten samples count as one segment without remainder.
  EXPECT_EQ(CoreScopeWave(r, kTimeBase, true).numSamplesPerSegment(), std::make_pair(size_t{10}, size_t{0}));
}

TEST(ScopeWave, ChannelSizeAndMathBits) {
  CoreScopeWave w(kTimeBase);
  w.samplecount = 1024;
  w.totalsamples = 4096;
  // While the wave is incomplete, a channel is as long as the block just received. Once flag 8 is
  // set, it is as long as the whole wave.
  EXPECT_EQ(detail::getChannelSize(w), 1024u);
  w.flags = 8;
  EXPECT_TRUE(w.isComplete());
  EXPECT_EQ(detail::getChannelSize(w), 4096u);

  struct Case {
    uint8_t math;
    bool fft, real, complex;
  };
  // Bit 0x2 says FFT and bit 0x4 makes it complex. Alone, 0x4 means nothing, so it must not report
  // a complex FFT.
  for (const Case c : {Case{0x0, false, false, false}, Case{0x2, true, true, false},
                       Case{0x6, true, false, true}, Case{0x4, false, false, false}}) {
    w.channelmath[1] = c.math;
    EXPECT_EQ(w.isFft(1), c.fft) << int(c.math);
    EXPECT_EQ(w.isRealFft(1), c.real) << int(c.math);
    EXPECT_EQ(w.isComplexFft(1), c.complex) << int(c.math);
  }
  // 2^-15, which maps the int16 range to -1 up to just below 1. Int32 uses 2^-31 for the same
  // reason, and floats are taken as they are.
  EXPECT_EQ(detail::defaultScaling<int16_t>(), 3.0517578125e-05);
  EXPECT_EQ(detail::defaultScaling<int32_t>(), std::ldexp(1.0, -31));
  EXPECT_EQ(detail::defaultScaling<float>(), 1.0);
}

// A wave built without copying points into the event; anything made from it owns its samples.
TEST(ScopeWave, CopiesAndMovesNeverPointIntoTheRecord) {
  auto e = waveEvent(1, 6, {0});
  e.writeRamp<int32_t>(6);
  // Built without copying, so the wave points at the event's samples and is valid just as long as
  // the event is unchanged.
  CoreScopeWave reader(e.record(), kTimeBase, false);
  ASSERT_EQ(reader.externalInt32, e.samples<int32_t>());
  EXPECT_EQ(reader.storedSampleCount(), 6u);
  EXPECT_EQ(getChannelSamples<int32_t>(reader, 0).data(), e.samples<int32_t>());

  CoreScopeWave copied(reader);
  CoreScopeWave assigned(kTimeBase);
  assigned = reader;
  CoreScopeWave moveSource(e.record(), kTimeBase, false);
  // Even a move has to copy the samples here, because the source does not own them and passing the
  // pointer on would tie the new wave to the event.
  CoreScopeWave moved(std::move(moveSource));
  CoreScopeWave moveAssigned(kTimeBase);
  CoreScopeWave moveSource2(e.record(), kTimeBase, false);
  moveAssigned = std::move(moveSource2);
  std::vector<CoreScopeWave> stored;
  stored.push_back(reader);

  // Overwrite the record: owning waves keep the old samples.
  std::memset(e.event->payload, 0xFF, sizeof(VXScopeWave) + 6 * sizeof(int32_t));
  for (const CoreScopeWave* w : {&copied, &assigned, &moved, &moveAssigned, &stored.front()}) {
    EXPECT_EQ(w->externalInt32, nullptr);
    EXPECT_EQ(w->externalSampleCount, 0u);
    ASSERT_EQ(w->int32Samples.size(), 6u);
    EXPECT_EQ(w->int32Samples[5], 5);
    EXPECT_EQ(w->samplecount, 6u);
  }
  // The moved-from wave gives up its pointer too.
  EXPECT_EQ(moveSource.externalInt32, nullptr);
}

TEST(ScopeWave, HeaderOnlyAndResetDropTheSamples) {
  auto e = waveEvent(2, 32, {1});
  const CoreScopeWave full(e.record(), kTimeBase, true);
  // The tag selects a copy of the header fields without samples. The sample count still says 32,
  // so it describes the original and not what this wave stores.
  const CoreScopeWave header(full, HeaderOnly{});
  EXPECT_EQ(header.timestamp, full.timestamp);
  EXPECT_EQ(header.samplecount, 32u);
  EXPECT_EQ(header.timeBase, kTimeBase);
  EXPECT_TRUE(header.floatSamples.empty());

  CoreScopeWave target(e.record(), kTimeBase, true);
  // Taken before the reset to show that the buffer is kept: a reused wave can then be filled again
  // without a new allocation.
  const size_t capacity = target.floatSamples.capacity();
  CoreScopeWave other(kTimeBase);
  other.timestamp = 77;
  other.sequencenumber = 9;
  target.reset(other);
  EXPECT_EQ(target.timestamp, 77u);
  EXPECT_EQ(target.sequencenumber, 9u);
  EXPECT_TRUE(target.floatSamples.empty());
  EXPECT_EQ(target.floatSamples.capacity(), capacity);
  // The size counts the reserved capacity, not the samples in use, so a wave that was reset still
  // accounts for the memory it holds.
  EXPECT_GE(target.sizeInBytes(), sizeof(CoreScopeWave) + capacity * sizeof(float));
}

TEST(ScopeWave, FromEvent) {
  auto e = waveEvent(0, 4, {0});
  const CoreScopeWave w = scopeWaveFromEvent(*e.event, kTimeBase);
  EXPECT_EQ(w.waveSize(), 4u);
  // The wave made here owns its samples, so it may outlive the event.
  EXPECT_EQ(w.externalInt16, nullptr);
  EXPECT_EQ(w.timeBase, kTimeBase);

  auto other = std::make_unique<VXEvent>();
  initEvent(*other, "/dev1/demods/0/sample", 1, VX_VALUE_TYPE_DEMOD_SAMPLE);
  try {
    // The event's type is checked before the payload is read, since a demodulator sample does not
    // have the layout of a scope record.
    scopeWaveFromEvent(*other, kTimeBase);
    FAIL() << "no exception";
  } catch (const Exception& ex) {
    EXPECT_STREQ(ex.what(), "Attempt to append non-scope event to scope data");
  }
}

TEST(ScopeWave, ChunkTimestampHookLeavesTheHeaderAlone) {
  VxDataChunk<CoreScopeWave> chunk;
  updateElementTimestamp(chunk, 5);  // empty chunk: nothing
  chunk.header->changedTimestamp = 11;
  chunk.data.emplace_back(kTimeBase);
  chunk.data.emplace_back(kTimeBase);
  // Of the two waves just the last is stamped, in all three of its timestamps. The first wave and
  // the header's changedTimestamp keep their values.
  updateElementTimestamp(chunk, 42);
  const auto& w = chunk.data.back();
  EXPECT_EQ(w.timestamp, 42u);
  EXPECT_EQ(w.firstsampletimestamp, 42u);
  EXPECT_EQ(w.triggertimestamp, 42u);
  EXPECT_EQ(chunk.data.front().timestamp, 0u);
  EXPECT_EQ(chunk.header->changedTimestamp, 11u);
  // Neither wave has samples, so the chunk's size is that of the two objects alone.
  EXPECT_EQ(sizeInBytes(chunk), 2 * sizeof(CoreScopeWave));
}

// The scope node of each scope value type: one copied record per event, timestamps only from timestamped
// records.
TEST(ScopeWaveNode, AppendsOneOwningWavePerEvent) {
  struct Case {
    VXValueType_enum type;
    bool timestamped;
  };
  for (const Case c : {Case{VX_VALUE_TYPE_SCOPE_WAVE, true}, Case{VX_VALUE_TYPE_SCOPE_WAVE_EX, true},
                       Case{VX_VALUE_TYPE_SCOPE_WAVE_OLD, false}}) {
    // The three value types lead to the same node type, which converts each record into a
    // CoreScopeWave while appending.
    auto made = CoreNodeFactory::makeNode(c.type, VX_API_LEVEL6);
    auto* node = dynamic_cast<VxData<CoreScopeWave>*>(made.get());
    ASSERT_NE(node, nullptr) << c.type;
    node->setTimeBase(kTimeBase);
    auto event = std::make_unique<VXEvent>();
    initEvent(*event, "/DEV1/SCOPES/0/WAVE", 1, c.type);
    if (c.type == VX_VALUE_TYPE_SCOPE_WAVE_OLD) {
      *reinterpret_cast<ScopeWave*>(event->payload) = ScopeWave{1e-6, 0, 0, 0, 8};
    } else {
      auto& r = *reinterpret_cast<VXScopeWave*>(event->payload);  // the Ex head starts the same way
      r.timestamp = 5000;
      r.dt = 1e-6;
      r.samplecount = 8;
      r.channelenable[0] = 1;
    }
    node->appendData(*event);
    std::memset(event->payload, 0x7F, 4096);  // the stored wave does not read the event afterwards
    const auto& chunk = node->lastDataChunk();
    ASSERT_EQ(chunk.data.size(), 1u);
    const auto& w = chunk.data.back();
    EXPECT_EQ(w.waveSize(), 8u);
    EXPECT_EQ(w.storedSampleCount(), 8u);
    EXPECT_EQ(w.externalInt16, nullptr);
    // The payload held zeros when it was appended. A wave still reading the event would find
    // 0x7F7F.
    EXPECT_EQ(w.int16Samples[7], 0);
    // Room for at least 100 waves is reserved, so further appends do not move the stored ones at
    // once.
    EXPECT_GE(chunk.data.capacity(), 100u);
    // The old record has no timestamp, so the chunk's time stays at 0 instead of taking an
    // unrelated value.
    EXPECT_EQ(chunk.time.lastTimestamp, c.timestamped ? 5000u : 0u);
    if (c.timestamped) {
      EXPECT_EQ(w.timeBase, kTimeBase);
      // Eight samples of 210 ticks before 5000: 5000 - 1680 = 3320.
      EXPECT_EQ(w.firstsampletimestamp, 5000u - 8 * 210);
    }

    event->count = 0;  // nothing to append
    node->appendData(*event);
    EXPECT_EQ(node->lastDataChunk().data.size(), 1u);
  }
}

TEST(ScopeWaveNode, RefusesOtherEventsAndKeepsTheHeaderStampOnUpdate) {
  VxData<CoreScopeWave> node(true);
  // Gives the node its one chunk, which the rest of the test fills and reads.
  node.resize(1);
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, "/DEV1/SCOPES/0/WAVE", 1, VX_VALUE_TYPE_DOUBLE_DATA);
  // The path looks like a scope, but the value type decides: a double event is refused.
  EXPECT_THROW(node.appendData(*event), Exception);

  node.lastDataChunk().data.emplace_back(kTimeBase);
  node.lastDataChunk().header->changedTimestamp = 3;
  // Reaches the last wave and the chunk's time. The header keeps 3, so changedTimestamp does not
  // follow a timestamp update.
  node.updateTimestamp(900);
  const auto& chunk = node.lastDataChunk();
  EXPECT_EQ(chunk.data.back().triggertimestamp, 900u);
  EXPECT_EQ(chunk.time.lastTimestamp, 900u);
  EXPECT_EQ(chunk.header->changedTimestamp, 3u);
  // A wave has no single numeric value, so the conversion gives NaN even though the chunk is not
  // empty.
  EXPECT_TRUE(std::isnan(node.toDouble()));
}

}  // namespace
}  // namespace oxmira
