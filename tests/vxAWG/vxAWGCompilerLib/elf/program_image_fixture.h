#pragma once
// Program files as the compile driver writes them, built straight on the writer: the code, the side
// sections in their order and the waveforms in either placement. The writer's, the reader's and the
// outside tools' tests read the same images.

#include <elf.h>

#include <memory>
#include <string>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/common/awg_compiler_config.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGCompilerLib/elf/program_sections.h"
#include "vxAWG/vxAWGCompilerLib/lowering/asm_list.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace oxmira::testing {

inline const std::string kProgramSource = "const x = 5;\nwave w = zeros(64);\nplayWave(w);\n";
inline const std::string kProgramListing = "\taddi R1, R0, 5\n\tend\n";
inline const std::vector<uint32_t> kProgramWords = {0x41000005u, 0xF1000000u, 0x00000000u};

// A waveform of `channels` channels and `length` samples each, ramping through -1..1 with marker bit 0 set
// on every fourth sample; a reserve-only one has no samples.
inline std::shared_ptr<WaveformIR> makeWaveform(const std::string& name, uint32_t globalAddress,
                                                uint16_t channels, uint32_t length,
                                                bool reserveOnly = false) {
  auto waveform = std::make_shared<WaveformIR>();
  waveform->name = name;
  waveform->globalAddress = globalAddress;
  waveform->load = true;
  waveform->signal.channels = channels;
  waveform->signal.length = length;
  waveform->signal.deferredAllocation = reserveOnly;
  if (!reserveOnly) {
    const uint64_t count = uint64_t{channels} * length;
    for (uint64_t i = 0; i < count; ++i) {
      waveform->signal.samples.push_back(-1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(count));
      waveform->signal.markers.push_back(i % 4 == 0 ? 1 : 0);
    }
  }
  return waveform;
}

// The code at `codeAddress` and the side sections of a compiled program of `kind`, in the driver's order.
inline void addProgram(ElfWriter& writer, AwgDeviceType kind, uint32_t codeAddress, bool compress,
                       const std::string& outputName = "prog.elf") {
  writer.setMemoryOffset(codeAddress);
  writer.addCode(kProgramWords);
  const auto add = [&](const std::string& name, const std::string& bytes) {
    writer.addData(bytes.data(), bytes.size(), name);
  };
  const auto text = [&](const std::string& plain) {
    return compress ? program_file::compressed(plain, outputName) : plain;
  };
  AsmList list;
  for (const auto& [command, line] : std::vector<std::pair<Assembler::Command, int32_t>>{
           {Assembler::addi, 1}, {Assembler::label, 0}, {Assembler::wwvf, 3}, {Assembler::end, 3}}) {
    AsmList::Asm entry;
    entry.instruction.command = command;
    entry.sourceLine = line;
    list.append(entry);
  }
  const bool pelmora = kind == AwgDeviceType::rmden || kind == AwgDeviceType::rmdut;
  add(".filename", outputName);
  add(".c", text(kProgramSource));
  add(".asm", text(kProgramListing));
  add(".linenr", program_file::lineMap(list));
  add(pelmora ? ".nodes" : ".nodes_json",
      pelmora ? program_file::nodes({}) : program_file::nodesJson({}, {}));
  add(".channels", program_file::channels(3, false));
  add(".waveforms", "{\"waveforms\":\"\"}");
  add(".wavemem", program_file::waveMemory(program_file::WaveMemoryUse{false, 0.25}));
  add(".arguments", program_file::arguments(outputName, "", {}));
  add(".version_json", program_file::versionJson(kind, getDeviceConstants(kind).bitstream, 0, {}));
  add(".version_bin", program_file::versionBin(kind, getDeviceConstants(kind).bitstream));
}

// The images the tests and the reader's fuzz seeds share.
struct ProgramImage {
  std::string name;
  void (*write)(ElfWriter& writer);
};

inline const std::vector<ProgramImage>& programImages() {
  static const std::vector<ProgramImage> images = {
      {"no_waves", [](ElfWriter& writer) { addProgram(writer, AwgDeviceType::wkfeb, 0x1000, false); }},
      {"mapped_reserve_only",
       [](ElfWriter& writer) {
         // Placed in wave-index order: the reserve-only waveform first.
         auto late = makeWaveform("late", 0x400, 1, 32);
         late->waveIndex = 1;
         auto reserved = makeWaveform("reserved", 0x100, 2, 64, true);
         reserved->waveIndex = 0;
         program_file::addWaveformsMapped(writer, {late, reserved}, SampleFormat::vantok16);
         addProgram(writer, AwgDeviceType::wkfeb, 0x440, false);
       }},
      {"absolute_padded",
       [](ElfWriter& writer) {
         // The second waveform starts 100 bytes after the first one's end: 64 bytes of padding.
         auto first = makeWaveform("first", 0, 1, 64);
         auto second = makeWaveform("second", 228, 1, 16);
         auto skipped = makeWaveform("skipped", 512, 1, 16);
         skipped->load = false;
         program_file::addWaveformsAbsolute(writer, {second, skipped, first}, 0, SampleFormat::pelmora);
         addProgram(writer, AwgDeviceType::rmden, 0x140, false);
       }},
      {"compressed", [](ElfWriter& writer) { addProgram(writer, AwgDeviceType::blqen, 0x2000, true); }},
  };
  return images;
}

}  // namespace oxmira::testing
