/*
 * Turns a signal's samples and marker bytes into 16-bit words. Signal::getRawData picks the class,
 * and the constructor of a packed class does all the work, so a cancellation surfaces while the
 * object is being built. Both packed classes run through packSamples, which differs only in the
 * word function it is handed. Each word function relies on scaledSample for limiting and rounding,
 * which keeps the value within its bits.
 */
#include "vxAWG/vxAWGUtils/raw_wave.h"

#include <algorithm>
#include <cmath>

#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace {

// round(x * scale) for x limited to -1..1, halves away from zero; NaN gives 0.
int32_t scaledSample(double x, double scale) {
  // Must come first: NaN fails both comparisons below, and converting it to an integer is
  // undefined.
  if (std::isnan(x)) return 0;
  if (x > 1.0) x = 1.0;
  if (x < -1.0) x = -1.0;
  return static_cast<int32_t>(std::round(x * scale));
}

uint16_t fourteenBitWord(double x, uint8_t marker) {
  // The factor 4 leaves the two low bits clear for the marker, for negative values too: 0.5 rounds
  // from 4095.5 to 4096, and with marker 1 the word is 16385.
  return static_cast<uint16_t>(scaledSample(x, 8191.0) * 4 + (marker & 3));
}

uint16_t fifteenBitWord(double x, uint8_t marker) {
  return static_cast<uint16_t>(scaledSample(x, 16383.0) * 2 + (marker & 1));
}

uint16_t sixteenBitWord(double x, uint8_t /*marker*/) {
  return static_cast<uint16_t>(scaledSample(x, 32767.0));
}

// One word per sample; a sample without a marker byte has marker 0.
template <class Pack>
std::vector<uint16_t> packSamples(const SampleValues& samples, const SampleMarkers& markers, Pack pack,
                                  const SampleCancelCheck* cancel) {
  std::vector<uint16_t> words(samples.size());
  // In pieces of the samples between two asks, so that the packing loop itself stays as plain as it was.
  for (std::size_t begin = 0; begin < samples.size(); begin += SampleCancelCheck::kSamplesPerAsk) {
    // Asked at the start of each piece, before any of its samples is packed.
    if (cancel != nullptr) cancel->at(begin);
    const std::size_t end = std::min(samples.size(), begin + SampleCancelCheck::kSamplesPerAsk);
    for (std::size_t i = begin; i < end; ++i) {
      words[i] = pack(samples[i], i < markers.size() ? markers[i] : uint8_t{0});
    }
  }
  return words;
}

}  // namespace

RawWavePlaceHolder::RawWavePlaceHolder(uint16_t channels, uint64_t length)
    : size_(uint64_t{channels} * length * 2) {}

const char* RawWavePlaceHolder::ptr() const {
  // Later calls find the size right and return the same bytes. With size 0 nothing is made, and
  // the pointer may be null.
  if (zeros_.size() != size_) zeros_.assign(size_, 0);
  return zeros_.data();
}

RawWaveVantok16::RawWaveVantok16(const SampleValues& samples, const SampleMarkers& markers,
                                 const std::vector<uint8_t>& markerBitsPerChannel,
                                 const SampleCancelCheck* cancel) {
  uint8_t used = 0;
  // One layout serves all channels: masks 1 and 2 join to 3, so even the channel with mask 1 gets
  // 14 value bits.
  for (const uint8_t mask : markerBitsPerChannel) used |= mask & 3;
  if (used == 0) {
    words_ = packSamples(samples, markers, sixteenBitWord, cancel);
  } else if (used == 1) {
    words_ = packSamples(samples, markers, fifteenBitWord, cancel);
  } else {
    words_ = packSamples(samples, markers, fourteenBitWord, cancel);
  }
}

RawWavePelmora::RawWavePelmora(const SampleValues& samples, const SampleMarkers& markers,
                               const SampleCancelCheck* cancel) {
  words_ = packSamples(samples, markers, fourteenBitWord, cancel);
}

std::unique_ptr<RawWave> Signal::getRawData(SampleFormat format, const SampleCancelCheck* cancel) const {
  // Tested before the format, which makes no difference here, as every layout takes two bytes per
  // sample.
  if (deferredAllocation) return std::make_unique<RawWavePlaceHolder>(channels, length);
  if (format == SampleFormat::vantok16) {
    return std::make_unique<RawWaveVantok16>(samples, markers, markerBitsPerChannel(), cancel);
  }
  return std::make_unique<RawWavePelmora>(samples, markers, cancel);
}

}  // namespace oxmira
