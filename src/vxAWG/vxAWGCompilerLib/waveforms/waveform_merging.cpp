// Merging and growing named waveforms for the play built-ins, reversing frames and the linear transition of
// "join".

#include <algorithm>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace oxmira {
namespace merging_detail {

// Frame `frame` of `source` (zeros beyond its end) appended to `target`, channel by channel.
void appendFrame(Signal& target, const Signal& source, uint64_t frame) {
  // Samples are interleaved, so channel c of a frame sits at frame * channels + c: with 2
  // channels, frame 3 of channel 1 is sample 7. A source without channels appends nothing.
  const uint64_t channels = source.channels;
  for (uint64_t c = 0; c < channels; ++c) {
    const uint64_t at = frame * channels + c;
    // Both tests are needed: the first ends the source at its stated length, the second keeps the
    // read inside the samples it really holds.
    if (frame < source.length && at < source.samples.size()) {
      target.append(source.samples[at], at < source.markers.size() ? source.markers[at] : 0);
    } else {
      target.append(0.0, 0);
    }
  }
}

}  // namespace merging_detail

// Collects the waveforms and one marker mask per channel first, then checks the size, and only
// then builds samples. With a 1-channel waveform of 100 frames, a 2-channel one of 60 and a
// trailing 128, the result has 3 channels of 128 frames.
Signal WaveformGenerator::merge(const std::vector<Value>& arguments) {
  const std::string function = "interleave";
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 2, arguments.size()));
  }
  std::size_t waveCount = arguments.size();
  int32_t minimumLength = 0;
  if (arguments.back().type() == ValueType::Int) {
    // The trailing int is a length and no waveform, so two arguments would leave a single
    // waveform; the message then asks for 3.
    if (arguments.size() == 2) {
      throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 3, arguments.size()));
    }
    minimumLength = arguments.back().toInt();
    --waveCount;
  }
  std::vector<std::shared_ptr<WaveformFront>> waves;
  int32_t longest = 0;
  bool allPlaceholders = true;
  MarkerBitsPerChannel layout;
  for (std::size_t i = 0; i < waveCount; ++i) {
    const auto position = static_cast<int32_t>(i + 1);
    if (arguments[i].type() != ValueType::String) {
      throw WaveformGeneratorException(errMsg.format(ErrorMessageT(82), function));
    }
    auto waveform = readWave(arguments[i], std::to_string(position), position, function);
    const Signal& signal = waveform->signal;
    const auto length = static_cast<int32_t>(signal.length);
    if (signal.channels > 0 && length >= longest) longest = length;
    allPlaceholders = allPlaceholders && signal.deferredAllocation;
    // The layout grows by the masks of each waveform, so its size is the merged channel count used
    // below.
    layout.insert(layout.end(), signal.markerBits.begin(), signal.markerBits.end());
    waves.push_back(std::move(waveform));
  }
  // The longest length starts at 0, so a negative trailing int has no effect and the casts to
  // unsigned below are sound.
  const int32_t target = std::max(longest, minimumLength);
  if (layout.size() > UINT16_MAX) throw WaveformGeneratorException(errMsg[ErrorMessageT::unexpectedError]);
  const auto lengthPosition = static_cast<int32_t>(waveCount + 1);
  // Comes before the result is built. The position named is the one after the last waveform, even
  // when the call gave no length: two waveforms alone report "3 (length)".
  checkSize(static_cast<uint64_t>(target), layout.size(), std::to_string(lengthPosition) + " (length)",
            lengthPosition, function);
  if (std::any_of(waves.begin(), waves.end(), [&](const auto& waveform) {
        return static_cast<int32_t>(waveform->signal.length) < target;
      })) {
    warn(errMsg[ErrorMessageT(234)]);
  }
  if (layout.empty()) return Signal(SampleValues{}, 0);
  // One waveform with samples is enough to leave this path, so a mix with placeholders goes on to
  // the sample loop.
  if (allPlaceholders) return Signal(Signal::ReserveOnly{}, static_cast<uint64_t>(target), layout);
  for (const auto& waveform : waves) waveform->signal.checkAllocation();
  Signal merged(static_cast<uint64_t>(target), layout);
  for (uint64_t frame = 0; frame < static_cast<uint64_t>(target); ++frame) {
    sampleCancel_.at(frame);
    // The order of the arguments gives the channel order: a frame of a 1-channel a and a 2-channel
    // b is a, b0, b1.
    for (const auto& waveform : waves) merging_detail::appendFrame(merged, waveform->signal, frame);
  }
  return merged;
}

