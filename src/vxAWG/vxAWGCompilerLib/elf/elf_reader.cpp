/*
 * Loads one ELF file into memory and turns its tables into checked views and plain records. The
 * constructor does all the parsing: it reads the image first, then checks the header, the program
 * header table and the section header table in that order, and throws at the first breach, so a
 * reader that exists has passed every check. Section contents are not copied but point into the
 * image buffer, and the code and waveform pointers point into the section vector, so they live as
 * long as the reader. The getters decode words, samples or line records anew on each call.
 */
#include "vxAWG/vxAWGCompilerLib/elf/elf_reader.h"

#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <thread>

namespace oxmira {
namespace {

// Little-endian fields of the image, read only where the caller has checked the bounds.
uint16_t readU16(std::string_view bytes, uint64_t at) {
  // The casts to uint8_t come first because char may be signed: a byte 0xFF would widen to -1 and
  // set the upper bits. The bytes 34 12 give 0x1234.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

uint32_t readU32(std::string_view bytes, uint64_t at) {
  uint32_t value = 0;
  // Goes from the highest byte down, so that the byte at `at` ends in the lowest eight bits.
  for (int i = 3; i >= 0; --i)
    value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<uint64_t>(i)]);
  return value;
}

// Whether [offset, offset + count * entrySize) lies in a file of `fileSize` bytes, without overflow.
bool insideFile(uint64_t offset, uint64_t count, uint64_t entrySize, uint64_t fileSize) {
  // This test must come first: it keeps `fileSize - offset` below from wrapping.
  if (offset > fileSize) return false;
  // Divides the room left instead of multiplying count by size, which could overflow. With 100
  // bytes, offset 52 and 2 entries of 32, 48 / 2 = 24 is less than 32, so the table is refused. A
  // count of 0 passes without a division by zero.
  return count == 0 || entrySize <= (fileSize - offset) / count;
}

// A program image of several megabytes is read by several readers side by side, one per 2 MiB and
// processor, up to eight: an upload waits for the whole image before it sends a word of it.
unsigned readers(std::size_t length) {
  constexpr std::size_t kPieceBytes = std::size_t{2} << 20;
  // hardware_concurrency may return 0 when the number is unknown; the floor of 1 keeps the upper
  // bound of the clamp from falling below its lower one.
  const unsigned processors = std::max(std::thread::hardware_concurrency(), 1U);
  // On 4 processors, 7 MiB gives 3 readers, 1 MiB gives 1 and 100 MiB gives 4.
  return static_cast<unsigned>(std::clamp<std::size_t>(length / kPieceBytes, 1, std::min(processors, 8U)));
}

[[noreturn]] void notValid(const std::string& path) {
  throw ElfException("'" + path + "' is not a valid ELF file");
}

[[noreturn]] void unsupported() {
  throw ElfException("Unsupported binary file format\n");
}

}  // namespace

ElfException::ElfException(const std::string& text)
    : message_(text.empty() ? "ELF Exception" : "ELF Exception: " + text) {}

bool ElfReader::isElfFile(const std::string& path) {
  // Looks at the first four bytes only. Class, byte order and tables are left to the constructor,
  // which may still refuse a file that passes here.
  RegularFile file(path);
  char magic[SELFMAG] = {};
  return file && file.readExactly(magic, SELFMAG) &&
         std::string_view(magic, SELFMAG) == std::string_view(ELFMAG, SELFMAG);
}

