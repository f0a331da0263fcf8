#pragma once
// Instruction words packed field by field as the sequencer reads them, for the tests' expected words: the
// operation in bits 31-28 (31-24 from 0xF0000000), registers of 4 bits at 27-24 and 23-20, immediates in
// the low bits. Written from the word layouts themselves, never through the assembler.

#include <cstdint>

namespace oxmira::testing::words {

// Two-register instructions and the ALU: operation, register at 27-24, register at 23-20, 20-bit value.
constexpr uint32_t aluWord(uint32_t operation, uint32_t first, uint32_t second, uint32_t value = 0) {
  return operation | (first & 0xF) << 24 | (second & 0xF) << 20 | (value & 0xFFFFF);
}
// The codes from 0xF0000000: operation, register at 23-20, value in the low bits.
constexpr uint32_t controlWord(uint32_t operation, uint32_t reg, uint32_t value = 0) {
  return operation | (reg & 0xF) << 20 | value;
}

constexpr uint32_t kPrf = 0x10000000;
constexpr uint32_t kWvf = 0x20000000;
constexpr uint32_t kWvfi = 0x30000000;
// wvfs: play-dummy bit 24, register 23-20, value 19-0.
constexpr uint32_t wvfsWord(uint32_t dummy, uint32_t reg, uint32_t value) {
  return 0x30000000u | (dummy & 1) << 24 | (reg & 0xF) << 20 | (value & 0xFFFFF);
}
constexpr uint32_t kAddi = 0x40000000;
constexpr uint32_t kNop = 0x40000000;
constexpr uint32_t kAddiu = 0x50000000;
// ALU operations between registers: sub-operation in bits 2-0.
constexpr uint32_t kAddr = 0x60000000;
constexpr uint32_t kSubr = 0x60000001;
constexpr uint32_t kAndr = 0x60000002;
constexpr uint32_t kOrr = 0x60000003;
constexpr uint32_t kXnorr = 0x60000004;
constexpr uint32_t kSsl = 0x60000005;
constexpr uint32_t kSsr = 0x60000006;
constexpr uint32_t kAndi = 0x70000000;
constexpr uint32_t kAndiu = 0x80000000;
constexpr uint32_t kOri = 0x90000000;
constexpr uint32_t kOriu = 0xA0000000;
constexpr uint32_t kXnori = 0xB0000000;
constexpr uint32_t kXnoriu = 0xC0000000;
// ld: register at 27-24, user register in 19-0.
constexpr uint32_t ldWord(uint32_t reg, uint32_t address) {
  return 0xD0000000u | (reg & 0xF) << 24 | (address & 0xFFFFF);
}
constexpr uint32_t kWtrig = 0xE0000000;
constexpr uint32_t kWprf = 0xF0000000;
constexpr uint32_t kWwvf = 0xF1000000;
constexpr uint32_t kCwvf = 0xF2000000;
constexpr uint32_t kBrz = 0xF3000000;
constexpr uint32_t kBrnz = 0xF4000000;
constexpr uint32_t kBrgz = 0xF5000000;
constexpr uint32_t kSt = 0xF6000000;
constexpr uint32_t kTrap = 0xF7000000;
constexpr uint32_t kIrpt = 0xF8000000;
constexpr uint32_t kCwvfr = 0xF9000000;
constexpr uint32_t kWvfe = 0xFA000000;
constexpr uint32_t kWvfet = 0xFC000000;
constexpr uint32_t kWtrigi = 0xFD000000;
constexpr uint32_t kJmp = 0xFE000000;
constexpr uint32_t kFb = 0xFF000000;

}  // namespace oxmira::testing::words
