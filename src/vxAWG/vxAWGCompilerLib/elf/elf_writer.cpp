/*
 * Collects sections and segments in memory and turns them into one ELF image on demand. The add
 * methods append to the section list and, for code and waveforms, also record a segment that names
 * its sections by index. writeImage then builds the name table, assigns file offsets, checks the
 * 32-bit limits and writes header, contents and section table; both writeFile forms go through it.
 * Offsets and names are computed afresh on each write, so more sections may be added between two
 * writes. The memory offset has to be set before addCode, which takes it as the code's address.
 */
#include "vxAWG/vxAWGCompilerLib/elf/elf_writer.h"

#include <elf.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <ostream>

#include "vxAWG/vxAWGUtils/wave_memory_allocator.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace oxmira {

// A section has one of three sources of content: its own bytes, a borrowed view or a count of
// zeros. The zeros count only when the other two are empty.
struct ElfWriter::Section {
  std::string name;
  uint32_t type = SHT_PROGBITS;
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t alignment = 1;
  // The bytes, held or (borrowed non-null) left where they are; a section of `zeros` zero bytes keeps none.
  std::string bytes;
  // A non-null data pointer is what marks the section as borrowed, even when the view has length
  // 0.
  std::string_view borrowed;
  uint64_t zeros = 0;
  // Laid out by writeImage.
  uint64_t offset = 0;

  std::string_view contents() const noexcept { return borrowed.data() != nullptr ? borrowed : bytes; }
  uint64_t size() const noexcept { return contents().empty() ? zeros : contents().size(); }
  // Tells whether size() takes room in the file. A NOBITS section keeps its size in its header and
  // in the segment's memory size but adds no bytes to the image.
  bool hasFileBytes() const noexcept { return type != SHT_NOBITS && type != SHT_NULL; }
};

// Sections are held as indices, not pointers, because the section vector may reallocate while the
// writer is being filled.
struct ElfWriter::Segment {
  uint32_t flags = 0;
  uint32_t address = 0;
  uint32_t alignment = 1;
  std::vector<std::size_t> sections;
};

namespace {

constexpr uint32_t kHeaderSize = sizeof(Elf32_Ehdr);
constexpr uint32_t kProgramHeaderSize = sizeof(Elf32_Phdr);
constexpr uint32_t kSectionHeaderSize = sizeof(Elf32_Shdr);
constexpr uint32_t kCodeAlignment = 64;
// The headers are written field by field, not copied from these structs, so the sizes are pinned
// to the number of bytes those writes produce.
static_assert(kHeaderSize == 52 && kProgramHeaderSize == 32 && kSectionHeaderSize == 40);

// Little-endian fields, whatever the host's order.
class LittleEndianBytes {
 public:
  void u8(uint8_t value) { bytes.push_back(static_cast<char>(value)); }
  void u16(uint16_t value) {
    for (int i = 0; i < 2; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
  }
  void u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(value >> (8 * i)));
  }
  std::string bytes;
};

uint64_t roundUp(uint64_t value, uint64_t alignment) {
  // An alignment of 0 or 1 leaves the value as it is, which also avoids dividing by zero. 45
  // rounded up to 4 gives 48.
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// The first offset at or after `position` that is congruent to `address` modulo `alignment`.
uint64_t congruentOffset(uint64_t position, uint32_t address, uint32_t alignment) {
  if (alignment <= 1) return position;
  const uint64_t wanted = address % alignment;
  // Adding the alignment before subtracting keeps the unsigned difference from going below zero.
  // For position 84, address 4112 and alignment 64, the wanted remainder is 16 and the present one
  // 20, so 60 is added: 144, which again leaves 16.
  return position + (wanted + alignment - position % alignment) % alignment;
}

}  // namespace

// The order here is fixed: the null section must have index 0 and the name table index 1, since
// writeImage fills section 1 with the names and writes 1 as the name table's index in the header.
ElfWriter::ElfWriter(uint16_t type) {
  prepareHeader(type);
  Section null;
  null.type = SHT_NULL;
  null.alignment = 0;
  sections_.push_back(std::move(null));
  Section names;
  names.name = ".shstrtab";
  names.type = SHT_STRTAB;
  sections_.push_back(std::move(names));
}

