// Samples packed into the program file's 16-bit words: each layout's scale, rounding and marker bits, the
// layout the used marker bits choose, the reserve-only placeholder, and the cancel check a long packing asks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "errors/exception.h"
#include "vxAWG/cancel_test_support.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGUtils/raw_wave.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::testing {
namespace {

// A signal of `channels` channels holding `samples` (interleaved) with their marker bytes.
Signal signalOf(uint16_t channels, SampleValues samples, SampleMarkers markers) {
  MarkerBitsPerChannel bits(channels, 0);
  for (std::size_t i = 0; i < markers.size(); ++i) bits[i % channels] |= markers[i];
  return Signal(std::move(samples), std::move(markers), std::move(bits));
}

std::vector<uint16_t> wordsOf(const RawWave& raw) {
  std::vector<uint16_t> words(raw.size() / 2);
  std::memcpy(words.data(), raw.ptr(), words.size() * 2);
  return words;
}

TEST(RawWave, PacksEachLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    SampleFormat format;
    Signal signal;
    std::vector<uint16_t> words;
  };
  for (const Row& row : {
           // 14 value bits and two marker bits: limited to -1..1, halves away from zero.
           Row{SampleFormat::pelmora,
               signalOf(1, {1.5, -1.0, -2.0, 0.5, -0.5, nan}, {3, 0, 1, 2, 0, 3}),
               {0x7FFF, 0x8004, 0x8005, 4096 * 4 + 2, static_cast<uint16_t>(-4096 * 4), 3}},
           Row{SampleFormat::suldrax, signalOf(1, {1.0}, {7}), {0x7FFF}},
           // The 16-bit family without markers in use: 16 value bits.
           Row{SampleFormat::vantok16, signalOf(1, {0.5, -1.0, 2.0}, {0, 0, 0}), {16384, 0x8001, 0x7FFF}},
           // Only marker bit 0 in use: 15 value bits.
           Row{SampleFormat::vantok16,
               signalOf(2, {0.5, 0.5, -1.0, 1.0}, {1, 0, 0, 1}),
               {8192 * 2 + 1, 8192 * 2, 0x8002, 0x7FFF}},
           // Marker bit 1 on either channel: every sample with 14 value bits.
           Row{SampleFormat::vantok16, signalOf(2, {1.0, 1.0}, {0, 2}), {0x7FFC, 0x7FFE}},
       }) {
    EXPECT_EQ(wordsOf(*row.signal.getRawData(row.format)), row.words);
  }
}

TEST(RawWave, ReserveOnlySignalsReserveZeros) {
  Signal reserve;
  reserve.channels = 2;
  reserve.length = 48;
  reserve.deferredAllocation = true;
  for (const SampleFormat format : {SampleFormat::pelmora, SampleFormat::vantok16}) {
    const auto raw = reserve.getRawData(format);
    ASSERT_EQ(raw->size(), 192u);
    EXPECT_EQ(wordsOf(*raw), std::vector<uint16_t>(96, 0));
  }
}

// Packing the samples of a large program takes a good part of its compilation: a long waveform asks the
// cancel check every 64 Ki samples as it is packed, and ends with the interruption once it answers true.
TEST(RawWave, PackingALongWaveformAsksTheCancelCheck) {
  const Signal plain = signalOf(1, SampleValues(200000, 0.5), SampleMarkers(200000, 0));
  const Signal marked = signalOf(1, SampleValues(200000, 0.5), SampleMarkers(200000, 1));
  for (const SampleFormat format : {SampleFormat::pelmora, SampleFormat::vantok16}) {
    for (const Signal* signal : {&plain, &marked}) {
      const auto going = std::make_shared<CountingCancel>(999);
      const SampleCancelCheck goingCheck(going);
      EXPECT_EQ(signal->getRawData(format, &goingCheck)->size(), 400000u);
      EXPECT_EQ(going->asked(), 3);
      const auto stopping = std::make_shared<CountingCancel>(1);
      const SampleCancelCheck stoppingCheck(stopping);
      EXPECT_THROW(signal->getRawData(format, &stoppingCheck), VXInterruptException);
      EXPECT_EQ(stopping->asked(), 2);
    }
  }
}

}  // namespace
}  // namespace oxmira::testing
