#pragma once
// Writes the program files of the sequencer compiler: 32-bit little-endian ELF images with one loadable
// segment for the instruction words, one per waveform, and named data sections outside any segment. The
// writer is filled in the order the sections must appear and then written, once or more.
//
// Layout of every image: the ELF header (52 bytes); the program header table right behind it (offset 52,
// or 0 without segments); the contents of the segments in segment order, each starting at a file offset
// congruent to its virtual address modulo its alignment (raised to its sections' largest); the sections
// outside any segment in section order, each at an offset rounded up to its alignment; last the section
// header table at the next multiple of 4. Section 0 is the null section and section 1 ".shstrtab".
// Every alignment written is a power of two that divides the address beside it: one asked for that the
// address does not bear (a 48-byte cache line, code behind such waveforms) is brought down to the largest
// power of two that both bear, so that the placement stays as it is.
//
//   ElfWriter writer(ET_EXEC);
//   writer.setMemoryOffset(codeAddress);
//   writer.addCode(words);
//   writer.addData(text.data(), text.size(), ".c");
//   if (!writer.writeFile(path)) ...

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vxAWG/vxAWGCompilerLib/lowering/assembler.h"
#include "vxAWG/vxAWGUtils/raw_wave.h"

namespace oxmira {

struct WaveformIR;

class ElfWriter {
 public:
  // `type`: 2 (executable) for compiled programs and the assembler's file, 3 (shared object) for the
  // waveform cache files.
  explicit ElfWriter(uint16_t type);
  ~ElfWriter();
  ElfWriter(const ElfWriter&) = delete;
  ElfWriter& operator=(const ElfWriter&) = delete;

  // File type `type`, OS/ABI 0, machine 0.
  void prepareHeader(uint16_t type);
  // The load address of later code and the entry point of the written file (kept as 32 bits there).
  void setMemoryOffset(unsigned long long offset) { memoryOffset_ = offset; }
  unsigned long long memoryOffset() const noexcept { return memoryOffset_; }

  // ".text" (alignment 64, or what the memory offset bears) with the words, in a read-and-execute segment at
  // the memory offset.
  void addCode(const std::vector<uint32_t>& words);
  // A data section (alignment 4, address 0, in no segment) holding a copy of `length` bytes, or `bytes`
  // themselves.
  void addData(const char* data, unsigned long length, const std::string& name);
  void addData(std::string bytes, const std::string& name);
  // The same section over `bytes` where they are, without a copy: they must stay in place and unchanged
  // until the image is written.
  void addBorrowedData(std::string_view bytes, const std::string& name);
  // One waveform's segment, read-only, at its global address minus `padding`: a zero-filled ".dd_<name>"
  // of `padding` bytes when that is not 0, then ".wf_<name>" with the packed samples. In mapped placement a
  // reserve-only waveform's ".wf_" section has no file bytes (NOBITS) and no padding. Returns the packed
  // samples, which the writer has copied. The packing asks `cancel`, when given, as it goes.
  std::unique_ptr<RawWave> addWaveform(const std::shared_ptr<WaveformIR>& waveform, SampleFormat format,
                                       bool mapped, detail::AddressImpl<unsigned int> padding,
                                       const SampleCancelCheck* cancel = nullptr);

  // Sets the entry point to the memory offset and writes the image; false when the stream has failed
  // before or while writing, or the image does not fit the 32-bit format. The path form replaces the
  // file's content.
  bool writeFile(std::ostream& stream);
  bool writeFile(const std::string& path);
  // The same image made in `image` (replacing what it held), in one buffer of the image's size; false
  // where writeFile fails for a reason of the image.
  bool writeImage(std::string& image);

 private:
  struct Section;
  struct Segment;

  std::size_t addSection(Section section);

  uint16_t type_ = 0;
  unsigned long long memoryOffset_ = 0;
  std::vector<Section> sections_;
  std::vector<Segment> segments_;
};

}  // namespace oxmira
