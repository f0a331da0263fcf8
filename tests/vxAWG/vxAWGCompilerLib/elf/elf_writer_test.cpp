// Program files written by ElfWriter and read by the outside tools: the headers, sections and segments
// readelf shows, every section's dump, the code as objdump shows it, the compressed sections cut out and
// inflated, the layout rules readelf does not check (alignments among them, in every device kind's compiled
// program), and the placements' and the writer's failures.

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "device/types/device_type.h"
#include "errors/exception.h"
#include "program_image_fixture.h"
#include "support/exception_message.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_folders.h"
#include "version/version.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

namespace oxmira::testing {
namespace {

std::string writeImage(const TempDir& folder, const ProgramImage& image) {
  ElfWriter writer(ET_EXEC);
  image.write(writer);
  const std::string path = folder.file(image.name + ".elf");
  EXPECT_TRUE(writer.writeFile(path));
  return path;
}

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs a tool that must succeed without a word on standard error; answers its output.
std::string toolOutput(const std::vector<std::string>& command) {
  const CommandResult result = runCommand(command);
  EXPECT_EQ(result.exitStatus, 0) << command.front() << ": " << result.err;
  EXPECT_EQ(result.err, "") << command.front();
  return result.out;
}

std::string inflate(const std::string& stream) {
  std::string text(1 << 16, '\0');
  uLongf length = text.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                       reinterpret_cast<const Bytef*>(stream.data()), stream.size()),
            Z_OK);
  text.resize(length);
  return text;
}

TEST(ElfWriter, ImagesAsBinutilsShowThem) {
  TempDir folder;
  for (const ProgramImage& image : programImages()) {
    SCOPED_TRACE(image.name);
    const std::string path = writeImage(folder, image);
    EXPECT_EQ(toolOutput({"readelf", "-hlSW", path}),
              fileBytes((testDataFolder() / "vxAWG/elf" / (image.name + ".readelf")).string()));
    // Every section dumps, those without file bytes included.
    ElfReader reader(path);
    for (const ElfReader::Section& section : reader.sections()) {
      if (!section.name().empty()) toolOutput({"readelf", "-x", section.name(), path});
    }
    const std::string headers = toolOutput({"objdump", "-h", path});
    for (const ElfReader::Section& section : reader.sections()) {
      if (section.name().starts_with(".wf") || section.name() == ".text") {
        EXPECT_NE(headers.find(" " + section.name() + " "), std::string::npos) << section.name();
      }
    }
    // The code's words, little-endian, at the code address.
    const auto [address, words] = reader.getCode();
    EXPECT_NE(toolOutput({"objdump", "-s", "-j", ".text", path})
                  .find(fmt::format(" {:04x} 05000041 000000f1 00000000 ", address)),
              std::string::npos);
  }
}

TEST(ElfWriter, CompressedSectionsInflateToTheirText) {
  TempDir folder;
  const std::string path = writeImage(folder, programImages()[3]);
  struct Row {
    const char* section;
    const std::string& text;
  };
  for (const Row& row : {Row{".c", kProgramSource}, Row{".asm", kProgramListing}}) {
    const std::string cut = folder.file(std::string("cut") + row.section);
    toolOutput({"objcopy", "-I", "elf32-little", "--dump-section", std::string(row.section) + "=" + cut, path,
                folder.file("copy.elf")});
    const std::string stream = fileBytes(cut);
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x78);  // zlib framing
    EXPECT_EQ(inflate(stream), row.text);
  }
}

// The ELF structures of an image as the file holds them (the host is little-endian, as the files are).
template <class T>
T at(const std::string& image, uint64_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof value);
  return value;
}

// A section's or segment's address and the alignment stated beside it.
struct Placed {
  std::string what;
  uint64_t address = 0;
  uint64_t alignment = 0;
};

// What `readelf -lSW` lists: the sections but the null one (alignment in decimal), then the segments.
std::vector<Placed> placedAsReadelfLists(const std::string& path) {
  std::vector<Placed> placed;
  std::istringstream lines(toolOutput({"readelf", "-lSW", path}));
  for (std::string line; std::getline(lines, line);) {
    const bool section =
        line.starts_with("  [") && !line.starts_with("  [Nr]") && !line.starts_with("  [ 0]");
    if (!section && !line.starts_with("  LOAD")) continue;
    // Name or type, then for a section its type, for a segment its offset; the address next, the alignment
    // last.
    std::istringstream words(section ? line.substr(line.find(']') + 1) : line);
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    placed.push_back({fields.at(0), std::stoull(fields.at(2), nullptr, 16),
                      std::stoull(fields.back(), nullptr, section ? 10 : 16)});
  }
  return placed;
}

