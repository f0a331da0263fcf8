#include "utils/crc16.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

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

// The table walk: any machine, any length.
uint16_t tableUpdate(uint16_t crc, const void* data, size_t size) noexcept {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size >= kSlices) {
    // The register folds into the step's first two bytes (its high byte into the first).
    const uint64_t head =
        loadLittleEndian(bytes) ^ static_cast<uint64_t>(crc >> 8) ^ (static_cast<uint64_t>(crc & 0xFF) << 8);
    const uint64_t tail = loadLittleEndian(bytes + 8);
    // Four independent sums, so that the lookups overlap instead of waiting on one chain of XORs.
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

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define OXMIRA_CRC16_CARRYLESS 1

// x^n mod P, the register after a one bit went through n zero bits.
constexpr uint64_t powerOfX(unsigned n) {
  uint32_t value = 1;
  for (unsigned i = 0; i < n; ++i) {
    value <<= 1;
    if ((value & 0x10000) != 0) value ^= 0x10000 | kPolynomial;
  }
  return value;
}

// Carry-less multiplication folds sixteen bytes at a time: a 128-bit block A that stands D bits before the
// end of what is folded so far is congruent, modulo the polynomial, to
// high(A) * (x^(D+64) mod P) + low(A) * (x^D mod P), a product of fewer than 80 bits. Four blocks are folded
// side by side so that the multiplications overlap; the first byte of a block is its most significant.
struct FoldStep {
  uint64_t high;  // x^(D+64) mod P
  uint64_t low;   // x^D mod P
};
constexpr FoldStep foldBy(unsigned bits) {
  return {powerOfX(bits + 64), powerOfX(bits)};
}

__attribute__((target("pclmul,ssse3"))) inline __m128i fold(__m128i block, FoldStep step) {
  const __m128i factors = _mm_set_epi64x(static_cast<long long>(step.high), static_cast<long long>(step.low));
  return _mm_xor_si128(_mm_clmulepi64_si128(block, factors, 0x11),
                       _mm_clmulepi64_si128(block, factors, 0x00));
}

__attribute__((target("pclmul,ssse3"))) inline __m128i loadBlock(const uint8_t* bytes) {
  const __m128i reversed = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)), reversed);
}

constexpr size_t kLanes = 4;
constexpr size_t kLaneBytes = 16;
constexpr size_t kStride = kLanes * kLaneBytes;

// The folded block `sum`, then the whole blocks of what is left one by one, then the table walk of the rest.
__attribute__((target("pclmul,ssse3"))) uint16_t finishFold(__m128i sum, const uint8_t* bytes,
                                                            size_t size) noexcept {
  constexpr FoldStep kBlockStep = foldBy(8 * kLaneBytes);
  for (; size >= kLaneBytes; bytes += kLaneBytes, size -= kLaneBytes) {
    sum = _mm_xor_si128(fold(sum, kBlockStep), loadBlock(bytes));
  }
  // The table walk of the folded block from a clear register is the register after everything folded.
  alignas(16) uint8_t folded[kLaneBytes];
  const __m128i reversed = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  _mm_store_si128(reinterpret_cast<__m128i*>(folded), _mm_shuffle_epi8(sum, reversed));
  return tableUpdate(tableUpdate(0, folded, sizeof(folded)), bytes, size);
}

// At least two strides.
__attribute__((target("pclmul,ssse3"))) uint16_t carrylessUpdate(uint16_t crc, const uint8_t* bytes,
                                                                 size_t size) noexcept {
  // The lanes are named, not an array, so that they stay in registers.
  __m128i lane0 = loadBlock(bytes);
  __m128i lane1 = loadBlock(bytes + kLaneBytes);
  __m128i lane2 = loadBlock(bytes + 2 * kLaneBytes);
  __m128i lane3 = loadBlock(bytes + 3 * kLaneBytes);
  // The register stands for the message's first sixteen bits.
  lane0 = _mm_xor_si128(lane0, _mm_set_epi64x(static_cast<long long>(uint64_t{crc} << 48), 0));
  bytes += kStride;
  size -= kStride;
  constexpr FoldStep kStrideStep = foldBy(8 * kStride);
  for (; size >= kStride; bytes += kStride, size -= kStride) {
    lane0 = _mm_xor_si128(fold(lane0, kStrideStep), loadBlock(bytes));
    lane1 = _mm_xor_si128(fold(lane1, kStrideStep), loadBlock(bytes + kLaneBytes));
    lane2 = _mm_xor_si128(fold(lane2, kStrideStep), loadBlock(bytes + 2 * kLaneBytes));
    lane3 = _mm_xor_si128(fold(lane3, kStrideStep), loadBlock(bytes + 3 * kLaneBytes));
  }
  __m128i sum = lane3;
  sum = _mm_xor_si128(sum, fold(lane2, foldBy(8 * kLaneBytes)));
  sum = _mm_xor_si128(sum, fold(lane1, foldBy(2 * 8 * kLaneBytes)));
  sum = _mm_xor_si128(sum, fold(lane0, foldBy(3 * 8 * kLaneBytes)));
  return finishFold(sum, bytes, size);
}