ElfReader::ElfReader(const std::string& path, uint64_t maxFileSize, const RegularFile::Arrival& arrived) {
  readImage(path, maxFileSize, arrived);
  const std::string_view bytes = image();
  const uint64_t size = bytes.size();
  // A file shorter than the magic fails here too, so it is reported as not valid; one that has the
  // magic but ends inside the header is reported as unsupported below.
  if (!bytes.starts_with(std::string_view(ELFMAG, SELFMAG))) notValid(path);

  // The size test stands first because the two identification bytes, and the header fields after
  // it, are read at fixed offsets without a further check.
  if (size < sizeof(Elf32_Ehdr) || static_cast<uint8_t>(bytes[EI_CLASS]) != ELFCLASS32 ||
      static_cast<uint8_t>(bytes[EI_DATA]) != ELFDATA2LSB) {
    unsupported();
  }
  const uint32_t programTable = readU32(bytes, offsetof(Elf32_Ehdr, e_phoff));
  const uint32_t sectionTable = readU32(bytes, offsetof(Elf32_Ehdr, e_shoff));
  const uint16_t programEntrySize = readU16(bytes, offsetof(Elf32_Ehdr, e_phentsize));
  const uint16_t programCount = readU16(bytes, offsetof(Elf32_Ehdr, e_phnum));
  const uint16_t sectionEntrySize = readU16(bytes, offsetof(Elf32_Ehdr, e_shentsize));
  const uint16_t sectionCount = readU16(bytes, offsetof(Elf32_Ehdr, e_shnum));
  const uint16_t namesIndex = readU16(bytes, offsetof(Elf32_Ehdr, e_shstrndx));

  // The file's own entry size is the stride, so entries larger than Elf32_Phdr are accepted;
  // smaller ones would let a field read run into the next entry or past the table.
  if (programCount > 0 && (programEntrySize < sizeof(Elf32_Phdr) ||
                           !insideFile(programTable, programCount, programEntrySize, size))) {
    notValid(path);
  }
  segments_.reserve(programCount);
  for (uint16_t i = 0; i < programCount; ++i) {
    // Computed in 64 bits, since a table offset near 4 GiB plus the entry's distance would wrap in
    // 32.
    const uint64_t at = programTable + uint64_t{i} * programEntrySize;
    const uint32_t offset = readU32(bytes, at + offsetof(Elf32_Phdr, p_offset));
    const uint32_t fileSize = readU32(bytes, at + offsetof(Elf32_Phdr, p_filesz));
    // The segment's file range is only checked here; Segment keeps neither offset nor file size.
    if (!insideFile(offset, 1, fileSize, size)) notValid(path);
    Segment segment;
    segment.type_ = readU32(bytes, at + offsetof(Elf32_Phdr, p_type));
    segment.address_ = readU32(bytes, at + offsetof(Elf32_Phdr, p_vaddr));
    segment.alignment_ = readU32(bytes, at + offsetof(Elf32_Phdr, p_align));
    segments_.push_back(segment);
  }
  // An image without sections is accepted: getCode and getWaveform then return nothing, and
  // getSection throws for any name.
  if (sectionCount == 0) return;
  if (sectionEntrySize < sizeof(Elf32_Shdr) ||
      !insideFile(sectionTable, sectionCount, sectionEntrySize, size) || namesIndex >= sectionCount) {
    notValid(path);
  }
  // Reads one 32-bit field of a section header. It relies on the table check above and on an index
  // below sectionCount.
  const auto header = [&](uint16_t index, std::size_t field) {
    return readU32(bytes, sectionTable + uint64_t{index} * sectionEntrySize + field);
  };
  // Each section's bytes; a section without file bytes has none.
  const auto contents = [&](uint16_t index) -> std::string_view {
    const uint32_t type = header(index, offsetof(Elf32_Shdr, sh_type));
    // This exit precedes the range check because a NOBITS section's size describes memory, not
    // file bytes, and may well reach past the end of the file.
    if (type == SHT_NOBITS || type == SHT_NULL) return {};
    const uint32_t offset = header(index, offsetof(Elf32_Shdr, sh_offset));
    const uint32_t length = header(index, offsetof(Elf32_Shdr, sh_size));
    if (!insideFile(offset, 1, length, size)) notValid(path);
    return bytes.substr(offset, length);
  };
  // When namesIndex is 0 and names the null section, the table is empty, and any section after the
  // first is then refused for want of a name.
  const std::string_view names = contents(namesIndex);
  sections_.reserve(sectionCount);
  for (uint16_t i = 0; i < sectionCount; ++i) {
    Section section;
    section.type_ = header(i, offsetof(Elf32_Shdr, sh_type));
    section.address_ = header(i, offsetof(Elf32_Shdr, sh_addr));
    section.alignment_ = header(i, offsetof(Elf32_Shdr, sh_addralign));
    section.size_ = header(i, offsetof(Elf32_Shdr, sh_size));
    section.bytes_ = contents(i);
    const uint32_t nameAt = header(i, offsetof(Elf32_Shdr, sh_name));
    // The name must start inside the table and end with a zero byte inside it; a name cut off by
    // the table's end gives npos as well.
    const std::size_t nameEnd = nameAt < names.size() ? names.find('\0', nameAt) : std::string_view::npos;
    if (nameEnd == std::string_view::npos) {
      // Only the null section may go without a name.
      if (i != 0 || nameAt != 0) notValid(path);
    } else {
      section.name_ = std::string(names.substr(nameAt, nameEnd - nameAt));
    }
    sections_.push_back(std::move(section));
  }
  // The pointers are taken only once the vector is complete, as growth could move the sections and
  // leave them dangling.
  for (const Section& section : sections_) {
    if (section.name_ == ".text") codeSection_ = &section;
    if (section.name_.starts_with(".wf")) waveSections_.push_back(&section);
  }
}

