// The generators that build a waveform from literal values or from other waveforms: "vect", "placeholder",
// "join", "add", "multiply", "interleave" (waveform_merging.cpp), "scale", "cut", "flip", "filter" and
// "circshift".
//
// Waveform operands are named by string values and read from their files when needed. When every operand is a
// placeholder the result is a placeholder of the resulting shape (except for "filter"); otherwise placeholder
// operands count as zeros. A result's marker bits are the per-channel OR of its operands'.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/waveform_generator.h"

namespace oxmira {
namespace composing_detail {

// Most multiply-adds one "filter" call may take (its work grows with the input times the coefficients).
constexpr uint64_t kMaxFilterOperations = uint64_t{1} << 28;

// Raises message 91 for a wrong number of arguments. A "scale" called with three, for instance,
// reports the function, the expected "2" and the given 3.
[[noreturn]] void refuseCount(const std::string& function, const std::string& expected, std::size_t given) {
  throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, expected, given));
}

// A signal of no channels and no values.
Signal noChannels() {
  return Signal(SampleValues{}, 0);
}

// The layout grown to `channels` entries, new entries repeating the last one (0 when there is none).
void resizeLayout(MarkerBitsPerChannel& layout, std::size_t channels) {
  layout.resize(channels, layout.empty() ? uint8_t{0} : layout.back());
}

// ORs channel by channel over the channels both layouts have and leaves the rest as they are: {1,
// 0} with {2, 2} becomes {3, 2}. The target must have its full size beforehand, since it is not
// grown here.
void orInto(MarkerBitsPerChannel& layout, const MarkerBitsPerChannel& bits) {
  for (std::size_t c = 0; c < std::min(layout.size(), bits.size()); ++c) layout[c] |= bits[c];
}

// The values and marker bytes of frames first to last (inclusive).
Signal frames(const Signal& source, uint64_t first, uint64_t last) {
  // Samples lie frame by frame, so a frame number times the channel count is an index into them.
  // With 2 channels, frames 1 to 2 are the values from index 2 up to, but not including, 6. Both
  // bounds are cut to the number of values present. First must not be greater than last, and the
  // marker bytes are read over the same range as the values.
  const uint64_t channels = source.channels;
  const uint64_t begin = std::min<uint64_t>(first * channels, source.samples.size());
  const uint64_t end = std::min<uint64_t>((last + 1) * channels, source.samples.size());
  SampleValues values;
  SampleMarkers markers;
  values.append(source.samples.data() + begin, end - begin);
  markers.append(source.markers.data() + begin, end - begin);
  return Signal(std::move(values), std::move(markers), source.markerBits);
}

}  // namespace composing_detail

// Turns each argument into one sample with marker 0. More than 100 values bring a warning but are
// still built: 100 pass silently, 101 do not.
Signal WaveformGenerator::vect(const std::vector<Value>& arguments) {
  if (arguments.size() > 100) warn(errMsg.format(ErrorMessageT(227), 100));
  checkSize(arguments.size(), 1, "1 (amplitude)", 1, "vect");
  Signal signal(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    // The position in the message counts from 1, so the first value is reported as "1
    // (amplitude)".
    signal.append(readDouble(arguments[i], std::to_string(i + 1) + " (amplitude)", "vect"), 0);
  }
  return signal;
}

// Makes a signal that has a length and marker bits but no samples yet. The one-entry layout gives
// it a single channel.
Signal WaveformGenerator::placeholder(const std::vector<Value>& arguments) {
  const std::string function = "placeholder";
  if (arguments.empty() || arguments.size() > 3)
    composing_detail::refuseCount(function, "1 to 3", arguments.size());
  const int32_t length = readLength(arguments[0], "1 (samples)", 1, function, true);
  // Left-out markers count as 0, so a length alone is enough.
  const int32_t marker0 = arguments.size() > 1 ? readInt(arguments[1], "2 (marker0)", 2, function) : 0;
  const int32_t marker1 = arguments.size() > 2 ? readInt(arguments[2], "3 (marker1)", 3, function) : 0;
  // Any nonzero value sets its bit: markers 0 and 5 give 2, markers 1 and 1 give 3.
  const auto bits = static_cast<uint8_t>((marker0 != 0 ? 1 : 0) | (marker1 != 0 ? 2 : 0));
  return Signal(Signal::ReserveOnly{}, static_cast<uint64_t>(length), MarkerBitsPerChannel{bits});
}

