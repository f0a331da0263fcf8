#include "vxAWG/vxAWGCompilerLib/waveform_generator.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vxAWG/vxAWGCompilerLib/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/eval_results.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira {
namespace {

// The identity of a call: its function and each argument with its kind.
std::string callKey(const std::string& function, const std::vector<Value>& arguments) {
  std::string key = function;
  for (const Value& argument : arguments) {
    key += fmt::format("\x1f{}:", static_cast<int>(argument.type()));
    key += argument.type() == ValueType::Double ? fmt::format("{}", argument.toDouble()) : argument.toString();
  }
  return key;
}

bool isName(const Value& argument) {
  return argument.type() == ValueType::String;
}

}  // namespace

bool WaveformGenerator::functionExists(const std::string& function) const {
  return function == "add" || function == "multiply" || function == "rect" || function == "scale";
}

std::shared_ptr<EvalResults> WaveformGenerator::eval(const std::string& function,
                                                     const std::vector<Value>& arguments) {
  if (!functionExists(function) || !wavetable_) {
    throw WaveformGeneratorValueException(errMsg.format(ErrorMessageT(218), function), 0);
  }
  const std::string key = callKey(function, arguments);
  std::shared_ptr<WaveformFront> waveform = wavetable_->findGenerated(key);
  if (waveform) {
    ++waveform->usageCount;
  } else {
    if (function == "rect") {
      waveform = rect(function, arguments);
    } else if (function == "scale") {
      waveform = scale(function, arguments);
    } else {
      waveform = combine(function, arguments);
    }
    waveform->generated = true;
    limitAmplitude(*waveform);
    wavetable_->rememberGenerated(key, waveform);
  }
  auto results = std::make_shared<EvalResults>();
  results->setValue(eWAVE, eSUBNONE, Value(waveform->name));
  results->waveform = std::move(waveform);
  return results;
}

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
  result->signal.length = channels == 0 ? 0 : longest / channels;
  result->signal.samples = std::move(samples);
  result->signal.markers = std::move(markers);
  return result;
}

std::shared_ptr<WaveformFront> WaveformGenerator::rect(const std::string& function,
                                                       const std::vector<Value>& arguments) {
  if (arguments.size() != 2) {
    throw WaveformGeneratorException(errMsg.format(ErrorMessageT(91), function, 2, arguments.size()));
  }
  const double count = arguments[0].toDouble();
  if (!(count >= 0.0) || count > static_cast<double>(kMaxGeneratedSamples)) {
    throw WaveformGeneratorValueException(
        errMsg.format(ErrorMessageT(96), 1, function, count < 0.0 ? "negative" : "positive"), 0);
  }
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
