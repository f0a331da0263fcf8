/*
 * Packs double samples into 16-bit device words through one shared limit-and-round step, unpacks
 * such words, and digests waveform files block by block into words that hash2str turns into text.
 */
#include "vxAWG/vxAWGUtils/wave_samples.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include "utils/filesystem/regular_file.h"
#include "vxAWG/vxAWGUtils/sha1.h"

namespace oxmira::util::wave {
namespace {

// x limited to -1..1, times `scale`, rounded half away from zero; NaN gives 0.
int32_t scaledSample(double x, double scale) {
  // NaN would pass through the clamp, and converting it to an integer is undefined.
  if (std::isnan(x)) return 0;
  return static_cast<int32_t>(std::round(std::clamp(x, -1.0, 1.0) * scale));
}

}  // namespace

uint16_t double2awg(double x, unsigned marker) {
  // The unsigned cast shifts a negative sample as two's complement: x = -1 with marker 1 gives
  // -8191, shifted 0x8004, and the word 0x8005.
  return static_cast<uint16_t>(static_cast<uint32_t>(scaledSample(x, 8191.0)) << 2 | (marker & 3u));
}

uint16_t double2awg1m(double x, unsigned marker) {
  return static_cast<uint16_t>(static_cast<uint32_t>(scaledSample(x, 16383.0)) << 1 | (marker & 1u));
}

uint16_t double2awg16(double x) {
  return static_cast<uint16_t>(scaledSample(x, 32767.0));
}

double awg2double(uint16_t word) {
  // The mask drops the marker bits before the word is read as signed, so markers never alter the
  // value.
  return static_cast<int16_t>(word & 0xFFFCu) / 32767.0;
}

uint8_t awg2marker(uint32_t word) {
  return static_cast<uint8_t>(word & 3u);
}

double awg2double16(uint32_t word) {
  return static_cast<int16_t>(static_cast<uint16_t>(word >> 2)) / 32767.0;
}

std::vector<uint32_t> hash(const std::string& path) {
  Sha1 digest;
  RegularFile file(path);
  std::vector<char> block(std::size_t{1} << 16);
  // The signed count lets a negative result end the loop just as 0 does.
  for (std::ptrdiff_t got = 0; (got = file.read(block.data(), block.size())) > 0;) {
    digest.update(reinterpret_cast<const uint8_t*>(block.data()), static_cast<std::size_t>(got));
  }
  const auto words = digest.finish();
  return {words.begin(), words.end()};
}

std::string hash2str(const std::vector<uint32_t>& words) {
  std::string text;
  text.reserve(8 * words.size());
  // Zero padding keeps the width fixed: the word 1 becomes 00000001.
  for (const uint32_t word : words) text += fmt::format("{:08x}", word);
  return text;
}

}  // namespace oxmira::util::wave