// Works in two passes. The first reads and checks every operand and adds up lengths and marker
// bits; the second copies samples. Nothing is allocated for the result until the channel counts
// agree and the size has been accepted.
Signal WaveformGenerator::join(const std::vector<Value>& arguments) {
  const std::string function = "join";
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 2, arguments.size()));
  }
  std::size_t channels = 0;
  MarkerBitsPerChannel layout;
  uint64_t total = 0;
  int32_t interpolation = 0;
  bool allPlaceholders = true;
  std::vector<std::shared_ptr<WaveformFront>> waves;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto position = static_cast<int32_t>(i + 1);
    if (arguments[i].type() != ValueType::String) {
      // The first two arguments must be waveform names; from the third on, a value that is not a
      // string is taken as the interpolation length and ends the list.
      if (position <= 2) throw WaveformGeneratorException(errMsg[ErrorMessageT(89)]);
      interpolation = readPositiveInt(arguments[i], fmt::format("{} (interpolation length)", position),
                                      position, function);
      total += static_cast<uint64_t>(interpolation);
      break;
    }
    auto waveform = readWave(arguments[i], std::to_string(position), position, function);
    const Signal& signal = waveform->signal;
    total += signal.length;
    // A first waveform without channels, such as "cut" returns for equal positions, does not fix
    // the channel count; the second one does then. The layout starts as zeros and is filled by the
    // OR below.
    if (position == 1 || (position == 2 && channels == 0)) {
      channels = signal.channels;
      composing_detail::resizeLayout(layout, channels);
    } else if (channels != 0 && signal.channels != channels) {
      throw refusedArgument(
          errMsg.format(ErrorMessageT(231), function, waveform->shownName(), signal.channels, channels),
          static_cast<std::size_t>(position));
    }
    composing_detail::orInto(layout, signal.markerBits);
    // One operand with real samples is enough to make the result real.
    allPlaceholders = allPlaceholders && signal.deferredAllocation;
    waves.push_back(std::move(waveform));
  }
  // A transition between each two waveforms makes the real result longer than the reserved total.
  const uint64_t transitions = waves.empty() ? 0 : static_cast<uint64_t>(interpolation) * (waves.size() - 1);
  // Three waveforms of 100 samples with an interpolation of 10 give a total of 310 and 20 for
  // transitions, so 330 is what gets checked, times the channels.
  checkSize(total + transitions, channels, "1", 1, function);
  if (channels == 0) return composing_detail::noChannels();
  if (allPlaceholders) return Signal(Signal::ReserveOnly{}, total, layout);
  Signal joined(total, layout);
  for (const auto& waveform : waves) {
    Signal& next = waveform->signal;
    // Acts on the waveform's own signal through the reference, not on a copy, and has to come
    // before its samples are looked at.
    next.checkAllocation();
    // The transition runs from the last frame so far to the next waveform's first; it needs both.
    if (interpolation > 0 && !joined.samples.empty() && next.samples.size() >= channels) {
      // With 2 channels and 8 values so far, the last frame starts at index 6. The frames are
      // copied out before the append, which may move the storage they come from.
      const auto lastFrame = static_cast<std::ptrdiff_t>(joined.samples.size() - channels);
      const auto width = static_cast<std::ptrdiff_t>(channels);
      Signal transition = interpolateLinear(
          interpolation, SampleValues(joined.samples.begin() + lastFrame, joined.samples.end()),
          SampleValues(next.samples.begin(), next.samples.begin() + width),
          SampleMarkers(joined.markers.begin() + lastFrame, joined.markers.end()),
          SampleMarkers(next.markers.begin(), next.markers.begin() + width));
      joined.append(transition);
    }
    joined.append(next);
  }
  return joined;
}