// Defined here because destroying the two vectors needs the complete Section and Segment types,
// which the header only declares.
ElfWriter::~ElfWriter() = default;

void ElfWriter::prepareHeader(uint16_t type) {
  type_ = type;
}

// Returns the new section's index. It stays good because sections are only ever appended.
std::size_t ElfWriter::addSection(Section section) {
  sections_.push_back(std::move(section));
  return sections_.size() - 1;
}

void ElfWriter::addCode(const std::vector<uint32_t>& words) {
  Section text;
  text.name = ".text";
  text.flags = SHF_ALLOC | SHF_EXECINSTR;
  // The address is fixed at this call; a later setMemoryOffset changes the entry point but not
  // this section. Only the low 32 bits are kept.
  text.address = static_cast<uint32_t>(memoryOffset_);
  text.alignment = powerOfTwoAlignment(text.address, kCodeAlignment);
  text.bytes.resize(words.size() * 4);
  char* out = text.bytes.data();
  for (const uint32_t word : words) {
    for (int i = 0; i < 4; ++i) *out++ = static_cast<char>(word >> (8 * i));
  }
  Segment code;
  code.flags = PF_R | PF_X;
  code.address = text.address;
  code.alignment = text.alignment;
  code.sections.push_back(addSection(std::move(text)));
  segments_.push_back(std::move(code));
}

void ElfWriter::addData(const char* data, unsigned long length, const std::string& name) {
  // With length 0 the pointer is not touched, so it may be null.
  addData(length > 0 ? std::string(data, length) : std::string(), name);
}

void ElfWriter::addData(std::string bytes, const std::string& name) {
  Section section;
  section.name = name;
  section.alignment = 4;
  section.bytes = std::move(bytes);
  addSection(std::move(section));
}

void ElfWriter::addBorrowedData(std::string_view bytes, const std::string& name) {
  Section section;
  section.name = name;
  section.alignment = 4;
  // A null view is replaced by an empty one with a real address, so that contents() still treats
  // the section as borrowed.
  section.borrowed = bytes.data() != nullptr ? bytes : std::string_view("", 0);
  addSection(std::move(section));
}

std::unique_ptr<RawWave> ElfWriter::addWaveform(const std::shared_ptr<WaveformIR>& waveform,
                                                SampleFormat format, bool mapped,
                                                detail::AddressImpl<unsigned int> padding,
                                                const SampleCancelCheck* cancel) {
  // The packing runs before any section is added, so an exception from it leaves the writer as it
  // was.
  std::unique_ptr<RawWave> raw = waveform->signal.getRawData(format, cancel);
  const bool reserveOnly = waveform->signal.deferredAllocation;
  Segment segment;
  segment.flags = PF_R;
  // The subtraction is unsigned: padding must not exceed the waveform's global address, or the
  // segment address wraps.
  segment.address = waveform->globalAddress - padding.value;
  segment.alignment = powerOfTwoAlignment(segment.address, waveform->alignment);
  // The gap is added before the samples, so it precedes them in section order. It begins at the
  // segment's address and ends where the samples start.
  if (padding.value != 0 && !(mapped && reserveOnly)) {
    Section gap;
    gap.name = ".dd_" + waveform->name;
    gap.flags = SHF_ALLOC;
    gap.address = segment.address;
    gap.alignment = segment.alignment;
    gap.zeros = padding.value;
    segment.sections.push_back(addSection(std::move(gap)));
  }
  Section samples;
  samples.name = ".wf_" + waveform->name;
  samples.flags = SHF_ALLOC;
  samples.address = waveform->globalAddress;
  samples.alignment = powerOfTwoAlignment(samples.address, waveform->alignment);
  if (mapped && reserveOnly) {
    // For the reserve-only waveform of a mapped placement only the size is recorded; the other
    // reserve-only branch keeps the default type, so its zeros do take room in the file.
    samples.type = SHT_NOBITS;
    samples.zeros = raw->size();
  } else if (reserveOnly) {
    // Zero bytes that need no buffer of their own.
    samples.zeros = raw->size();
  } else if (raw->size() > 0) {
    // The samples are copied because the packed buffer itself goes back to the caller.
    samples.bytes.assign(raw->ptr(), raw->ptr() + raw->size());
  }
  segment.sections.push_back(addSection(std::move(samples)));
  segments_.push_back(std::move(segment));
  return raw;
}