// Our reader's view of the same.
std::vector<Placed> placedAsReaderReads(const std::string& path) {
  const ElfReader reader(path);
  std::vector<Placed> placed;
  for (const ElfReader::Section& section : reader.sections()) {
    if (section.type() != SHT_NULL)
      placed.push_back({section.name(), section.address(), section.alignment()});
  }
  for (const ElfReader::Segment& segment : reader.segments()) {
    placed.push_back({"LOAD", segment.address(), segment.alignment()});
  }
  return placed;
}

// Every alignment the image states, as binutils and our reader see it, is a power of two dividing its
// address.
void expectAlignmentsDivideAddresses(const std::string& path) {
  const std::vector<Placed> listed = placedAsReadelfLists(path);
  const std::vector<Placed> read = placedAsReaderReads(path);
  ASSERT_EQ(listed.size(), read.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].what);
    EXPECT_EQ(read[i].what, listed[i].what);
    EXPECT_EQ(read[i].address, listed[i].address);
    EXPECT_EQ(read[i].alignment, listed[i].alignment);
    EXPECT_TRUE(std::has_single_bit(listed[i].alignment)) << listed[i].alignment;
    EXPECT_EQ(listed[i].address % std::max<uint64_t>(listed[i].alignment, 1), 0u) << listed[i].alignment;
  }
}

TEST(ElfWriter, LaysOutSegmentsAndSectionsAsLoadersExpect) {
  TempDir folder;
  for (const ProgramImage& image : programImages()) {
    SCOPED_TRACE(image.name);
    const std::string bytes = fileBytes(writeImage(folder, image));
    const auto header = at<Elf32_Ehdr>(bytes, 0);
    ASSERT_EQ(header.e_phoff, 52u);
    uint64_t previousEnd = header.e_phoff + uint64_t{header.e_phnum} * sizeof(Elf32_Phdr);
    for (uint16_t i = 0; i < header.e_phnum; ++i) {
      const auto segment = at<Elf32_Phdr>(bytes, header.e_phoff + i * sizeof(Elf32_Phdr));
      EXPECT_EQ(segment.p_offset % segment.p_align, segment.p_vaddr % segment.p_align);
      EXPECT_LE(uint64_t{segment.p_offset} + segment.p_filesz, bytes.size());
      // Segments follow one another in the file, in the order they were added.
      EXPECT_GE(segment.p_offset, previousEnd);
      previousEnd = segment.p_offset + segment.p_filesz;
    }
    EXPECT_EQ(header.e_shoff % 4, 0u);
    EXPECT_EQ(header.e_shoff + uint64_t{header.e_shnum} * sizeof(Elf32_Shdr), bytes.size());
    std::vector<std::string> names;
    const ElfReader reader(folder.file(image.name + ".elf"));
    for (const auto& section : reader.sections()) names.push_back(section.name());
    std::vector<std::string> expected = {"", ".shstrtab"};
    for (const auto& name : names) {
      if (name.starts_with(".wf") || name.starts_with(".dd")) expected.push_back(name);
    }
    for (const char* name : {".text", ".filename", ".c", ".asm", ".linenr"}) expected.emplace_back(name);
    expected.emplace_back(image.name == "absolute_padded" ? ".nodes" : ".nodes_json");
    for (const char* name :
         {".channels", ".waveforms", ".wavemem", ".arguments", ".version_json", ".version_bin"}) {
      expected.emplace_back(name);
    }
    EXPECT_EQ(names, expected);
    // The padded waveform starts 36 bytes past a multiple of 64: its alignments come down to 4.
    expectAlignmentsDivideAddresses(folder.file(image.name + ".elf"));
  }
}