Signal WaveformGenerator::add(const std::vector<Value>& arguments) {
  return combine(arguments, "add", false);
}

Signal WaveformGenerator::multiply(const std::vector<Value>& arguments) {
  return combine(arguments, "multiply", true);
}

// Shared by "add" and "multiply", which differ in the starting value and in how an operand that
// has ended counts. Operands must agree in channels, while their lengths may differ and the
// longest sets the result's. Adding {0.5, 0.5} and {0.25} gives {0.75, 0.5}; multiplying them
// gives {0.125, 0}.
Signal WaveformGenerator::combine(const std::vector<Value>& arguments, const std::string& function,
                                  bool product) {
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 2, arguments.size()));
  }
  std::size_t channels = 0;
  MarkerBitsPerChannel layout;
  uint64_t length = 0;
  bool allPlaceholders = true;
  std::vector<std::shared_ptr<WaveformFront>> waves;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const auto position = static_cast<int32_t>(i + 1);
    // A value that is no waveform refuses the call (as "interleave" does); an unknown name is the argument's.
    if (arguments[i].type() != ValueType::String) {
      throw WaveformGeneratorException(errMsg.format(ErrorMessageT(82), function));
    }
    auto waveform = readWave(arguments[i], std::to_string(position), position, function);
    const Signal& signal = waveform->signal;
    // The first operand fixes the channel count that the later ones are compared with.
    if (waves.empty()) {
      channels = signal.channels;
      composing_detail::resizeLayout(layout, channels);
    } else if (signal.channels != channels) {
      throw refusedArgument(
          errMsg.format(ErrorMessageT(231), function, waveform->shownName(), signal.channels, channels),
          static_cast<std::size_t>(position));
    }
    composing_detail::orInto(layout, signal.markerBits);
    length = std::max(length, signal.length);
    allPlaceholders = allPlaceholders && signal.deferredAllocation;
    waves.push_back(std::move(waveform));
  }
  checkSize(length, channels, "1", 1, function);
  if (channels == 0) return composing_detail::noChannels();
  if (allPlaceholders) return Signal(Signal::ReserveOnly{}, length, layout);
  // Done for all operands before the loop, because the loop reads their samples directly and would
  // take a placeholder for a waveform that has already ended.
  for (const auto& waveform : waves) waveform->signal.checkAllocation();
  bool exceeded = false;
  Signal combined(length, layout);
  // Runs over single values, not frames. As the channel counts are equal, index k means the same
  // frame and channel in every operand.
  for (std::size_t k = 0; k < length * channels; ++k) {
    sampleCancel_.at(k);
    // 1 and 0 are the neutral starting values, so the first operand goes in unchanged.
    double value = product ? 1.0 : 0.0;
    uint8_t marker = product ? 1 : 0;
    for (const auto& waveform : waves) {
      const Signal& signal = waveform->signal;
      const bool has = signal.samples.size() > k;
      const uint8_t byte = has && k < signal.markers.size() ? signal.markers[k] : 0;
      if (!product) {
        if (has) value += signal.samples[k];
        marker |= byte;
      } else if (has) {
        value *= signal.samples[k];
        marker = static_cast<uint8_t>(marker * byte);
      } else {
        // A shorter operand counts as zero past its end, and later factors leave the product at
        // zero.
        value = 0.0;
        marker = 0;
      }
      exceeded = exceeded || std::abs(value) > 1.0;
    }
    combined.append(value, marker);
  }
  // Warned once per call, however many values went beyond 1; the values themselves are stored as
  // computed.
  if (exceeded) warn(errMsg.format(ErrorMessageT(84), function));
  return combined;
}

