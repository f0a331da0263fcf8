#pragma once
// Decoding what the instrument reports about its AWG waves for the precompensation advisor: the
// waveform descriptor (a JSON text listing the waves of one AWG core) and the sample words of one
// wave (little-endian 16-bit, interleaved per sample: one word per channel, then a marker word when
// the wave carries markers).
//
//   int64_t index = waveIndexParam;
//   if (auto wave = detail::parseAwgDescriptor(text, index)) { ... wave->channels, wave->length ... }
//   std::vector<double> samples = detail::awgChannelSamples(bytes, *wave, channelOffset);
//
// Both take bytes from the device and answer everything they refuse with a log entry and an empty
// result; they never throw for their input.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace oxmira::detail {

inline constexpr uint64_t kAwgMaxWaveLength = 10000000;
inline constexpr uint64_t kAwgMaxChannels = 16;

struct AwgWaveDescriptor {
  uint64_t channels = 0;
  uint64_t length = 0;
  bool markers = false;
};

// The entry of wave `waveIndex`; an index beyond the list becomes the last wave's. Nothing for an
// invalid text, a missing or empty wave list, a non-numeric count, a wave longer than
// kAwgMaxWaveLength or a channel count of 0 or above kAwgMaxChannels (each logged).
std::optional<AwgWaveDescriptor> parseAwgDescriptor(const std::string& text, int64_t& waveIndex);

// The samples of channel `offset` in units of full scale (32767), at most kAwgMaxWaveLength;
// empty (with a warning) when the words do not hold one sample of every channel.
std::vector<double> awgChannelSamples(std::span<const uint8_t> bytes, const AwgWaveDescriptor& wave,
                                      uint64_t offset);

}  // namespace oxmira::detail