Signal WaveformGenerator::interleave(const std::vector<Value>& arguments) {
  Signal merged = merge(arguments);
  // merge returns no masks when no waveform has a channel; the single channel then gets mask 0.
  const uint8_t first = merged.markerBits.empty() ? 0 : merged.markerBits.front();
  // A placeholder keeps its reservation: every merged channel's frames become values of the one channel.
  merged.length = merged.deferredAllocation ? merged.length * merged.channels : merged.samples.size();
  // Must follow the length above, which for a placeholder multiplies by the old channel count: 3
  // channels of 128 frames become one channel of 384.
  merged.channels = 1;
  merged.markerBits = MarkerBitsPerChannel{first};
  return merged;
}

Signal WaveformGenerator::grow(const std::vector<Value>& arguments) {
  const std::string function = "grow";
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 2, arguments.size()));
  }
  if (arguments[0].type() != ValueType::String) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(80), function));
  }
  if (arguments[1].type() != ValueType::Int) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(81), function));
  }
  const auto waveform = readWave(arguments[0], "1", 1, function);
  const int32_t length = arguments[1].toInt();
  // Refused before the casts below, which would turn -1 into a huge unsigned length.
  if (length < 0) throw refusedArgument(errMsg.format(ErrorMessageT(94), "2 (length)", function), 2);
  Signal& source = waveform->signal;
  checkSize(static_cast<uint64_t>(length), source.channels, "2 (length)", 2, function);
  warn(errMsg[ErrorMessageT(234)]);
  if (source.channels == 0) return Signal(SampleValues{}, 0);
  // Growing or cutting a placeholder only changes the length it reserves; no samples are made.
  if (source.deferredAllocation)
    return Signal(Signal::ReserveOnly{}, static_cast<uint64_t>(length), source.markerBits);
  Signal grown(static_cast<uint64_t>(length), source.markerBits);
  for (uint64_t frame = 0; frame < static_cast<uint64_t>(length); ++frame) {
    sampleCancel_.at(frame);
    // From 3 frames, length 5 gives two zero frames at the end, and length 2 copies just the first
    // two.
    merging_detail::appendFrame(grown, source, frame);
  }
  return grown;
}

Signal WaveformGenerator::reverse(const Signal& signal) {
  if (signal.deferredAllocation) return signal;
  // At least 1, as the next line divides by it.
  const std::size_t channels = std::max<std::size_t>(signal.channels, 1);
  // Counts only whole frames that have both samples and markers, so the reads below stay in range:
  // 7 samples in 2 channels make 3 frames and the last sample is dropped.
  const std::size_t frames = std::min(signal.samples.size(), signal.markers.size()) / channels;
  SampleValues values;
  SampleMarkers markers;
  values.reserve(frames * channels);
  markers.reserve(frames * channels);
  // The test comes before the decrement, so the unsigned counter ends at frame 0 without wrapping,
  // and no frames means no pass. Two frames a0 b0 a1 b1 come out as a1 b1 a0 b0.
  for (std::size_t frame = frames; frame-- > 0;) {
    for (std::size_t c = 0; c < channels; ++c) {
      values.push_back(signal.samples[frame * channels + c]);
      markers.push_back(signal.markers[frame * channels + c]);
    }
  }
  return Signal(std::move(values), std::move(markers), signal.markerBits);
}

Signal WaveformGenerator::interpolateLinear(int32_t steps, const SampleValues& from, const SampleValues& to,
                                            const SampleMarkers& markerFrom, const SampleMarkers& markerTo) {
  // The shortest of the four inputs bounds the loop, so none is read past its end.
  const std::size_t channels = std::min({from.size(), to.size(), markerFrom.size(), markerTo.size()});
  Signal transition(static_cast<uint64_t>(std::max(steps, 0)), MarkerBitsPerChannel(markerFrom.size(), 0));
  for (int32_t step = 1; step <= steps; ++step) {
    for (std::size_t i = 0; i < channels; ++i) {
      // From 0 to 1 in 4 steps gives 0.25, 0.5, 0.75 and 1.0. The division is never by zero, since
      // the loop has no pass unless steps is positive.
      transition.append(from[i] + ((to[i] - from[i]) * step) / steps, markerFrom[i] | markerTo[i]);
    }
  }
  // Set from the samples really appended, with a guard against dividing by zero channels.
  transition.length = transition.channels == 0 ? 0 : transition.samples.size() / transition.channels;
  return transition;
}

}  // namespace oxmira
