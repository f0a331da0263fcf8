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

// Converts samples into words: a sample of magnitude above 1 (or no number) is written as 0 and marks the
// conversion as refused, so that the loop takes no branch and keeps a plain loop's pace.
class AwgWords {
 public:
  uint16_t operator()(double value) {
    const bool inRange = std::fabs(value) <= 1.0;
    outside_ |= !inRange;
    const double kept = inRange ? value : 0.0;
    // A negative sample of magnitude below 1e-6 counts as 0: it takes no offset, and its scaled value truncates
    // to 0. The word lies in [0, 65536): the signed conversion is exact.
    const double word = kMaxPositiveAWGUint16 * kept + (kept <= -1e-6 ? kOffsetNegativeValues : 0.0);
    return static_cast<uint16_t>(static_cast<int32_t>(word));
  }
  // VXIOException when a sample was out of range.
  void check() const {
    if (outside_) {
      throwWithLocation(VXIOException("Waveform values must be in the range [-1, 1]."));
    }
  }

 private:
  bool outside_ = false;
};

}  // namespace

std::vector<uint16_t> convertToAWGFormat(std::span<const double> samples) {
  AwgWords toWord;
  std::vector<uint16_t> words(samples.size());
  for (size_t k = 0; k < samples.size(); ++k) {
    words[k] = toWord(samples[k]);
  }
  toWord.check();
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
  const auto marker = static_cast<uint16_t>(markerWord(triggerOutputs));
  // One pass into the result, allocated once: the words of a sample follow each other.
  const size_t stride = 1 + (q.empty() ? 0 : 1) + (triggerOutputs.empty() ? 0 : 1);
  std::vector<uint16_t> words(i.size() * stride);
  AwgWords toWord;
  switch (stride) {
    case 1:
      for (size_t k = 0; k < i.size(); ++k) words[k] = toWord(i[k]);
      break;
    case 2:
      for (size_t k = 0; k < i.size(); ++k) {
        words[2 * k] = toWord(i[k]);
        words[2 * k + 1] = q.empty() ? marker : toWord(q[k]);
      }
      break;
    default:
      for (size_t k = 0; k < i.size(); ++k) {
        words[3 * k] = toWord(i[k]);
        words[3 * k + 1] = toWord(q[k]);
        words[3 * k + 2] = marker;
      }
      break;
  }
  toWord.check();
  return words;
}

}  // namespace oxmira::timelinelib
