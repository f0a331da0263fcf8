#pragma once
// Samples given as doubles in [-1, 1] as the 16-bit words the AWG plays: one channel, two channels
// interleaved, or I, an optional Q and the trigger outputs that ride along as marker bits.
//
// Trigger outputs 0 and 1 are driven by marker bits 1 and 2 of the first (I) wave of a play, outputs 2 and
// 3 by those of the second (Q) wave; `channelToSource` is the source setting of a trigger output that
// follows the marker of AWG core 0 (core c adds 4 c).

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace oxmira::timelinelib {

extern const std::map<uint64_t, uint64_t> channelToBitI;
extern const std::map<uint64_t, uint64_t> channelToBitQ;
extern const std::map<uint64_t, int64_t> channelToSource;

// The marker bits that trigger outputs set on the I and on the Q wave of a play; std::out_of_range for an
// output other than 0 to 3.
template <class Channels>
uint64_t markerBitsI(const Channels& channels) {
  uint64_t bits = 0;
  for (const auto channel : channels) bits |= channelToBitI.at(channel);
  return bits;
}
template <class Channels>
uint64_t markerBitsQ(const Channels& channels) {
  uint64_t bits = 0;
  for (const auto channel : channels) bits |= channelToBitQ.at(channel);
  return bits;
}
// The marker word of a sample: the I wave's bits in bits 0 and 1, the Q wave's in bits 2 and 3.
template <class Channels>
uint64_t markerWord(const Channels& channels) {
  return markerBitsI(channels) | (markerBitsQ(channels) << 2);
}

// One word per sample: the two's complement of the largest integer not above 32767 times the sample
// (magnitudes below 1e-6 count as 0). VXIOException for a sample of magnitude above 1.
std::vector<uint16_t> convertToAWGFormat(std::span<const double> samples);
// first[0], second[0], first[1], ...; VXIOException when the sizes differ.
std::vector<uint16_t> interleaveWaveforms(const std::vector<uint16_t>& first, const std::vector<uint16_t>& second);
// Per sample: the I word, the Q word when q is not empty, the marker word of the trigger outputs when
// there are any. VXIOException when a non-empty q differs in length from i; std::out_of_range for a
// trigger output other than 0 to 3.
std::vector<uint16_t> convertAwgWaveform(std::span<const double> i, std::span<const double> q,
                                         std::span<const uint32_t> triggerOutputs);

}  // namespace oxmira::timelinelib