// Multiplies every value by the factor and copies the markers unchanged. The factor is read before
// the placeholder test, so an unsuitable one is refused for placeholders too.
Signal WaveformGenerator::scale(const std::vector<Value>& arguments) {
  const std::string function = "scale";
  if (arguments.size() != 2) composing_detail::refuseCount(function, "2", arguments.size());
  const auto waveform = readWave(arguments[0], "1 (wave)", 1, function);
  const double factor = readDouble(arguments[1], "2 (factor)", function);
  const Signal& source = waveform->signal;
  // A placeholder has no values to scale, so the result is another one of the same length and
  // marker bits.
  if (source.deferredAllocation) return Signal(Signal::ReserveOnly{}, source.length, source.markerBits);
  bool exceeded = false;
  Signal scaled(source.length, source.markerBits);
  for (std::size_t k = 0; k < source.samples.size(); ++k) {
    sampleCancel_.at(k);
    const double value = source.samples[k] * factor;
    exceeded = exceeded || std::abs(value) > 1.0;
    // A missing marker byte counts as 0, which keeps one marker for each value in the result.
    scaled.append(value, k < source.markers.size() ? source.markers[k] : 0);
  }
  if (exceeded) warn(errMsg.format(ErrorMessageT(84), function));
  return scaled;
}

// Takes the frames from one position to another, both counted from 0 and both included. For a
// longer waveform, 2 and 4 give three frames, and 4 and 2 give the same three in reverse order.
Signal WaveformGenerator::cut(const std::vector<Value>& arguments) {
  const std::string function = "cut";
  if (arguments.size() != 3) composing_detail::refuseCount(function, "3", arguments.size());
  const auto waveform = readWave(arguments[0], "1 (wave)", 1, function);
  const auto from = static_cast<uint64_t>(readPositiveInt(arguments[1], "2 (from)", 2, function));
  const auto to = static_cast<uint64_t>(readPositiveInt(arguments[2], "3 (to)", 3, function));
  const Signal& source = waveform->signal;
  // With a length of 10 the last accepted position is 9. A waveform of length 0 has no valid
  // position, so each call on it is refused here.
  if (from >= source.length) {
    throw refusedArgument(errMsg.format(ErrorMessageT(88), "2 (from)", function), 2);
  }
  if (to >= source.length) throw refusedArgument(errMsg.format(ErrorMessageT(88), "3 (to)", function), 3);
  if (from == to) {
    Signal empty = composing_detail::noChannels();
    // Carried over so that a piece of a placeholder is still counted as one when "join", "add" or
    // "multiply" asks whether all operands are.
    empty.deferredAllocation = source.deferredAllocation;
    return empty;
  }
  if (source.deferredAllocation) {
    // Subtracts the smaller from the larger because the positions are unsigned and the other way
    // round would wrap. The added 1 accounts for both ends being included.
    return Signal(Signal::ReserveOnly{}, (from < to ? to - from : from - to) + 1, source.markerBits);
  }
  if (from < to) return composing_detail::frames(source, from, to);
  // frames needs its bounds in rising order, so they are swapped here and the result is turned
  // round afterwards.
  return reverse(composing_detail::frames(source, to, from));
}

Signal WaveformGenerator::flip(const std::vector<Value>& arguments) {
  if (arguments.size() != 1) composing_detail::refuseCount("flip", "1", arguments.size());
  // The pointer readWave returns lives until the end of this statement, so the signal stays valid
  // while it is being reversed.
  return reverse(readWave(arguments[0], "1 (waveform)", 1, "flip")->signal);
}