bool ElfWriter::writeFile(const std::string& path) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  if (!stream) return false;
  const bool written = writeFile(stream);
  // Closed before the result is taken, because buffered bytes may be written, and fail, only at
  // that point.
  stream.close();
  return written && !stream.fail();
}

bool ElfWriter::writeFile(std::ostream& stream) {
  if (!stream) return false;
  std::string image;
  // The image is complete before the first byte goes out, so a failed layout writes nothing to the
  // stream. The path form has already emptied the file by then.
  if (!writeImage(image)) return false;
  stream.write(image.data(), static_cast<std::streamsize>(image.size()));
  return static_cast<bool>(stream);
}

bool ElfWriter::writeImage(std::string& image) {
  // Section names in the order the sections were added.
  std::string names(1, '\0');
  std::vector<uint32_t> nameOffsets(sections_.size(), 0);
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    // The leading zero byte is the empty name at offset 0, used by the null section. ".shstrtab"
    // therefore starts at 1, and the next section's name at 1 + 9 + 1 = 11.
    nameOffsets[i] = static_cast<uint32_t>(names.size());
    names += sections_[i].name;
    names += '\0';
  }
  // This must precede the layout, which needs the table's final size. The content is replaced, not
  // extended, so a second write does not double it.
  sections_[1].bytes.assign(names.begin(), names.end());

  // Layout: segments first, then the sections outside them.
  uint64_t position = kHeaderSize + uint64_t{kProgramHeaderSize} * segments_.size();
  std::vector<bool> inSegment(sections_.size(), false);
  struct SegmentLayout {
    uint64_t offset = 0;
    uint64_t fileSize = 0;
    uint64_t memorySize = 0;
    uint32_t alignment = 1;
  };
  std::vector<SegmentLayout> layouts(segments_.size());
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    const Segment& segment = segments_[s];
    SegmentLayout& layout = layouts[s];
    layout.alignment = segment.alignment;
    for (const std::size_t index : segment.sections) {
      layout.alignment = std::max(layout.alignment, sections_[index].alignment);
    }
    // The largest alignment of the segment and its sections is taken first, then brought down to
    // what the segment's address bears.
    layout.alignment = powerOfTwoAlignment(segment.address, layout.alignment);
    layout.offset = congruentOffset(position, segment.address, layout.alignment);
    for (const std::size_t index : segment.sections) {
      Section& section = sections_[index];
      inSegment[index] = true;
      // The distance from the segment's start is the same in the file as in memory, so one shift
      // by the segment's offset places all its sections.
      const uint64_t relative = static_cast<uint32_t>(section.address - segment.address);
      section.offset = layout.offset + relative;
      // A gap of 16 bytes followed by 64 bytes of samples gives max(16, 16 + 64) = 80 for both
      // sizes; if the samples are NOBITS they raise only the memory size.
      layout.memorySize = std::max(layout.memorySize, relative + section.size());
      if (section.hasFileBytes()) layout.fileSize = std::max(layout.fileSize, relative + section.size());
    }
    // Moves on by file bytes only, so a large reserved waveform does not push later contents back.
    position = std::max(position, layout.offset + layout.fileSize);
  }
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (inSegment[i]) continue;
    Section& section = sections_[i];
    section.offset = roundUp(position, section.alignment);
    position = section.offset + (section.hasFileBytes() ? section.size() : 0);
  }
  const uint64_t sectionTable = roundUp(position, 4);
  const uint64_t end = sectionTable + uint64_t{kSectionHeaderSize} * sections_.size();
  // Offsets and sizes are narrowed to 32 bits below and the counts to 16, where values from
  // SHN_LORESERVE and PN_XNUM up have a reserved meaning. Failing here also avoids reserving a
  // buffer for an image that cannot be written.
  if (end > std::numeric_limits<uint32_t>::max() || sections_.size() >= SHN_LORESERVE ||
      segments_.size() >= PN_XNUM) {
    return false;
  }

  LittleEndianBytes head;
  // The elements not listed are zero, which fills the rest of the identification bytes.
  const unsigned char ident[EI_NIDENT] = {ELFMAG0,     ELFMAG1,    ELFMAG2,       ELFMAG3, ELFCLASS32,
                                          ELFDATA2LSB, EV_CURRENT, ELFOSABI_NONE, 0};
  for (const unsigned char byte : ident) head.u8(byte);
  head.u16(type_);
  head.u16(EM_NONE);
  head.u32(EV_CURRENT);
  head.u32(static_cast<uint32_t>(memoryOffset_));
  head.u32(segments_.empty() ? 0 : kHeaderSize);
  head.u32(static_cast<uint32_t>(sectionTable));
  head.u32(0);
  head.u16(kHeaderSize);
  head.u16(kProgramHeaderSize);
  head.u16(static_cast<uint16_t>(segments_.size()));
  head.u16(kSectionHeaderSize);
  head.u16(static_cast<uint16_t>(sections_.size()));
  head.u16(1);
  for (std::size_t s = 0; s < segments_.size(); ++s) {
    head.u32(PT_LOAD);
    head.u32(static_cast<uint32_t>(layouts[s].offset));
    head.u32(segments_[s].address);
    // The physical address is written equal to the virtual one.
    head.u32(segments_[s].address);
    head.u32(static_cast<uint32_t>(layouts[s].fileSize));
    head.u32(static_cast<uint32_t>(layouts[s].memorySize));
    head.u32(segments_[s].flags);
    head.u32(layouts[s].alignment);
  }
  // One buffer of the image's size, written front to back once: the contents where they go, zeros only in
  // the gaps between them (a zero-filled buffer would write every byte twice).
  image.clear();
  image.reserve(end);
  image.append(head.bytes);

  // Contents in file order.
  std::vector<std::size_t> order;
  // Empty sections are left out: they write nothing, and their offset may coincide with that of a
  // neighbour.
  for (std::size_t i = 1; i < sections_.size(); ++i) {
    if (sections_[i].hasFileBytes() && sections_[i].size() > 0) order.push_back(i);
  }
  // Index order is not file order: the name table has index 1 but lies behind all segments.
  std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    return sections_[a].offset < sections_[b].offset;
  });
  for (const std::size_t index : order) {
    const Section& section = sections_[index];
    if (section.offset < image.size()) return false;  // overlapping contents: not a valid layout
    // Fills the alignment gap up to the section. The test above keeps this unsigned difference
    // from wrapping.
    image.append(section.offset - image.size(), '\0');
    const std::string_view contents = section.contents();
    image.append(contents);
    // Writes the zeros of a section that has only a count; for one with contents the difference is
    // 0.
    image.append(section.size() - contents.size(), '\0');
  }

  LittleEndianBytes table;
  table.bytes.reserve(kSectionHeaderSize * sections_.size());
  // Starts at the null section, unlike the loops above, because it too has an entry. Each entry is
  // ten words, which makes the 40 bytes of kSectionHeaderSize.
  for (std::size_t i = 0; i < sections_.size(); ++i) {
    const Section& section = sections_[i];
    const bool null = section.type == SHT_NULL;
    table.u32(nameOffsets[i]);
    table.u32(section.type);
    table.u32(section.flags);
    table.u32(section.address);
    table.u32(null ? 0 : static_cast<uint32_t>(section.offset));
    table.u32(static_cast<uint32_t>(section.size()));
    table.u32(0);
    table.u32(0);
    table.u32(section.alignment);
    table.u32(0);
  }
  // Keeps the padding length below from wrapping should the contents reach past the table's
  // planned start.
  if (image.size() > sectionTable) return false;
  image.append(sectionTable - image.size(), '\0');
  image.append(table.bytes);
  return true;
}

}  // namespace oxmira
