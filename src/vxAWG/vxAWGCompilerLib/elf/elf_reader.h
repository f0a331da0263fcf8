#pragma once
// Reads the program files that ElfWriter writes: checks that a file is a 32-bit little-endian ELF image
// whose every section lies inside the file, and gives its named sections, its segments, its code, its first
// waveform and its line map. Program files are outside input: any breach is an ElfException, never a read
// past the file's bytes.
//
//   ElfReader reader(path);
//   const auto [address, words] = reader.getCode();
//   const ElfReader::Section& version = reader.getSection(".version_bin");

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/filesystem/regular_file.h"

namespace oxmira {

class ElfException : public std::exception {
 public:
  // "ELF Exception: <text>", or "ELF Exception" for an empty text.
  explicit ElfException(const std::string& text);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class ElfReader {
 public:
  // The largest file a reader takes; larger ones are refused before they are read.
  static constexpr uint64_t kDefaultMaxFileSize = uint64_t{1} << 30;

  // One record of ".linenr".
  struct Line {
    int32_t wordIndex = 0;
    int32_t entryNumber = 0;
    int32_t sourceLine = 0;
  };

  class Section {
   public:
    const std::string& name() const noexcept { return name_; }
    uint32_t type() const noexcept { return type_; }
    uint32_t address() const noexcept { return address_; }
    uint32_t alignment() const noexcept { return alignment_; }
    // The section's size; a section without file bytes (NOBITS) has a size but no bytes.
    uint64_t size() const noexcept { return size_; }
    std::string_view bytes() const noexcept { return bytes_; }

   private:
    friend class ElfReader;
    std::string name_;
    uint32_t type_ = 0;
    uint32_t address_ = 0;
    uint32_t alignment_ = 0;
    uint64_t size_ = 0;
    std::string_view bytes_;
  };

  // One entry of the program header table.
  class Segment {
   public:
    uint32_t type() const noexcept { return type_; }
    // The virtual address.
    uint32_t address() const noexcept { return address_; }
    uint32_t alignment() const noexcept { return alignment_; }

   private:
    friend class ElfReader;
    uint32_t type_ = 0;
    uint32_t address_ = 0;
    uint32_t alignment_ = 0;
  };

  // Opens and checks the file: "'<path>' cannot be read: <reason>" when it is no regular file, cannot be
  // opened or exceeds `maxFileSize`; "'<path>' is not a valid ELF file" when it cannot be read whole, lacks
  // the magic or has a section, segment table or name outside its bytes; "Unsupported binary file format"
  // and a line break when its header is missing or not 32-bit little-endian.
  // `arrived` (when given) is told each stretch of the file as it is read (RegularFile::Arrival), before the
  // checks: a caller that sums the whole file sums it while its bytes are fresh in the cache.
  explicit ElfReader(const std::string& path, uint64_t maxFileSize = kDefaultMaxFileSize,
                     const RegularFile::Arrival& arrived = {});
  ElfReader(const ElfReader&) = delete;
  ElfReader& operator=(const ElfReader&) = delete;

  // The file is a regular file that can be opened and starts with 0x7F 'E' 'L' 'F'.
  static bool isElfFile(const std::string& path);

  // ".text" (the last one of that name): its address and its little-endian words (a trailing part of
  // fewer than 4 bytes dropped); 0 and none without it.
  std::pair<uint32_t, std::vector<uint32_t>> getCode() const;
  // The first section whose name begins with ".wf": its address and its 16-bit samples (a trailing odd
  // byte dropped); 0 and none without one. A reserve-only waveform has its address and no samples.
  std::pair<uint32_t, std::vector<uint16_t>> getWaveform() const;
  // One entry per whole 16-byte record of ".linenr"; "section '.linenr' not found" without it.
  std::vector<Line> getLineMap() const;
  // The first section of exactly that name; "section '<name>' not found" without one.
  const Section& getSection(const std::string& name) const;
  const std::vector<Section>& sections() const noexcept { return sections_; }
  const std::vector<Segment>& segments() const noexcept { return segments_; }
  // The whole file, byte for byte, as it was read.
  std::string_view image() const noexcept { return {storage_.get(), size_}; }

 private:
  // Reads the whole file into `storage_`; "cannot be read" when it is no regular file or is larger than
  // `maxFileSize`, "not a valid ELF file" when it cannot be read whole.
  void readImage(const std::string& path, uint64_t maxFileSize, const RegularFile::Arrival& arrived);

  std::unique_ptr<char[]> storage_;
  std::size_t size_ = 0;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
  const Section* codeSection_ = nullptr;
  std::vector<const Section*> waveSections_;
  std::size_t waveCursor_ = 0;
};

}  // namespace oxmira
