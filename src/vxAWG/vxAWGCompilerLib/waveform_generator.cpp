/*
 * Turns a generator function's name and arguments into a waveform of the wave table, and gives
 * back the earlier waveform when the same call comes again. Control runs from eval to call, which
 * picks the generator by name; zeros goes through getOrCreateWaveform, the others through a key
 * made of the function and its arguments. Merging, interleaving and growing give a bare Signal
 * instead, built frame by frame, and leave storing it to the caller. Wave operands arrive as
 * names, so a waveform must be in the wave table before a call can use it. Bad arguments end in
 * exceptions, while warnings go to an optional callback.
 */
#include "vxAWG/vxAWGCompilerLib/waveform_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "vxAWG/vxAWGCompilerLib/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/eval_results.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace {

// A wave is passed as a string value holding its name in the wave table, the form in which eval
// hands out its own result.
bool isName(const Value& argument) {
  return argument.type() == ValueType::String;
}

}  // namespace

// The gate for call, which sends a name without a branch of its own to combine. A function added
// here therefore needs a branch there too, or it would be computed as a sum.
bool WaveformGenerator::functionExists(const std::string& function) const {
  return function == "zeros" || function == "add" || function == "multiply" || function == "rect" ||
         function == "scale";
}

// The name is read before the pointer is moved into the result; the other way round the pointer
// would already be empty.
std::shared_ptr<EvalResults> WaveformGenerator::eval(const std::string& function,
                                                     const std::vector<Value>& arguments) {
  auto results = std::make_shared<EvalResults>();
  std::shared_ptr<WaveformFront> waveform = call(function, arguments);
  results->setValue(eWAVE, eSUBNONE, Value(waveform->name));
  results->waveform = std::move(waveform);
  return results;
}

std::shared_ptr<WaveformFront> WaveformGenerator::call(const std::string& function,
                                                       const std::vector<Value>& arguments) {
  if (!functionExists(function) || !wavetable_) {
    throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(218), function), 0);
  }
  if (function == "zeros") {
    return getOrCreateWaveform(function, arguments, [this](const std::vector<Value>& values) { return zeros(values); });
  }
  // The key stands for the function together with its arguments, so only a call that agrees in
  // both finds the earlier waveform.
  const std::string key = generatorCallKey(function, arguments);
  std::shared_ptr<WaveformFront> waveform = wavetable_->findGenerated(key);
  if (waveform) {
    // A repeated call shares the waveform and only raises its usage count. The generator does not
    // run again, so a warning about limited samples comes just once, at the first call.
    ++waveform->usageCount;
  } else {
    if (function == "rect") {
      waveform = rect(function, arguments);
    } else if (function == "scale") {
      waveform = scale(function, arguments);
    } else {
      waveform = combine(function, arguments);
    }
    // Reached only when the generator did not throw, so a failed call leaves nothing under its key
    // and the next one tries afresh. The amplitude is limited before the waveform is remembered,
    // so later calls find the limited samples.
    waveform->generated = true;
    limitAmplitude(*waveform);
    waveform->genFunc = function;
    waveform->funArgs = arguments;
    wavetable_->rememberGenerated(key, waveform);
  }
  return waveform;
}

// Looks for a waveform with the same function and arguments first and runs the generator only if
// there is none. The generator supplies just the samples; the wave table makes the waveform and
// files it under its description.
std::shared_ptr<WaveformFront> WaveformGenerator::getOrCreateWaveform(const std::string& function,
                                                                      const std::vector<Value>& arguments,
                                                                      const Generate& generate) {
  if (!wavetable_) throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(218), function), 0);
  if (auto earlier = wavetable_->getWaveformByFunDescr(function, arguments)) {
    ++earlier->usageCount;
    return earlier;
  }
  return wavetable_->newWaveform(generate(arguments), function, arguments);
}

void WaveformGenerator::warn(const std::string& text) const {
  if (warningCallback_) warningCallback_(text);
}

// An int argument: a string is no number (message 85); beyond the int range, or no number at all (NaN),
// it is out of range (message 96).
int32_t WaveformGenerator::readInt(const Value& argument, const std::string& description, std::size_t index,
                                   const std::string& function) const {
  if (argument.type() == ValueType::String) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(85), description, function));
  }
  if (argument.type() == ValueType::Double) {
    const double number = argument.toDouble();
    // NaN compares false with both bounds, so it needs a test of its own or it would reach toInt.
    if (std::isnan(number) || number >= 4294967296.0) {
      throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(96), description, function, "positive"), index);
    }
    if (number <= -2147483649.0) {
      throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(96), description, function, "negative"), index);
    }
  }
  return argument.toInt();
}

