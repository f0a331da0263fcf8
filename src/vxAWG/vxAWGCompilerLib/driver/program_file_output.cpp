// The outputs of a successful compilation: the program file (an executable ELF image with the waveform
// segments, the instruction words and the side sections that describe the program) and the listing file.

#include <elf.h>

#include <cmath>
#include <filesystem>
#include <ostream>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <fmt/format.h>

#include "errors/exception.h"
#include "utils/time.h"
#include "version/version.h"
#include "vxAWG/vxAWGCompilerLib/common/cancel_poll.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"
#include "vxAWG/vxAWGCompilerLib/driver/output_file.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"
#include "vxAWG/vxAWGCompilerLib/elf/program_sections.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwCannotWrite(const std::string& name) {
  OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(148), name)));
}

// The compiler version as the listing names it ("26.07.2.5").
std::string compilerVersionText() {
  const CalVer version = getKestroVersion();
  return fmt::format("{}.{:02}.{}.{}", version.year(), version.month(), version.patch(), version.build());
}

std::vector<std::shared_ptr<WaveformIR>> usedWaveforms(const WavetableIR& table) {
  std::vector<std::shared_ptr<WaveformIR>> used;
  table.forEachUsedWaveform([&](const std::shared_ptr<WaveformIR>& waveform) { used.push_back(waveform); },
                            WaveOrder::Listed);
  return used;
}

}  // namespace

std::string AWGCompilerImpl::programImage(const std::string& fileName) const {
  // Only the result of a compilation that succeeded is written.
  if (!succeeded_ || assembler_.getOpcode().empty() || !wavetable_) {
    OXMIRA_THROW(VXAWGCompilerException(errMsg[ErrorMessageT(43)]));
  }
  // Made before the writer, which borrows it.
  const KeptString lines = program_file::lineMap<KeptString>(compiler_.getAsmList(), 0);
  ElfWriter writer(ET_EXEC);
  writer.setMemoryOffset(config_.memoryOffset);
  // Packing the samples of a large program takes long enough to be cancelled as it goes.
  SampleCancelCheck cancel(cancelCallback_);
  if (deviceConstants_.mappedWaveforms) {
    program_file::addWaveformsMapped(writer, usedWaveforms(*wavetable_), config_.sampleFormat, &cancel);
  } else {
    program_file::addWaveformsAbsolute(writer, usedWaveforms(*wavetable_), wavetable_->getFirstWaveformOffset(),
                                       config_.sampleFormat, &cancel);
  }
  writer.setMemoryOffset(wavetable_->getNextSegmentAddress());
  writer.addCode(assembler_.getOpcode());

  const auto add = [&](const std::string& name, std::string bytes) {
    writer.addData(std::move(bytes), name);
  };
  // The program's text and listing, members that outlive the writer, go in uncopied unless compressed.
  const auto addText = [&](const std::string& name, std::string_view plain) {
    if (config_.compressSections) {
      add(name, program_file::compressed(std::string(plain), fileName));
    } else {
      writer.addBorrowedData(plain, name);
    }
  };
  const bool pelmora = config_.deviceType == AwgDeviceType::rmden || config_.deviceType == AwgDeviceType::rmdut;
  add(".filename", fs::path(fileName).filename().string());
  addText(".c", sourceText_);
  addText(".asm", assemblerListing_);
  writer.addBorrowedData(lines, ".linenr");
  if (pelmora) {
    add(".nodes", program_file::nodes(compiler_.getNodeAccessList()));
  } else {
    add(".nodes_json", program_file::nodesJson(compiler_.getNodeAccessList(), compiler_.getNodeToModeMap()));
  }
  const std::vector<int32_t> channels = compiler_.getChannelInfo();
  add(".channels", program_file::channels(static_cast<uint32_t>(channels.at(0)), channels.at(1) != 0));
  if (!std::isnan(config_.sampleRate) && compiler_.usedDeviceSampleRate()) {
    add(".required_sample_rate", program_file::requiredSampleRate(config_.sampleRate));
  }
  add(".waveforms", wavetable_->getJsonIndex(config_.sampleFormat));
  std::optional<program_file::WaveMemoryUse> memory;
  if (!waveformMemoryInfo_.empty()) {
    memory = program_file::WaveMemoryUse{waveformMemoryInfo_.at("exceedsFpgaMemory").as_bool(),
                                         waveformMemoryInfo_.at("fpgaMemoryUsed").to_number<double>()};
  }
  add(".wavemem", program_file::waveMemory(memory));
  add(".arguments", program_file::arguments(fileName, sourceFileName_, waveformFiles_));
  add(".version_json", program_file::versionJson(config_.deviceType, deviceConstants_.bitstream,
                                                 compiler_.getExternalTriggerMode(),
                                                 compiler_.getRequiredOptions()));
  add(".version_bin", program_file::versionBin(config_.deviceType, deviceConstants_.bitstream));

  std::string image;
  if (!writer.writeImage(image)) throwCannotWrite(fileName);
  return image;
}

void AWGCompilerImpl::writeToStream(std::ostream& out, const std::string& fileName) const {
  const std::string image = programImage(fileName);
  out.write(image.data(), static_cast<std::streamsize>(image.size()));
  if (!out) throwCannotWrite(fileName);
}

void AWGCompilerImpl::writeToFile(const std::string& fileName) const {
  // Built whole before the file is touched.
  replaceFileWith(fileName, programImage(fileName));
}

std::string AWGCompilerImpl::getAssemblerHeader(const std::string& path) const {
  const std::string stars(78, '*');
  std::string header = "//" + stars + "\n// " + path + "\n//" + std::string(78, '-') +
                       "\n//\n// This file was generated automatically, do not edit!\n//\n";
  if (!sourceFileName_.empty()) header += "// Source file : " + sourceFileName_ + "\n";
  header += "// Compiler    : vxAWG Compiler Version " + compilerVersionText() + "\n";
  header += "// Created     : " +
            formatTime(boost::posix_time::second_clock::local_time(), "%Y/%m/%d %H:%M:%S") + "\n";
  header += "//\n//" + stars + "\n\n\n";
  return header;
}

void AWGCompilerImpl::writeAssemblerToFile(const std::string& path) const {
  if (!succeeded_ || assemblerListing_.empty()) OXMIRA_THROW(VXAWGCompilerException(errMsg[ErrorMessageT(43)]));
  replaceFileWith(path, getAssemblerHeader(path).append(assemblerListing_.data(), assemblerListing_.size()) + "\n");
}

}  // namespace oxmira
