#include "tarv_text_target.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

namespace oxmira::fuzz {

void tarvText(const uint8_t* data, size_t size) {
  static const AWGCompilerConfig config = [] {
    AWGCompilerConfig kvtys;
    kvtys.deviceType = AwgDeviceType::kvtys;
    kvtys.waveformCache = true;
    kvtys.sampleFormat = SampleFormat::vantok16;
    // Loops end at the same messages with a smaller limit, and nested loops that multiply at the budget's
    // message after a few thousand repeated evaluations (eight per iteration of a loop at the limit), well
    // within the fuzzer's time-out under the sanitizers.
    kvtys.loopUnrollLimit = 512;
    kvtys.repeatedEvaluationBudget = 4096;
    // Lowered lists longer than the device's instruction memory end at the planning bound, before the planner,
    // the optimizer and the assembler spend several times the lowering's cost on a program that is most
    // likely too large once assembled. The ordinary build's tests take such lists through the whole back end.
    kvtys.maxPlannedInstructions = getDeviceConstants(kvtys.deviceType).maxInstructions;
    // Waveforms end at the bound's message after a few Mi samples, not after the device's 48 Mi, which take
    // seconds to make under the sanitizers.
    kvtys.maxWaveformSamples = uint64_t{1} << 22;
    return kvtys;
  }();
  // The reader takes a file: one per process.
  static const std::string imagePath = "/tmp/oxmira-fuzz-tarv-" + std::to_string(::getpid()) + ".elf";
  AWGCompiler compiler(config);
  std::string image;
  try {
    compiler.compileString(std::string(reinterpret_cast<const char*>(data), size));
    std::ostringstream out;
    compiler.writeToStream(out, "fuzz.elf");
    image = std::move(out).str();
  } catch (const Exception&) {
    return;
  }
  // A program with a syntax error writes nothing; any other image holds the assembler's words.
  if (image.empty()) return;
  std::ofstream(imagePath, std::ios::binary | std::ios::trunc) << image;
  try {
    const ElfReader reader(imagePath);
    if (reader.getCode().second != compiler.getOpcode()) std::abort();
  } catch (const ElfException&) {
    std::abort();
  }
  ::unlink(imagePath.c_str());
}

}  // namespace oxmira::fuzz