// "zeros": n samples 0.0 on one channel. A negative length is refused like the other generators' (94);
// one beyond what a waveform may hold is refused before any memory is taken.
Signal WaveformGenerator::zeros(const std::vector<Value>& arguments) {
  const std::string function = "zeros";
  if (arguments.size() != 1) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, 1, arguments.size()));
  }
  const int32_t length = readInt(arguments[0], "1 (length)", 0, function);
  if (length < 0) throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(94), "1 (length)", function), 0);
  // The cast to unsigned relies on the test for negative lengths above: -1 would turn into a huge
  // number and be reported as too large.
  if (static_cast<uint64_t>(length) > kMaxGeneratedSamples) {
    throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(96), "1 (length)", function, "positive"), 0);
  }
  Signal signal;
  signal.channels = 1;
  signal.length = static_cast<uint64_t>(length);
  signal.samples.assign(signal.length, 0.0);
  signal.markers.assign(signal.length, 0);
  return signal;
}

// Loads the waveform but does not call checkAllocation, unlike operand. merge still has to see
// which waves are mere placeholders, so that it can leave its own result unallocated.
std::shared_ptr<WaveformFront> WaveformGenerator::mergeOperand(const std::string& function, const Value& argument,
                                                               std::size_t index) const {
  if (!isName(argument)) throw WaveformGeneratorException(errMsg.format(ErrorMessageT(82), function));
  std::shared_ptr<WaveformFront> waveform = wavetable_ ? wavetable_->getWaveformByName(argument.toString()) : nullptr;
  if (!waveform) {
    throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(90), function, argument.toString()), index);
  }
  wavetable_->loadWaveform(waveform);
  return waveform;
}

namespace {

// Frames of `length` samples on `channels` channels, refused before any memory is taken when they
// exceed what a waveform may hold.
void checkGeneratedSize(uint64_t length, uint64_t channels, const std::string& function, std::size_t index) {
  // Divides the limit instead of multiplying length by channels, as the product could overflow and
  // slip under it. With two channels, a length passes up to half of kMaxGeneratedSamples. Zero
  // channels need no samples and must not reach the division.
  if (channels != 0 && length > kMaxGeneratedSamples / channels) {
    throw WaveformGeneratorValueException(
        errMsg.format(ErrorMessageT(96), std::to_string(index + 1) + " (length)", function, "positive"), index);
  }
}

// Frame `frame` of `source` appended to `target`, or zeros beyond the source's end.
void appendFrame(Signal& target, Signal& source, uint64_t frame) {
  // Samples lie frame after frame with the channels side by side, so channel 1 of frame 3 in a
  // two-channel source is at 3 * 2 + 1 = 7. Each call adds exactly one entry per channel to both
  // samples and markers, which keeps the two in step even where the source has fewer markers than
  // samples.
  const uint64_t channels = source.channels;
  if (frame < source.length) {
    source.checkAllocation();
    for (uint64_t c = 0; c < channels; ++c) {
      const uint64_t at = frame * channels + c;
      target.samples.push_back(at < source.samples.size() ? source.samples[at] : 0.0);
      target.markers.push_back(at < source.markers.size() ? source.markers[at] : 0);
    }
  } else {
    target.samples.insert(target.samples.end(), channels, 0.0);
    target.markers.insert(target.markers.end(), channels, 0);
  }
}

}  // namespace