void ElfReader::readImage(const std::string& path, uint64_t maxFileSize, const RegularFile::Arrival& arrived) {
  // The size is checked before anything is allocated, so a sparse file that claims more than the reader takes
  // is refused unread; a pipe is refused unopened, without waiting.
  RegularFile file(path, maxFileSize);
  if (!file) throw ElfException("'" + path + "' cannot be read: " + file.reason());
  // Read straight into storage that is never cleared first: every byte kept is a byte read.
  const auto length = static_cast<std::size_t>(file.size());
  // The buffer has at least one byte even for an empty file. Its size stays 0 there, so the magic
  // check refuses it.
  storage_ = std::make_unique_for_overwrite<char[]>(std::max<std::size_t>(length, 1));
  if (!file.readExactlyInPieces(storage_.get(), length, readers(length), arrived)) {
    notValid(path);  // a failure, or the file shrank meanwhile
  }
  // Set only after the read has succeeded, so image() does not expose bytes that were never
  // filled.
  size_ = length;
}

std::pair<uint32_t, std::vector<uint32_t>> ElfReader::getCode() const {
  if (codeSection_ == nullptr) return {0, {}};
  const std::string_view bytes = codeSection_->bytes_;
  // The division drops the incomplete tail: 10 bytes make 2 words, and no read goes past the
  // section.
  std::vector<uint32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = readU32(bytes, 4 * i);
  return {codeSection_->address_, std::move(words)};
}

std::pair<uint32_t, std::vector<uint16_t>> ElfReader::getWaveform() const {
  if (waveCursor_ >= waveSections_.size()) return {0, {}};
  const Section& section = *waveSections_[waveCursor_];
  const std::string_view bytes = section.bytes_;
  std::vector<uint16_t> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = readU16(bytes, 2 * i);
  return {section.address_, std::move(samples)};
}

std::vector<ElfReader::Line> ElfReader::getLineMap() const {
  const std::string_view bytes = getSection(".linenr").bytes_;
  std::vector<Line> lines(bytes.size() / 16);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The word at offset 0 of each record is passed over. program_file::lineMap writes the word
    // index plus a base there, and the plain index in the word read here.
    lines[i].wordIndex = static_cast<int32_t>(readU32(bytes, 16 * i + 4));
    lines[i].entryNumber = static_cast<int32_t>(readU32(bytes, 16 * i + 8));
    lines[i].sourceLine = static_cast<int32_t>(readU32(bytes, 16 * i + 12));
  }
  return lines;
}

// Searches in file order and returns a reference into the reader, valid only while the reader
// lives.
const ElfReader::Section& ElfReader::getSection(const std::string& name) const {
  for (const Section& section : sections_) {
    if (section.name_ == name) return section;
  }
  throw ElfException("section '" + name + "' not found");
}

}  // namespace oxmira