TEST(ElfWriter, EveryKindsProgramStatesAlignmentsThatDivideItsAddresses) {
  // 144 and 96 samples: on the 48-byte cache lines of kind 128 the second waveform starts at 336 (7 lines)
  // and the code at 528, where neither the line's 48 nor the code's 64 divides the address.
  const std::string plays =
      "wave a = ramp(144, -0.5, 0.5);\nwave b = zeros(96);\nplayWave(a);\nplayWave(b);\n";
  struct Row {
    AwgDeviceType kind;
    std::string program;
  };
  TempDir folder;
  for (const Row& row :
       {Row{AwgDeviceType::rmden, plays}, Row{AwgDeviceType::wkfeb, plays}, Row{AwgDeviceType::rmdut, plays},
        // The quantum analyzer's generator plays no waveform of its own.
        Row{AwgDeviceType::kvtut, "setTrigger(1);\n"}, Row{AwgDeviceType::kvtys, plays},
        Row{AwgDeviceType::kvtuwSg, plays}, Row{AwgDeviceType::kvten, plays},
        Row{AwgDeviceType::blqen, plays}, Row{AwgDeviceType::dxren, plays}}) {
    const auto kind = static_cast<uint32_t>(row.kind);
    SCOPED_TRACE(kind);
    // Configured as a device of the kind is.
    const AwgDeviceProps props = getAwgDevicePropsOf(row.kind, DeviceType());
    AWGCompilerConfig config;
    config.deviceType = row.kind;
    config.memoryOffset = props.memoryOffset;
    config.sampleFormat = props.sampleFormat;
    config.waveformCache = props.waveformCache;
    config.fifoPlay = row.kind == AwgDeviceType::wkfeb;
    AWGCompilerImpl compiler(config);
    compiler.compileString(row.program);
    const std::string path = folder.file("kind" + std::to_string(kind) + ".elf");
    compiler.writeToFile(path);
    expectAlignmentsDivideAddresses(path);
    if (row.kind != AwgDeviceType::blqen) continue;
    // The placement stays: the waveforms at 0 and 336, the code behind them.
    std::vector<std::pair<uint64_t, uint64_t>> placed;
    for (const Placed& entry : placedAsReaderReads(path)) {
      if (entry.what.starts_with(".wf") || entry.what == ".text")
        placed.emplace_back(entry.address, entry.alignment);
    }
    EXPECT_EQ(placed, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 16}, {336, 16}, {528, 16}}));
  }
}

TEST(ElfWriter, PlacesWaveformsAsEachPlacementAsks) {
  TempDir folder;
  ElfReader mapped(writeImage(folder, programImages()[1]));
  EXPECT_EQ(mapped.getSection(".wf_reserved").type(), static_cast<uint32_t>(SHT_NOBITS));
  EXPECT_EQ(mapped.getSection(".wf_reserved").size(), 2u * 64 * 2);
  EXPECT_EQ(mapped.getSection(".wf_late").bytes().size(), 64u);
  EXPECT_THROW(mapped.getSection(".dd_reserved"), ElfException);

  ElfReader absolute(writeImage(folder, programImages()[2]));
  EXPECT_EQ(absolute.getSection(".dd_second").bytes(), std::string(64, '\0'));
  EXPECT_EQ(absolute.getSection(".dd_second").address(), 228u - 64u);
  EXPECT_THROW(absolute.getSection(".dd_first"), ElfException);    // placed at the running end
  EXPECT_THROW(absolute.getSection(".wf_skipped"), ElfException);  // not loaded
  // The first waveform's samples as the 14-bit layout packs them: -1 with marker 1 first.
  const auto [address, samples] = absolute.getWaveform();
  EXPECT_EQ(address, 0u);
  ASSERT_EQ(samples.size(), 64u);
  EXPECT_EQ(samples[0], 0x8005);
}

TEST(ElfWriter, AbsolutePlacementRefusesOverlappingWaveforms) {
  ElfWriter writer(ET_EXEC);
  // The second starts inside the first, whose samples end at 128: unsigned padding would wrap to ~4 GiB.
  const auto message = messageOf<VXAWGCompilerException>([&] {
    program_file::addWaveformsAbsolute(writer, {makeWaveform("a", 0, 1, 64), makeWaveform("b", 64, 1, 16)}, 0,
                                       SampleFormat::pelmora);
  });
  EXPECT_EQ(message, "waveform 'b' at address 64 overlaps the waveforms placed before it, which end at 128");
  const auto belowStart = messageOf<VXAWGCompilerException>([&] {
    program_file::addWaveformsAbsolute(writer, {makeWaveform("c", 0, 1, 16)}, 256, SampleFormat::pelmora);
  });
  EXPECT_NE(belowStart.find("which end at 256"), std::string::npos);
}

TEST(ElfWriter, ReportsWhatItCannotWrite) {
  TempDir folder;
  ElfWriter writer(ET_EXEC);
  writer.addCode(kProgramWords);
  const std::string missingFolder = folder.file("missing/prog.elf");
  EXPECT_FALSE(writer.writeFile(missingFolder));
  EXPECT_FALSE(std::filesystem::exists(missingFolder));
  std::ostringstream failed;
  failed.setstate(std::ios::failbit);
  EXPECT_FALSE(writer.writeFile(failed));
  // Written twice, the same bytes.
  std::ostringstream first;
  std::ostringstream second;
  EXPECT_TRUE(writer.writeFile(first));
  EXPECT_TRUE(writer.writeFile(second));
  EXPECT_EQ(first.str(), second.str());
}

