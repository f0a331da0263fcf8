// Program files read back by ElfReader: the code, the first waveform, the line map and named sections of
// what the writer wrote, and files that are no program file or are cut, stretched or lying about their
// parts, each refused with its message.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "program_image_fixture.h"
#include "support/exception_message.h"
#include "support/temp_dir.h"
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

namespace oxmira::testing {
namespace {

// Each call fills a fresh ET_EXEC writer and keeps the image in memory, so a test can alter the
// bytes before writeFile puts them on disk. The callback is a plain function pointer, so a lambda
// passed here must capture nothing. A failed write is reported with EXPECT because ASSERT cannot
// be used in a function that returns a value.
std::string imageBytes(void (*write)(ElfWriter&)) {
  ElfWriter writer(ET_EXEC);
  write(writer);
  std::ostringstream bytes;
  EXPECT_TRUE(writer.writeFile(bytes));
  return bytes.str();
}

// The stream is a temporary that closes at the end of its statement, so the bytes are flushed
// before a reader opens the returned path. Writing the same name again truncates the earlier file.
std::string writeFile(const TempDir& folder, const std::string& name, const std::string& bytes) {
  const std::string path = folder.file(name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Writes the images the reader's fuzz target starts from, when asked to (OXMIRA_ELF_SEED_DIR).
TEST(ElfReader, ReadsBackWhatTheWriterWrote) {
  TempDir folder;
  // Null when the variable is unset, and then no seeds are written.
  const char* seeds = std::getenv("OXMIRA_ELF_SEED_DIR");
  for (const ProgramImage& image : programImages()) {
    SCOPED_TRACE(image.name);
    const std::string bytes = imageBytes(image.write);
    if (seeds != nullptr)
      std::ofstream(std::string(seeds) + "/" + image.name + ".elf", std::ios::binary) << bytes;
    const std::string path = writeFile(folder, image.name + ".elf", bytes);
    ASSERT_TRUE(ElfReader::isElfFile(path));
    ElfReader reader(path);
    const auto [address, words] = reader.getCode();
    EXPECT_EQ(words, kProgramWords);
    EXPECT_EQ(address, reader.getSection(".text").address());
    const std::vector<ElfReader::Line> lines = reader.getLineMap();
    ASSERT_EQ(lines.size(), 3u);
    // Compared as one vector so that a mismatch prints all three fields together.
    EXPECT_EQ(std::vector<int32_t>({lines[2].wordIndex, lines[2].entryNumber, lines[2].sourceLine}),
              (std::vector<int32_t>{2, 4, 3}));
    EXPECT_EQ(reader.getSection(".version_bin").bytes().size(), 16u);
    // Section names match by exact case: the lookup fails although .version_bin was found just
    // above.
    EXPECT_EQ(messageOf<ElfException>([&] { reader.getSection(".VERSION_BIN"); }),
              "ELF Exception: section '.VERSION_BIN' not found");
  }
  // Reopens files the loop left in the folder, so the fixture must keep images of these two names.
  const auto [noAddress, noSamples] = ElfReader(folder.file("no_waves.elf")).getWaveform();
  EXPECT_EQ(noAddress, 0u);
  EXPECT_TRUE(noSamples.empty());
  // The first waveform section is the reserve-only one: its address, no samples.
  const auto [reserved, none] = ElfReader(folder.file("mapped_reserve_only.elf")).getWaveform();
  EXPECT_EQ(reserved, 0x100u);
  EXPECT_TRUE(none.empty());
}

// A waveform section is recognised by its .wf prefix alone, and the .dd_x section placed ahead of
// it is passed over. The ET_DYN type is accepted as well.
TEST(ElfReader, TakesEveryWfSectionAndShortLineMaps) {
  ElfWriter writer(ET_DYN);
  // One line record takes 16 bytes, so 20 bytes hold one whole record and 4 left over, which the
  // reader drops.
  const std::string twenty(20, '\x01');
  writer.addData("abc", 3, ".dd_x");
  writer.addData("\x01\x02\x03", 3, ".wfanything");
  writer.addData(twenty.data(), twenty.size(), ".linenr");
  std::ostringstream bytes;
  ASSERT_TRUE(writer.writeFile(bytes));
  TempDir folder;
  ElfReader reader(writeFile(folder, "cache.elf", bytes.str()));
  const auto [address, samples] = reader.getWaveform();
  EXPECT_EQ(samples, std::vector<uint16_t>{0x0201});  // the odd byte dropped
  EXPECT_EQ(reader.getLineMap().size(), 1u);
  // Without a .text section the code comes back empty, whereas a missing .linenr, checked next,
  // throws.
  EXPECT_EQ(reader.getCode().second, std::vector<uint32_t>{});
  EXPECT_EQ(messageOf<ElfException>([&] {
              ElfReader(writeFile(folder, "code.elf", imageBytes([](ElfWriter& w) { w.addCode({1}); })))
                  .getLineMap();
            }),
            "ELF Exception: section '.linenr' not found");
}

// A valid image with one little-endian field overwritten at `offset`.
template <class T>
std::string patched(std::string image, std::size_t offset, T value) {
  // The size of T decides how many bytes change, so it must match the field. A bare 0xFFFF would
  // deduce int and overwrite e_shstrndx along with the 16-bit e_shnum, hence the explicit uint16_t
  // in some rows. The image is taken by value, so the caller's copy stays intact.
  std::memcpy(image.data() + offset, &value, sizeof value);
  return image;
}

TEST(ElfReader, RefusesWhatIsNoProgramFile) {
  TempDir folder;
  const std::string valid = imageBytes(programImages()[2].write);
  Elf32_Ehdr header;
  std::memcpy(&header, valid.data(), sizeof header);
  const std::size_t firstSection = header.e_shoff;
  // Index 5 depends on the fixture: the null section and .shstrtab come first, then the .wf and
  // .dd sections, then .text. Adding or dropping a waveform in that image shifts which header the
  // rows below corrupt.
  const std::size_t textHeader = firstSection + 5 * sizeof(Elf32_Shdr);
  std::string sixtyFour = valid;
  sixtyFour[EI_CLASS] = ELFCLASS64;
  std::string bigEndian = valid;
  bigEndian[EI_DATA] = ELFDATA2MSB;
  const std::string unsupported = "ELF Exception: Unsupported binary file format\n";
  struct Row {
    std::string name;
    std::string bytes;
    // Empty: "'<path>' is not a valid ELF file".
    std::string message;
  };
  for (const Row& row : {
           // Files with the full four-byte magic but an unusable header get the unsupported
           // message; 20 bytes are less than the 52 of an Elf32_Ehdr. Offsets near the top of 32
           // bits catch sums that wrap: 0xFFFFFFF0 plus one 32-byte program header would come out
           // as 0x10 and seem to fit.
           Row{"64-bit", sixtyFour, unsupported},
           Row{"big-endian", bigEndian, unsupported},
           Row{"header only in part", valid.substr(0, 20), unsupported},
           Row{"three bytes",
               "\x7f"
               "EL",
               ""},
           Row{"empty", "", ""},
           Row{"text", "const x = 5;\n", ""},
           Row{"cut short", valid.substr(0, valid.size() / 2), ""},
           Row{"section beyond the file",
               patched(valid, textHeader + offsetof(Elf32_Shdr, sh_offset), 0xFFFFFF00u), ""},
           Row{"section larger than the file",
               patched(valid, textHeader + offsetof(Elf32_Shdr, sh_size), 0x7FFFFFFFu), ""},
           Row{"name beyond the name table",
               patched(valid, textHeader + offsetof(Elf32_Shdr, sh_name), 0x10000u), ""},
           Row{"more sections than the file holds",
               patched<uint16_t>(valid, offsetof(Elf32_Ehdr, e_shnum), 0xFFFF), ""},
           Row{"segment table beyond the file", patched(valid, offsetof(Elf32_Ehdr, e_phoff), 0xFFFFFFF0u),
               ""},
           Row{"name table index beyond the sections",
               patched<uint16_t>(valid, offsetof(Elf32_Ehdr, e_shstrndx), header.e_shnum), ""},
           Row{"segment beyond the file",
               patched(valid, header.e_phoff + offsetof(Elf32_Phdr, p_filesz), 0xFFFFu), ""},
       }) {
    SCOPED_TRACE(row.name);
    const std::string path = writeFile(folder, "bad.elf", row.bytes);
    const std::string expected =
        row.message.empty() ? "ELF Exception: '" + path + "' is not a valid ELF file" : row.message;
    // The constructor itself must throw, so a damaged file is refused before any getter can run.
    EXPECT_EQ(messageOf<ElfException>([&] { ElfReader reader(path); }), expected);
  }
  // A folder or a pipe is no program file, and reading it never waits; the refusal says why.
  const std::string pipe = folder.file("pipe.elf");
  // Opening a pipe that has no writer normally blocks, so a reader that opened it plainly would
  // hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string missing = folder.file("missing.elf");
  const std::string large = writeFile(folder, "large.elf", valid);
  const struct {
    std::string path;
    std::string reason;
  } refused[] = {
      {folder.string(), "it is a folder, not a file"},
      {pipe, "it is a pipe, not a file"},
      {missing, "No such file or directory"},
      // Larger than the reader takes: refused before it is read.
      {large, "it is larger than " + std::to_string(valid.size() - 1) + " bytes"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.path);
    // The format check takes no size limit, so the oversized file still counts as ELF, while the
    // other three answer false without throwing.
    EXPECT_EQ(ElfReader::isElfFile(row.path), row.path == large);
    // The second argument is the largest size accepted, here one byte less than the valid image.
    EXPECT_EQ(messageOf<ElfException>([&] { ElfReader reader(row.path, valid.size() - 1); }),
              "ELF Exception: '" + row.path + "' cannot be read: " + row.reason);
  }
  // An empty message leaves the bare prefix, with no colon after it.
  EXPECT_STREQ(ElfException("").what(), "ELF Exception");
}

}  // namespace
}  // namespace oxmira::testing
