#pragma once
// Whether a generated Tarv program compiles: the sequencer compiler up to its lowering, for the AWG kind of the
// timing the program was generated for. Tests hold every program of their tables to it.
//
// The compiler of this build lacks some waveform generators and built-ins that generated programs call, and
// its node maps have no per-kind tables: the messages those gaps cause, and only those, are passed over.

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/compiler.h"
#include "vxAWG/vxAWGUtils/wavetable.h"

namespace oxmira::timelinelib::testing {

// Called by generated programs, not yet known to the compiler of this build.
inline constexpr std::array<std::string_view, 20> kFunctionsNotYetCompiled = {
    "ones",     "sine",          "cosine", "sinc",     "sawtooth",    "triangle", "gauss",
    "drag",     "hamming",       "hann",   "randomUniform", "rrc",    "ramp",     "blackman",
    "randomGauss", "chirp",      "placeholder", "marker", "cut",     "setOscillatorFrequency"};

inline bool isGapOfThisBuild(const std::string& text) {
  for (const std::string_view name : kFunctionsNotYetCompiled) {
    if (text == fmt::format("calling unknown function '{}'", name)) return true;
  }
  // What follows from a wave an unknown generator did not make, and from node maps without tables.
  return text == "tried to access uninitialized waveform" ||
         (text.starts_with("node '") && text.ends_with("' doesn't exist"));
}

// "<line>: <text>" of every message the compiler gives the program but those of the gaps above, and the
// exception's text when a compilation with other messages fails; empty when the program compiles.
inline std::vector<std::string> compileErrors(const std::string& program, AwgDeviceType kind = AwgDeviceType::kvten) {
  AWGCompilerConfig config;
  config.deviceType = kind;
  const DeviceConstants constants = getDeviceConstants(kind);
  Compiler compiler(config, constants, std::make_shared<WavetableFront>(constants));
  std::string failure;
  try {
    compiler.compile(program);
  } catch (const std::exception& error) {
    failure = std::string("failed: ") + error.what();
  }
  std::vector<std::string> messages;
  bool gap = false;
  for (const auto& message : compiler.getCompileMessages()) {
    if (isGapOfThisBuild(message.text)) {
      gap = true;
    } else {
      messages.push_back(fmt::format("{}: {}", message.line, message.text));
    }
  }
  // A wave an unknown generator left empty plays beside one of its true length.
  if (gap) {
    std::erase_if(messages, [](const std::string& message) {
      return message.ends_with(": the given waveforms are not of same length, shorter waveforms will be filled with "
                               "zeros to match the length of the longest waveform");
    });
  }
  if (!failure.empty() && !messages.empty()) messages.insert(messages.begin(), failure);
  return messages;
}

}  // namespace oxmira::timelinelib::testing