// A section over bytes left where they are is written as the same section holding a copy; an empty one too.
TEST(ElfWriter, BorrowedBytesMakeTheImageACopyMakes) {
  const std::string text = "wait(4);\nplayWave(w);\n";
  for (const std::string& bytes : {text, std::string()}) {
    ElfWriter copied(ET_EXEC);
    ElfWriter borrowed(ET_EXEC);
    for (ElfWriter* writer : {&copied, &borrowed}) writer->addCode(kProgramWords);
    copied.addData(bytes, ".c");
    borrowed.addBorrowedData(bytes, ".c");
    std::string copiedImage;
    std::string borrowedImage;
    ASSERT_TRUE(copied.writeImage(copiedImage));
    ASSERT_TRUE(borrowed.writeImage(borrowedImage));
    EXPECT_EQ(borrowedImage, copiedImage);
    EXPECT_EQ(copiedImage.find(text) != std::string::npos, !bytes.empty());
  }
}

TEST(ElfWriter, SideSectionsHoldTheirBytes) {
  using namespace std::string_literals;
  EXPECT_EQ(program_file::channels(0x5, true), "\x05\0\0\0\x01\0\0\0"s);
  EXPECT_EQ(program_file::requiredSampleRate(2.4e9), "\x18\x0d\x0f\x4f"s);  // 2.4e9 as a float
  EXPECT_EQ(program_file::waveMemory(std::nullopt), "{}");
  EXPECT_EQ(program_file::arguments("out/a.elf", "", {}), R"({"destination":"out\/a.elf","waves":""})");
  EXPECT_EQ(program_file::arguments("a.elf", "p.seqc", {"w1.csv", "w2.csv"}),
            R"({"destination":"a.elf","source":"p.seqc","waves":["w1.csv","w2.csv"]})");
  const std::string version = std::to_string(asBinary(getKestroVersion()));
  EXPECT_EQ(program_file::versionJson(AwgDeviceType::kvten, 7, 2, {"PZ", "ME"}),
            R"({"compiler":")" + version +
                R"(","target":"suldrax","bitstream":"7","external_triggering":"vorta",)"
                R"("required_options":["ME","PZ"]})");
  EXPECT_EQ(
      program_file::versionJson(AwgDeviceType::dxren, 7, 1, {}),
      R"({"compiler":")" + version + R"(","target":"tiskor","bitstream":"7","external_triggering":"dio"})");
  const std::string bin = program_file::versionBin(AwgDeviceType::blqen, 69878);
  ASSERT_EQ(bin.size(), 16u);
  EXPECT_EQ(bin.substr(4, 4), "wend");
  EXPECT_EQ(bin.substr(8), "\xF6\x10\x01\0\0\0\0\0"s);
  EXPECT_EQ(program_file::targetName(AwgDeviceType::wkfeb), "vantok");
  EXPECT_EQ(program_file::targetName(AwgDeviceType::rmdut), "pelmora");

  std::vector<NodeMapItem> accesses;
  accesses.emplace_back(std::make_unique<DirectAddrNodeMapData>(0x40), NodeMapType::Double);
  accesses.emplace_back(std::make_unique<DirectAddrNodeMapData>(0x44), NodeMapType::Integer);
  EXPECT_EQ(program_file::nodes(accesses), "\x40\0\0\0\x02\0\0\0\x44\0\0\0\x01\0\0\0"s);
  EXPECT_EQ(program_file::nodesJson(accesses, {{accesses[0], {AccessMode::Custom, AccessMode::Soft}}}),
            R"({"nodes":[{"directAddress":64,"size":2,"modes":["soft","custom"]},)"
            R"({"directAddress":68,"size":1,"modes":[]}]})");
  std::vector<NodeMapItem> named;
  named.emplace_back(std::make_unique<VirtAddrNodeMapData>("OSCFREQ", std::vector<int32_t>{1}),
                     NodeMapType::Double);
  EXPECT_THROW(program_file::nodes(named), VXAWGCompilerException);
}

TEST(ElfWriter, LineMapSkipsWhatMakesNoWord) {
  AsmList list;
  const auto add = [&](Assembler::Command command, int32_t line) {
    AsmList::Asm entry;
    entry.instruction.command = command;
    entry.sourceLine = line;
    list.append(entry);
  };
  add(Assembler::label, 0);
  add(Assembler::addi, 4);
  add(Assembler::none, 5);
  add(Assembler::msg, 0);
  add(Assembler::comment, 0);
  add(Assembler::err, 0);
  add(Assembler::label, 0);
  add(Assembler::end, 9);
  const std::string bytes = program_file::lineMap(list, 100);
  ASSERT_EQ(bytes.size(), 32u);
  std::vector<int32_t> fields(8);
  std::memcpy(fields.data(), bytes.data(), bytes.size());
  EXPECT_EQ(fields, (std::vector<int32_t>{100, 0, 2, 4, 101, 1, 4, 9}));
}

}  // namespace
}  // namespace oxmira::testing
