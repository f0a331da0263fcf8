#pragma once
// Whether a generated Tarv program compiles: the whole sequencer compiler, from the text to the program file,
// for the AWG kind of the timing the program was generated for, configured as the AWG module configures it.
// Tests hold every program of their tables to it.

#include <sstream>
#include <string>
#include <vector>

#include "device/types/device_type.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"

namespace oxmira::timelinelib::testing {

// The lines of the compile report (errors and warnings alike), and the failure's text first when the
// compilation fails; empty when the program compiles without a message.
inline std::vector<std::string> compileErrors(const std::string& program, AwgDeviceType kind = AwgDeviceType::kvten) {
  const AwgDeviceProps props =
      getAwgDevicePropsOf(kind, DeviceType(AWGCompilerConfig::getAwgDeviceTypeString(kind), ""));
  AWGCompilerConfig config;
  config.deviceType = kind;
  config.sampleFormat = props.sampleFormat;
  config.memoryOffset = props.memoryOffset;
  config.waveformCache = props.waveformCache;
  AWGCompiler compiler(config);
  std::vector<std::string> messages;
  try {
    compiler.compileString(program);
    std::ostringstream image;
    compiler.writeToStream(image, "timeline");
  } catch (const std::exception& error) {
    messages.push_back(std::string("failed: ") + error.what());
  }
  std::istringstream report(compiler.getCompileReport());
  for (std::string line; std::getline(report, line);) {
    if (!line.empty()) messages.push_back(line);
  }
  return messages;
}

}  // namespace oxmira::timelinelib::testing