// Puts the waves side by side as channels of one signal: two waves of one channel and 3 samples
// give 3 frames of 2 channels, in the order a0 b0 a1 b1 a2 b2. An int as the last argument is a
// minimum length; shorter waves are filled up with zeros, with a warning.
Signal WaveformGenerator::merge(const std::vector<Value>& arguments) {
  const std::string function = "interleave";
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 2, arguments.size()));
  }
  std::size_t waveCount = arguments.size();
  int64_t minimumLength = 0;
  if (arguments.back().type() == ValueType::Int) {
    // The length does not count as a wave, so one wave and a length are still too few: two waves
    // and a length make three arguments.
    if (arguments.size() == 2) {
      throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 3, arguments.size()));
    }
    minimumLength = arguments.back().toInt();
    --waveCount;
  }
  std::vector<std::shared_ptr<WaveformFront>> waves;
  int64_t longest = 0;
  uint64_t channels = 0;
  bool allPlaceholders = true;
  for (std::size_t i = 0; i < waveCount; ++i) {
    auto waveform = mergeOperand(function, arguments[i], i);
    const Signal& signal = waveform->signal;
    if (signal.channels > 0 && static_cast<int64_t>(signal.length) >= longest) {
      longest = static_cast<int64_t>(signal.length);
    }
    // One wave with real samples is enough to make this false, and then the whole result is
    // written out.
    allPlaceholders = allPlaceholders && signal.deferredAllocation;
    channels += signal.channels;
    waves.push_back(std::move(waveform));
  }
  // The length argument can only lengthen the result: waves of 5 and 8 frames with a minimum of 6
  // still give 8, and a negative minimum has no effect.
  const int64_t target = std::max(longest, minimumLength);
  // The sum is kept in 64 bits and tested before it is narrowed to the signal's 16-bit channel
  // count, where it would wrap round.
  if (channels > UINT16_MAX) {
    throw WaveformGeneratorException(errMsg[ErrorMessageT::unexpectedError]);
  }
  checkGeneratedSize(static_cast<uint64_t>(target), channels, function, waveCount);
  bool padded = false;
  for (const auto& waveform : waves) padded = padded || static_cast<int64_t>(waveform->signal.length) < target;
  if (padded) warn(errMsg[ErrorMessageT(234)]);

  Signal merged;
  merged.channels = static_cast<uint16_t>(channels);
  merged.length = static_cast<uint64_t>(target);
  // The result of nothing but placeholders is a placeholder too: it has its length and channels
  // but takes no memory for samples. The checks and the warning above apply to it all the same.
  if (allPlaceholders) {
    merged.deferredAllocation = true;
    return merged;
  }
  merged.samples.reserve(merged.length * channels);
  merged.markers.reserve(merged.length * channels);
  for (uint64_t frame = 0; frame < merged.length; ++frame) {
    for (const auto& waveform : waves) appendFrame(merged, waveform->signal, frame);
  }
  return merged;
}

// merge has already laid the samples in the right order, so only the description changes: 3 frames
// of 2 channels become 6 frames of one. The length must be multiplied first, while the channel
// count is still the old one. A placeholder works the same way, as no sample is touched.
Signal WaveformGenerator::interleave(const std::vector<Value>& arguments) {
  Signal merged = merge(arguments);
  merged.length *= merged.channels;
  merged.channels = 1;
  return merged;
}

// Copies the wave frame by frame up to the given length and fills the rest with zeros; 5 frames
// grown to 8 end in 3 frames of zeros. The source stays as it is.
Signal WaveformGenerator::grow(const std::vector<Value>& arguments) {
  const std::string function = "grow";
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 2, arguments.size()));
  }
  if (!isName(arguments[0])) throw WaveformGeneratorException(errMsg.format(ErrorMessageT(80), function));
  // Only an int value is taken as the length; a double is refused even when it is a whole number.
  if (arguments[1].type() != ValueType::Int) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(81), function));
  }
  std::shared_ptr<WaveformFront> waveform = wavetable_ ? wavetable_->getWaveformByName(arguments[0].toString()) : nullptr;
  if (!waveform) {
    throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(90), function, arguments[0].toString()), 0);
  }
  wavetable_->loadWaveform(waveform);
  const int32_t length = arguments[1].toInt();
  if (length < 0) throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(94), "2 (length)", function), 1);
  Signal& source = waveform->signal;
  checkGeneratedSize(static_cast<uint64_t>(length), source.channels, function, 1);
  warn(errMsg[ErrorMessageT(234)]);
  Signal grown;
  grown.channels = source.channels;
  grown.length = static_cast<uint64_t>(length);
  // A placeholder stays one, with the new length and without samples.
  if (source.deferredAllocation) {
    grown.deferredAllocation = true;
    return grown;
  }
  grown.samples.reserve(grown.length * grown.channels);
  grown.markers.reserve(grown.length * grown.channels);
  for (uint64_t frame = 0; frame < grown.length; ++frame) appendFrame(grown, source, frame);
  return grown;
}

// Looks up a wave for combine and scale and has its samples ready for reading. The wave table is
// not tested here, because call has already refused to go on without one.
std::shared_ptr<WaveformFront> WaveformGenerator::operand(const std::string& function, const Value& argument,
                                                          std::size_t index) const {
  if (!isName(argument)) {
    throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(82), function), index);
  }
  std::shared_ptr<WaveformFront> waveform = wavetable_->getWaveformByName(argument.toString());
  if (!waveform) {
    throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(90), function, argument.toString()),
                                          index);
  }
  waveform->signal.checkAllocation();
  return waveform;
}

