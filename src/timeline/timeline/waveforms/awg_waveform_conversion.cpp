#include "timeline/timeline/waveforms/awg_waveform_conversion.h"

#include <cmath>

#include "errors/exception.h"

namespace oxmira::timelinelib {

const std::map<uint64_t, uint64_t> channelToBitI = {{0, 1}, {1, 2}, {2, 0}, {3, 0}};
const std::map<uint64_t, uint64_t> channelToBitQ = {{0, 0}, {1, 0}, {2, 1}, {3, 2}};
const std::map<uint64_t, int64_t> channelToSource = {{0, 24}, {1, 25}, {2, 26}, {3, 27}};

namespace {

constexpr double kMaxPositiveAWGUint16 = 32767.0;
constexpr double kOffsetNegativeValues = 65536.0;

uint16_t toAwgWord(double value) {
  if (!(std::fabs(value) <= 1.0)) {
    throwWithLocation(VXIOException("Waveform values must be in the range [-1, 1]."));
  }
  if (std::fabs(value) < 1e-6) {
    value = 0.0;
  }
  const double scaled = kMaxPositiveAWGUint16 * value;
  const double word = value >= 0 ? scaled : scaled + kOffsetNegativeValues;
  return static_cast<uint16_t>(static_cast<uint32_t>(word));
}

}  // namespace

std::vector<uint16_t> convertToAWGFormat(std::span<const double> samples) {
  std::vector<uint16_t> words;
  words.reserve(samples.size());
  for (const double sample : samples) {
    words.push_back(toAwgWord(sample));
  }
  return words;
}

std::vector<uint16_t> interleaveWaveforms(const std::vector<uint16_t>& first, const std::vector<uint16_t>& second) {
  if (first.size() != second.size()) {
    throwWithLocation(VXIOException("Can only interleave Waveforms of the same size."));
  }
  std::vector<uint16_t> words;
  words.reserve(2 * first.size());
  for (size_t k = 0; k < first.size(); ++k) {
    words.push_back(first[k]);
    words.push_back(second[k]);
  }
  return words;
}

std::vector<uint16_t> convertAwgWaveform(std::span<const double> i, std::span<const double> q,
                                         std::span<const uint32_t> triggerOutputs) {
  if (!q.empty() && q.size() != i.size()) {
    throwWithLocation(VXIOException("I and Q waveforms must have the same length."));
  }
  const bool withQ = !q.empty();
  const bool withMarker = !triggerOutputs.empty();
  const auto marker = static_cast<uint16_t>(markerWord(triggerOutputs));
  // One pass into the result, allocated once: the words of a sample follow each other.
  std::vector<uint16_t> words(i.size() * (1 + (withQ ? 1 : 0) + (withMarker ? 1 : 0)));
  uint16_t* word = words.data();
  for (size_t k = 0; k < i.size(); ++k) {
    *word++ = toAwgWord(i[k]);
    if (withQ) {
      *word++ = toAwgWord(q[k]);
    }
    if (withMarker) {
      *word++ = marker;
    }
  }
  return words;
}

}  // namespace oxmira::timelinelib
