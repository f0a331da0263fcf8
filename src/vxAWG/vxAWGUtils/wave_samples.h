#pragma once
// Conversions between double samples and the devices' 16-bit sample words, and the content hash of waveform
// files. Every conversion from double limits the value to -1.0 to 1.0 and rounds to the nearest integer,
// halves away from zero; a NaN sample packs as 0.

#include <cstdint>
#include <string>
#include <vector>

namespace oxmira::util::wave {

// A 14-bit sample above two marker bits (marker & 3).
uint16_t double2awg(double x, unsigned marker);
// A 15-bit sample above one marker bit (marker & 1).
uint16_t double2awg1m(double x, unsigned marker);
// A 16-bit sample without markers.
uint16_t double2awg16(double x);
// The 14-bit sample of a 16-bit word, read as (w & 0xFFFC) / 32767.
double awg2double(uint16_t word);
// The marker bits 1..0 of a sample word.
uint8_t awg2marker(uint32_t word);
// The 16-bit sample in bits 17..2 of a wider word, / 32767.
double awg2double16(uint32_t word);

// The SHA-1 digest of the file's bytes, word j holding digest bytes 4j to 4j+3 (big-endian). A file that
// cannot be opened or read to its end gives the digest of what was read (of nothing, for a missing file or
// one that is no regular file: a pipe is not waited for).
std::vector<uint32_t> hash(const std::string& path);
// Each word as eight lower-case hexadecimal digits, concatenated.
std::string hash2str(const std::vector<uint32_t>& words);

}  // namespace oxmira::util::wave