// add and multiply: sample by sample over the longest operand; beyond its end a shorter operand adds
// nothing (add) or leaves the product as it is (multiply). Marker bits are combined by OR.
std::shared_ptr<WaveformFront> WaveformGenerator::combine(const std::string& function,
                                                          const std::vector<Value>& arguments) {
  if (arguments.size() < 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(61), function, 2, arguments.size()));
  }
  std::vector<std::shared_ptr<WaveformFront>> operands;
  for (std::size_t i = 0; i < arguments.size(); ++i) operands.push_back(operand(function, arguments[i], i));
  // The first operand sets the channel count and the others must match it. The samples are
  // combined by plain index, so with different counts a sample would meet one of another channel.
  const uint16_t channels = operands.front()->signal.channels;
  std::size_t longest = 0;
  for (const auto& waveform : operands) {
    if (waveform->signal.channels != channels) {
      throw WaveformGeneratorException(errMsg.format(ErrorMessageT(231), function, waveform->name,
                                                     waveform->signal.channels, channels));
    }
    longest = std::max(longest, waveform->signal.samples.size());
  }
  const bool product = function == "multiply";
  // Starts from the value that changes nothing, 1.0 for a product and 0.0 for a sum, so the first
  // operand needs no special case. With 0.5 0.5 and 0.2, multiply gives 0.1 0.5 and add gives 0.7
  // 0.5.
  std::vector<double> samples(longest, product ? 1.0 : 0.0);
  std::vector<uint8_t> markers(longest, 0);
  for (const auto& waveform : operands) {
    const Signal& signal = waveform->signal;
    for (std::size_t i = 0; i < signal.samples.size(); ++i) {
      samples[i] = product ? samples[i] * signal.samples[i] : samples[i] + signal.samples[i];
      if (i < signal.markers.size()) markers[i] |= signal.markers[i];
    }
  }
  auto result = wavetable_->newEmptyWaveform(function);
  result->signal.channels = channels;
  // The buffer counts samples of all channels, the length counts frames: 12 samples on 2 channels
  // make a length of 6. Operands without channels give length 0 instead of a division by zero.
  result->signal.length = channels == 0 ? 0 : longest / channels;
  result->signal.samples = std::move(samples);
  result->signal.markers = std::move(markers);
  return result;
}

// A constant level: the first argument is the number of samples, the second their value. A level
// such as 1.5 is accepted here and brought down to 1.0 by limitAmplitude afterwards.
std::shared_ptr<WaveformFront> WaveformGenerator::rect(const std::string& function,
                                                       const std::vector<Value>& arguments) {
  if (arguments.size() != 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, 2, arguments.size()));
  }
  const double count = arguments[0].toDouble();
  // Written as a negated comparison so that NaN is refused too. The range is tested on the double,
  // before the cast, which is undefined for values that do not fit.
  if (!(count >= 0.0) || count > static_cast<double>(kMaxGeneratedSamples)) {
    throw WaveformGeneratorValueException(
        errMsg.format(ErrorMessageT(96), 1, function, count < 0.0 ? "negative" : "positive"), 0);
  }
  // The cast drops the fraction, so a count of 3.7 gives 3 samples.
  const auto length = static_cast<std::size_t>(count);
  auto result = wavetable_->newEmptyWaveform(function);
  result->signal.length = length;
  result->signal.samples.assign(length, arguments[1].toDouble());
  result->signal.markers.assign(length, 0);
  return result;
}

std::shared_ptr<WaveformFront> WaveformGenerator::scale(const std::string& function,
                                                        const std::vector<Value>& arguments) {
  if (arguments.size() != 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, 2, arguments.size()));
  }
  const std::shared_ptr<WaveformFront> source = operand(function, arguments[0], 0);
  const double factor = arguments[1].toDouble();
  auto result = wavetable_->newEmptyWaveform(function);
  // Works on a copy of the whole signal, markers and channels included, because the source stays
  // in the wave table for others to use. Only the samples are multiplied, not the markers.
  result->signal = source->signal;
  result->signal.deferredAllocation = false;
  for (double& sample : result->signal.samples) sample *= factor;
  return result;
}

// Samples beyond the amplitude 1.0 are limited to it, with a warning.
void WaveformGenerator::limitAmplitude(WaveformFront& waveform) const {
  bool limited = false;
  for (double& sample : waveform.signal.samples) {
    if (std::abs(sample) > 1.0) {
      sample = std::clamp(sample, -1.0, 1.0);
      limited = true;
    }
  }
  if (limited && warningCallback_) warningCallback_(errMsg.format(ErrorMessageT(84), waveform.name));
}

}  // namespace oxmira
