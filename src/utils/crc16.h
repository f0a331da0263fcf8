#pragma once
// CRC-16/CCITT-FALSE (polynomial 0x1021, initial value 0xFFFF, bits not reflected, no final XOR), the
// checksum a device reports for a program it took. Where the processor multiplies without carries (x86-64
// with PCLMULQDQ), long buffers are folded sixteen bytes per multiplication, four blocks side by side, or
// eight with 256-bit multiplications (VPCLMULQDQ) (about 8 and 10 GB/s); elsewhere, and for the tail, a table
// walk of sixteen bytes a step (about 2 GB/s). A checksum of a whole program so costs a small share of
// sending it over loopback.

#include <cstddef>
#include <cstdint>

namespace oxmira {

// The checksum of `size` bytes at `data`.
uint16_t crc16CcittFalse(const void* data, size_t size) noexcept;

// The same checksum continued over more bytes: `crc` is the checksum of what came before (0xFFFF for no
// bytes), so summing a buffer in pieces gives the sum of the whole.
uint16_t crc16CcittFalseUpdate(uint16_t crc, const void* data, size_t size) noexcept;

// The checksum continued over `size` more bytes whose own sum, begun at 0 instead of 0xFFFF, is `next`:
// pieces summed apart (on threads side by side) join into the sum of the whole without a second look at
// their bytes.
uint16_t crc16CcittFalseCombine(uint16_t crc, uint16_t next, uint64_t size) noexcept;

}  // namespace oxmira
