#pragma once
// The fuzz targets of the sequencer compiler's back end: program files through every reader call, assembler
// text through the assembler, and instruction-list text through its reader.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

// A program file: the reader's construction, code, first waveform, line map and every section by name.
void tarvElfReader(const uint8_t* data, size_t size);
// Assembler text assembled for one device kind (the first byte picks the kind).
void tarvAsmText(const uint8_t* data, size_t size);
// Instruction-list text read back, then written again.
void tarvAsmList(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
