// The back end's fuzz targets (see backend_targets.h). Each answers with its reader's own exception only:
// ElfException for program files, VXAWGCompilerException for assembler and list text.

#include "backend_targets.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/backend/awg_assembler.h"
#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"

namespace oxmira::fuzz {
namespace {

// The assembler prints its warnings and reports on standard output: while a target runs, they go nowhere.
class QuietStandardOutput {
 public:
  QuietStandardOutput() : saved_(std::cout.rdbuf(nullptr)) {}
  ~QuietStandardOutput() {
    std::cout.rdbuf(saved_);
    std::cout.clear();
  }
  QuietStandardOutput(const QuietStandardOutput&) = delete;
  QuietStandardOutput& operator=(const QuietStandardOutput&) = delete;

 private:
  std::streambuf* saved_;
};

constexpr AwgDeviceType kAssemblerKinds[] = {AwgDeviceType::rmden, AwgDeviceType::wkfeb, AwgDeviceType::kvtys,
                                             AwgDeviceType::blqen};

}  // namespace

void tarvElfReader(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/oxmira-fuzz-elf-" + std::to_string(::getpid());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    const ElfReader reader(path, uint64_t{1} << 24);
    uint64_t sum = reader.getCode().second.size() + reader.getWaveform().second.size();
    for (const ElfReader::Section& section : reader.sections()) {
      const ElfReader::Section& named = reader.getSection(section.name());
      for (const char byte : named.bytes()) sum += static_cast<uint8_t>(byte);
      sum += section.alignment();
    }
    for (const ElfReader::Segment& segment : reader.segments())
      sum += segment.address() ^ segment.alignment();
    try {
      sum += reader.getLineMap().size();
    } catch (const ElfException&) {
    }
    (void)reader.getSection(".no such section");
    (void)sum;
  } catch (const ElfException&) {
  }
}

void tarvAsmText(const uint8_t* data, size_t size) {
  if (size == 0) return;
  static const DeviceConstants constants[] = {
      getDeviceConstants(kAssemblerKinds[0]), getDeviceConstants(kAssemblerKinds[1]),
      getDeviceConstants(kAssemblerKinds[2]), getDeviceConstants(kAssemblerKinds[3])};
  AWGAssembler assembler(constants[data[0] % std::size(constants)]);
  const QuietStandardOutput quiet;
  try {
    assembler.assembleString(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    (void)assembler.getOpcode();
  } catch (const VXAWGCompilerException&) {
  }
  (void)assembler.getReport();
}

void tarvAsmList(const uint8_t* data, size_t size) {
  const QuietStandardOutput quiet;
  AsmList::Asm::createUniqueID(true);
  Node::idCounter_ = 0;
  try {
    const auto [list, report] =
        AsmList::parseStringToAsmList(std::string(reinterpret_cast<const char*>(data), size));
    // What was read writes again; a node whose entry is gone is the writer's own out-of-range answer.
    try {
      (void)list.serialize();
    } catch (const std::out_of_range&) {
    }
    (void)list.maxRegister();
  } catch (const VXAWGCompilerException&) {
  }
}

}  // namespace oxmira::fuzz
