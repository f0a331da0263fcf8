#pragma once
// One call that compiles Tarv program text for one AWG core of a device model into its program file (the
// ELF image, padded with zero bytes to a multiple of 4) and a JSON summary with the compile report
// ("messages"), the largest program file the device accepts ("maxelfsize") and the wave-memory use
// ("wavemem").
//
// The keyword arguments come as one JSON object text:
//   "sequencer"  "qa", "sg" or "auto" in any case (the KVTUW model needs "qa" or "sg")
//   "samplerate" a floating-point number; mandatory for WKFEB devices, refused for others unless null
//   "filename"   the name written into the program file ("output")
//   "wavepath"   the folder of waveform files (the user's AWG waveform folder)
//   "pipeliner"  true when the program plays through the pipeliner (false; null reads as false)
//   "waveforms"  ";"-separated file names inside the waveform folder; absent or null: the whole folder
// A keyword not listed above, a bad value of one or an unsupported device is Exception 0x801F; a failed
// compilation is Exception 0x8000
// "Compilation failed: " followed by the compile report and what ended the compilation when the report does
// not say it (a waveform file that cannot be read, say). The compilation runs on the compile thread.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "utils/callbacks.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"

namespace oxmira {

// What the keyword arguments and the device make of one compile call.
struct TarvCompileSetup {
  AWGCompilerConfig config;
  AwgDeviceProps props;
  std::string fileName = "output";
  // Files and folders handed to the compiler's waveform loading.
  std::vector<std::string> waveforms;
  // What the call was given that the device ignores or may lack, in the caller's words, while the compile
  // goes on: option texts that name no option, and an AWG core beyond the one of an instrument with one signal
  // output. The summary's "messages" begin with them; Python's compile_tarv warns with each.
  std::vector<std::string> warnings;
};

// Checks the device and the keyword arguments and builds the configuration; throws Exception 0x801F with
// the keyword's text (or the unsupported-device text), or gsl::narrowing_error for an index above 2^31-1.
// `defaultWaveFolder` stands for the user's AWG waveform folder.
TarvCompileSetup makeTarvCompileSetup(const std::string& deviceType, const std::string& options, uint64_t index,
                                      const std::string& kwargs, const std::string& defaultWaveFolder);

// The user's AWG waveform folder: <home>/Oxmira/Kestro/WebServer/awg/waves.
std::string defaultTarvWaveFolder();

// Returns the program file bytes and the summary JSON text. A `cancel` callback that answers true ends the
// compilation within about a millisecond of its work with VXInterruptException. `warnings`, when given,
// receives the setup's warnings as soon as the arguments are checked, also when the compilation then fails.
std::pair<std::string, std::string> compileTarv(const std::string& code, std::string deviceType, std::string options,
                                                uint64_t index, const std::string& kwargs,
                                                std::weak_ptr<CancelCallback> cancel = {},
                                                std::vector<std::string>* warnings = nullptr);

}  // namespace oxmira