// Computes the linear difference equation with feed-forward coefficients b and feedback
// coefficients a, scaled by the first a. Samples before the start count as zero. With b = {1}, a =
// {1, -0.5} and x = {1, 0, 0} the result is {1, 0.5, 0.25}.
Signal WaveformGenerator::filter(const std::vector<Value>& arguments) {
  const std::string function = "filter";
  if (arguments.size() != 3) composing_detail::refuseCount(function, "3", arguments.size());
  const auto bWave = readWave(arguments[0], "1 (b)", 1, function);
  const auto aWave = readWave(arguments[1], "2 (a)", 2, function);
  const auto xWave = readWave(arguments[2], "3 (x)", 3, function);
  // Placeholders get their values here, since the coefficients and the input are read as numbers
  // below.
  for (const auto& waveform : {bWave, aWave, xWave}) waveform->signal.checkAllocation();
  const SampleValues& b = bWave->signal.samples;
  const SampleValues& a = aWave->signal.samples;
  const Signal& x = xWave->signal;
  if (a.empty()) throw refusedArgument("wave a needs at least one sample", 0);
  // Every output sample is divided by this element.
  if (a.front() == 0.0) throw refusedArgument("first element of wave a can't be zero", 0);
  if (b.empty()) throw refusedArgument("wave b needs at least one sample", 0);
  if (x.channels != 1) throw refusedArgument("the filter function just supports one channel waveforms", 0);
  // Comes after the checks on a and b, so wrong coefficients are reported even for an empty input.
  if (x.length == 0) return x;
  const SampleValues& input = x.samples;
  // An upper bound on the work, tested before the output is allocated. The limit is 268435456:
  // 800000 samples with 300 coefficients make 240 million and pass, a million samples with as many
  // make 300 million and are refused.
  if (input.size() * (a.size() + b.size()) > composing_detail::kMaxFilterOperations) {
    throw refusedArgument(errMsg.format(ErrorMessageT(96), "3 (x)", function, "positive"), 3);
  }
  SampleValues y(input.size(), 0.0);
  // A sample costs as many steps as there are coefficients: asked by that work, not by the index.
  const std::size_t coefficients = a.size() + b.size();
  // Has to go from the first sample up, because each output value uses the outputs before it.
  for (std::size_t i = 0; i < input.size(); ++i) {
    sampleCancel_.done(coefficients);
    double value = 0.0;
    // Starts at 1, as element 0 is the divisor below. The test against i keeps the index from
    // going below the first sample; the next loop needs it for the same reason.
    for (std::size_t j = 1; j < a.size() && j <= i; ++j) value = value - a[j] * y[i - j];
    for (std::size_t j = 0; j < b.size() && j <= i; ++j) value = b[j] * input[i - j] + value;
    y[i] = value / a.front();
  }
  return Signal(std::move(y), 1);
}

// Rotates to the left by whole frames: {1, 2, 3, 4} shifted by 1 becomes {2, 3, 4, 1}. The first n
// frames move to the end and no value is lost.
Signal WaveformGenerator::circshift(const std::vector<Value>& arguments) {
  const std::string function = "circshift";
  if (arguments.size() != 2) composing_detail::refuseCount(function, "2", arguments.size());
  const auto waveform = readWave(arguments[0], "1 (wave)", 1, function);
  const auto shift = static_cast<uint64_t>(readPositiveInt(arguments[1], "2 (n)", 2, function));
  const Signal& source = waveform->signal;
  // Values and markers are rotated over the length they have in common, so that each marker stays
  // with its value.
  const std::size_t count = std::min(source.samples.size(), source.markers.size());
  // A placeholder, or a waveform without values, has nothing to rotate.
  if (source.deferredAllocation || count == 0) return source;
  // The shift is turned into values and wrapped: with 4 frames of 2 channels, a shift of 5 is 10
  // values, and 10 modulo 8 leaves 2, one frame. The early return above also keeps the divisor
  // from being zero.
  const std::size_t start = static_cast<std::size_t>((shift * source.channels) % count);
  SampleValues values;
  SampleMarkers markers;
  // Works on copies, because the source belongs to the named waveform and other calls may still
  // read it.
  values.append(source.samples.data(), count);
  markers.append(source.markers.data(), count);
  std::rotate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(start), values.end());
  std::rotate(markers.begin(), markers.begin() + static_cast<std::ptrdiff_t>(start), markers.end());
  return Signal(std::move(values), std::move(markers), source.markerBits);
}

}  // namespace oxmira