// 256-bit multiplications (VPCLMULQDQ) fold two blocks each: four lanes of two blocks, 128 bytes a step.
__attribute__((target("vpclmulqdq,avx2,pclmul,ssse3"))) inline __m256i foldPair(__m256i blocks,
                                                                                FoldStep step) {
  const auto high = static_cast<long long>(step.high);
  const auto low = static_cast<long long>(step.low);
  const __m256i factors = _mm256_set_epi64x(high, low, high, low);
  return _mm256_xor_si256(_mm256_clmulepi64_epi128(blocks, factors, 0x11),
                          _mm256_clmulepi64_epi128(blocks, factors, 0x00));
}

__attribute__((target("vpclmulqdq,avx2,pclmul,ssse3"))) inline __m256i loadPair(const uint8_t* bytes) {
  const __m256i reversed = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,  //
                                           0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes)), reversed);
}

constexpr size_t kWideStride = 2 * kStride;

// At least two wide strides.
__attribute__((target("vpclmulqdq,avx2,pclmul,ssse3"))) uint16_t wideCarrylessUpdate(uint16_t crc,
                                                                                     const uint8_t* bytes,
                                                                                     size_t size) noexcept {
  constexpr size_t kPairBytes = 2 * kLaneBytes;
  __m256i lane0 = loadPair(bytes);
  __m256i lane1 = loadPair(bytes + kPairBytes);
  __m256i lane2 = loadPair(bytes + 2 * kPairBytes);
  __m256i lane3 = loadPair(bytes + 3 * kPairBytes);
  lane0 = _mm256_xor_si256(lane0, _mm256_set_epi64x(0, 0, static_cast<long long>(uint64_t{crc} << 48), 0));
  bytes += kWideStride;
  size -= kWideStride;
  constexpr FoldStep kStrideStep = foldBy(8 * kWideStride);
  for (; size >= kWideStride; bytes += kWideStride, size -= kWideStride) {
    lane0 = _mm256_xor_si256(foldPair(lane0, kStrideStep), loadPair(bytes));
    lane1 = _mm256_xor_si256(foldPair(lane1, kStrideStep), loadPair(bytes + kPairBytes));
    lane2 = _mm256_xor_si256(foldPair(lane2, kStrideStep), loadPair(bytes + 2 * kPairBytes));
    lane3 = _mm256_xor_si256(foldPair(lane3, kStrideStep), loadPair(bytes + 3 * kPairBytes));
  }
  // The step's eight blocks in order, the first folded over the seven after it.
  const __m128i blocks[] = {
      _mm256_castsi256_si128(lane0), _mm256_extracti128_si256(lane0, 1),
      _mm256_castsi256_si128(lane1), _mm256_extracti128_si256(lane1, 1),
      _mm256_castsi256_si128(lane2), _mm256_extracti128_si256(lane2, 1),
      _mm256_castsi256_si128(lane3), _mm256_extracti128_si256(lane3, 1),
  };
  constexpr size_t kBlocks = sizeof(blocks) / sizeof(blocks[0]);
  __m128i sum = blocks[kBlocks - 1];
  for (size_t i = 0; i + 1 < kBlocks; ++i) {
    sum = _mm_xor_si128(sum,
                        fold(blocks[i], foldBy(static_cast<unsigned>(8 * kLaneBytes * (kBlocks - 1 - i)))));
  }
  return finishFold(sum, bytes, size);
}

bool hasCarrylessMultiply() noexcept {
  static const bool supported = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  return supported;
}

bool hasWideCarrylessMultiply() noexcept {
  static const bool supported =
      hasCarrylessMultiply() && __builtin_cpu_supports("vpclmulqdq") && __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace crc16_detail

uint16_t crc16CcittFalseUpdate(uint16_t crc, const void* data, size_t size) noexcept {
#ifdef OXMIRA_CRC16_CARRYLESS
  if (size >= 2 * crc16_detail::kWideStride && crc16_detail::hasWideCarrylessMultiply()) {
    return crc16_detail::wideCarrylessUpdate(crc, static_cast<const uint8_t*>(data), size);
  }
  if (size >= 2 * crc16_detail::kStride && crc16_detail::hasCarrylessMultiply()) {
    return crc16_detail::carrylessUpdate(crc, static_cast<const uint8_t*>(data), size);
  }
#endif
  return crc16_detail::tableUpdate(crc, data, size);
}

namespace {

// a × b modulo the polynomial, both read as polynomials of degree below 16.
uint16_t multiplyModulo(uint16_t a, uint16_t b) noexcept {
  uint16_t product = 0;
  for (int bit = 15; bit >= 0; --bit) {
    product = static_cast<uint16_t>((product & 0x8000) != 0 ? (product << 1) ^ crc16_detail::kPolynomial
                                                            : product << 1);
    if (((b >> bit) & 1) != 0) product ^= a;
  }
  return product;
}

}  // namespace

uint16_t crc16CcittFalseCombine(uint16_t crc, uint16_t next, uint64_t size) noexcept {
  // The sum is linear: continuing `crc` over the bytes is continuing it over as many zero bytes, which
  // multiplies it by x^(8 size), plus the bytes' own sum from 0.
  uint16_t shift = 1;
  uint16_t power = 0x0100;  // x^8, squared for each bit of `size`
  for (; size != 0; size >>= 1) {
    if ((size & 1) != 0) shift = multiplyModulo(shift, power);
    power = multiplyModulo(power, power);
  }
  return static_cast<uint16_t>(multiplyModulo(crc, shift) ^ next);
}

uint16_t crc16CcittFalse(const void* data, size_t size) noexcept {
  return crc16CcittFalseUpdate(0xFFFF, data, size);
}

}  // namespace oxmira
