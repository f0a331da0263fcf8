#pragma once
// The samples of one waveform of the sequencer compiler: the values of one or more channels, one marker byte
// per value and, per channel, the marker bits in use. Generators build signals, the waveform records own one
// each, the waveform-file reader fills them and the program-file writer packs them into sample words
// (wave_samples.h).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vxAWG/vxAWGUtils/sample_store.h"

namespace boost::json {
class value;
}

namespace oxmira {

class RawWave;
class SampleCancelCheck;
enum class SampleFormat : int32_t;

// Per channel, the OR of the marker bytes of that channel's samples: which marker bits the channel uses. Its
// size is the channel count of a signal built from it.
struct MarkerBitsPerChannel : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
  MarkerBitsPerChannel() = default;
  explicit MarkerBitsPerChannel(std::vector<uint8_t> bits) : std::vector<uint8_t>(std::move(bits)) {}
};

// The samples of a waveform: one double and one marker byte per sample, channels interleaved (sample k of
// channel c at k * channels + c), values kept unclamped until they are packed. A placeholder
// (`deferredAllocation`) describes its shape only (channels, length, marker bits) and holds no samples until
// `checkAllocation` fills it with zeros. The memory of its samples and markers comes from the sample store
// (sample_store.h), to which it goes back when they are freed.
struct Signal {
  struct ReserveOnly {};

  // One channel, no samples.
  Signal() = default;
  // The values on `channels` channels, all markers 0.
  Signal(SampleValues values, uint16_t channels);
  // An empty one-channel signal with room for at least n samples; `length` is n until the first append.
  explicit Signal(std::size_t n);
  // `total` copies of the value, each with the marker; every channel's marker bits are the marker.
  Signal(std::size_t total, double value, uint8_t markerValue, uint16_t channels);
  // A placeholder of `length` frames; nothing allocated.
  Signal(ReserveOnly, uint64_t length, MarkerBitsPerChannel bits);
  // An empty signal with room for at least length frames; `length` as given until the first append.
  Signal(uint64_t length, MarkerBitsPerChannel bits);
  // Every field as given.
  Signal(SampleValues values, SampleMarkers marker, std::vector<uint8_t> markerBits, uint16_t channels,
         bool reserveOnly, uint64_t length);
  Signal(SampleValues values, SampleMarkers marker, MarkerBitsPerChannel bits);

  // One sample with its marker, ORed into its channel's marker bits.
  void append(double value, uint8_t markerValue);
  // All of `other`'s frames (a placeholder contributes zeros) and its marker bits; nothing when it has no
  // frames. Both have the same channel count.
  void append(Signal& other);
  // With `deferredAllocation` set, grows the samples to channels x length zeros (markers likewise).
  void checkAllocation();
  // `length` becomes n; the samples and markers of a signal that is no placeholder are cut or padded with
  // zeros.
  void resizeSamples(uint64_t n);
  const MarkerBitsPerChannel& markerBitsPerChannel() const noexcept { return markerBits; }
  // The samples packed as the program file stores them (raw_wave.h); a deferred signal only reserves
  // channels x length x 2 zero bytes.
  std::unique_ptr<RawWave> getRawData(SampleFormat format, const SampleCancelCheck* cancel = nullptr) const;

  // Equal sizes and values within 1e-12 relative plus 1e-12 (NaN equals nothing); all else exactly equal.
  bool operator==(const Signal& other) const;

  // {"length", "channels", "reserveOnly", "data", "marker", "markerBits"}; fromJson throws the JSON library's
  // errors for missing keys, wrong kinds and numbers that are not the unsigned integers required.
  boost::json::value toJson() const;
  static Signal fromJson(const boost::json::value& json);

  SampleValues samples;
  SampleMarkers markers;
  MarkerBitsPerChannel markerBits{0};
  uint16_t channels = 1;
  bool deferredAllocation = false;
  // Samples per channel.
  uint64_t length = 0;

 private:
  void updateLength() { length = channels == 0 ? 0 : samples.size() / channels; }
};

}  // namespace oxmira
