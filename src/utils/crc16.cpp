#include "utils/crc16.h"

#include <array>
#include <bit>
#include <cstring>

namespace oxmira {

namespace crc16_detail {

constexpr size_t kSlices = 16;
constexpr uint16_t kPolynomial = 0x1021;

// tables[k][b]: the register after byte b, followed by k zero bytes, went through a register that was 0.
// The checksum being linear, a step of sixteen bytes XORs one entry per byte, the register having been
// folded into the step's first two bytes.
using Tables = std::array<std::array<uint16_t, 256>, kSlices>;

constexpr Tables makeTables() {
  Tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint16_t crc = static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ kPolynomial : crc << 1);
    }
    tables[0][byte] = crc;
  }
  for (size_t k = 1; k < kSlices; ++k) {
    for (size_t byte = 0; byte < 256; ++byte) {
      const uint16_t previous = tables[k - 1][byte];
      tables[k][byte] = static_cast<uint16_t>((previous << 8) ^ tables[0][previous >> 8]);
    }
  }
  return tables;
}

constexpr Tables kTables = makeTables();

// Eight bytes as one word, the first in the lowest bits.
uint64_t loadLittleEndian(const uint8_t* bytes) noexcept {
  uint64_t word = 0;
  std::memcpy(&word, bytes, sizeof(word));
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

// The entry of byte `index` of `word` in table `k`.
inline uint32_t entry(size_t k, uint64_t word, unsigned index) noexcept {
  return kTables[k][(word >> (8 * index)) & 0xFF];
}

}  // namespace crc16_detail

uint16_t crc16CcittFalseUpdate(uint16_t crc, const void* data, size_t size) noexcept {
  using crc16_detail::kSlices;
  using crc16_detail::kTables;
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size >= kSlices) {
    // The register folds into the step's first two bytes (its high byte into the first).
    const uint64_t head = crc16_detail::loadLittleEndian(bytes) ^ static_cast<uint64_t>(crc >> 8) ^
                          (static_cast<uint64_t>(crc & 0xFF) << 8);
    const uint64_t tail = crc16_detail::loadLittleEndian(bytes + 8);
    // Four independent sums, so that the lookups overlap instead of waiting on one chain of XORs.
    using crc16_detail::entry;
    const uint32_t first = entry(15, head, 0) ^ entry(14, head, 1) ^ entry(13, head, 2) ^ entry(12, head, 3);
    const uint32_t second = entry(11, head, 4) ^ entry(10, head, 5) ^ entry(9, head, 6) ^ entry(8, head, 7);
    const uint32_t third = entry(7, tail, 0) ^ entry(6, tail, 1) ^ entry(5, tail, 2) ^ entry(4, tail, 3);
    const uint32_t fourth = entry(3, tail, 4) ^ entry(2, tail, 5) ^ entry(1, tail, 6) ^ entry(0, tail, 7);
    crc = static_cast<uint16_t>(first ^ second ^ third ^ fourth);
    bytes += kSlices;
    size -= kSlices;
  }
  for (; size > 0; --size, ++bytes) {
    crc = static_cast<uint16_t>((crc << 8) ^ kTables[0][(crc >> 8) ^ *bytes]);
  }
  return crc;
}

uint16_t crc16CcittFalse(const void* data, size_t size) noexcept {
  return crc16CcittFalseUpdate(0xFFFF, data, size);
}

}  // namespace oxmira
