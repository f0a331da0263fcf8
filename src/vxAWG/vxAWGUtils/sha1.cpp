/*
 * Reduces a byte stream to five 32-bit words by folding it into `state_` in blocks of 64 bytes.
 * `update` hands whole blocks to `compressBlocks` and keeps a shorter rest in `block_`; `finish`
 * pads through `update` itself, so the last block takes the same path. The constructor settles
 * once whether blocks go to the SHA instructions or to the portable `compress`. Both leave the
 * same state, so the choice affects speed only.
 */
#include "vxAWG/vxAWGUtils/sha1.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>

namespace oxmira {
namespace sha1_detail {

// One group of four rounds of the SHA extensions: `e` takes the message words of the group, the other of the
// two alternating registers takes the state before the rounds, and the schedule of the later groups advances.
#define OXMIRA_SHA1_GROUP(k, e, other)                                                            \
  e = _mm_sha1nexte_epu32(e, m[(k) % 4]);                                                         \
  other = abcd;                                                                                   \
  if ((k) >= 3 && (k) <= 18) m[((k) + 1) % 4] = _mm_sha1msg2_epu32(m[((k) + 1) % 4], m[(k) % 4]); \
  abcd = _mm_sha1rnds4_epu32(abcd, e, (k) / 5);                                                   \
  if ((k) >= 1 && (k) <= 16) m[((k) + 3) % 4] = _mm_sha1msg1_epu32(m[((k) + 3) % 4], m[(k) % 4]); \
  if ((k) >= 2 && (k) <= 17) m[((k) + 2) % 4] = _mm_xor_si128(m[((k) + 2) % 4], m[(k) % 4]);

// The compression of whole blocks with the processor's SHA instructions.
__attribute__((target("sha,sse4.1,ssse3"))) void compressWithShaInstructions(uint32_t* state,
                                                                             const uint8_t* blocks,
                                                                             std::size_t count) {
  // Reverses all 16 bytes of a load: each big-endian word becomes a native one, and the first word
  // of the four lands in the top lane, where the SHA instructions look for it.
  const __m128i byteOrder = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  // 0x1B reverses the four lanes, so that state[0] sits on top; the same shuffle undoes it at the
  // end.
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  for (std::size_t block = 0; block < count; ++block, blocks += 64) {
    const __m128i savedAbcd = abcd;
    const __m128i savedE = e0;
    __m128i m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)), byteOrder);
    }
    __m128i e1;
    // The first group adds e plainly. `_mm_sha1nexte_epu32`, used from group 1 on, would first
    // rotate it by 30 bits, which is right only for an e derived from an earlier a.
    e0 = _mm_add_epi32(e0, m[0]);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    // The groups are written out because the round selector k / 5 must be a compile-time constant.
    // Four registers serve all 80 words: m[0] gets msg1 in group 1, the xor in group 2 and msg2 in
    // group 3, and then holds words 16 to 19 for group 4.
    OXMIRA_SHA1_GROUP(1, e1, e0)
    OXMIRA_SHA1_GROUP(2, e0, e1)
    OXMIRA_SHA1_GROUP(3, e1, e0)
    OXMIRA_SHA1_GROUP(4, e0, e1)
    OXMIRA_SHA1_GROUP(5, e1, e0)
    OXMIRA_SHA1_GROUP(6, e0, e1)
    OXMIRA_SHA1_GROUP(7, e1, e0)
    OXMIRA_SHA1_GROUP(8, e0, e1)
    OXMIRA_SHA1_GROUP(9, e1, e0)
    OXMIRA_SHA1_GROUP(10, e0, e1)
    OXMIRA_SHA1_GROUP(11, e1, e0)
    OXMIRA_SHA1_GROUP(12, e0, e1)
    OXMIRA_SHA1_GROUP(13, e1, e0)
    OXMIRA_SHA1_GROUP(14, e0, e1)
    OXMIRA_SHA1_GROUP(15, e1, e0)
    OXMIRA_SHA1_GROUP(16, e0, e1)
    OXMIRA_SHA1_GROUP(17, e1, e0)
    OXMIRA_SHA1_GROUP(18, e0, e1)
    OXMIRA_SHA1_GROUP(19, e1, e0)
    e0 = _mm_sha1nexte_epu32(e0, savedE);
    abcd = _mm_add_epi32(abcd, savedAbcd);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef OXMIRA_SHA1_GROUP

bool hasShaInstructions() {
  // Asked of the processor once; later calls read the stored answer.
  static const bool present = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return present;
}

}  // namespace sha1_detail

Sha1::Sha1(bool hardware) : hardware_(hardware && sha1_detail::hasShaInstructions()) {}

void Sha1::compressBlocks(const uint8_t* blocks, std::size_t count) {
  if (hardware_) {
    sha1_detail::compressWithShaInstructions(state_.data(), blocks, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) compress(blocks + 64 * i);
}

void Sha1::compress(const uint8_t* block) {
  std::array<uint32_t, 80> w{};
  for (std::size_t t = 0; t < 16; ++t) {
    w[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 | uint32_t{block[4 * t + 2]} << 8 |
           uint32_t{block[4 * t + 3]};
  }
  // Each later word depends on words up to 16 places back, so the table must be filled in
  // ascending order.
  for (std::size_t t = 16; t < 80; ++t) w[t] = std::rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (std::size_t t = 0; t < 80; ++t) {
    uint32_t f = 0;
    uint32_t k = 0;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    // Computed before the registers shift, since it needs the old a to e; the shift then runs from
    // e down to a so that no value is overwritten before it is passed on.
    const uint32_t next = std::rotl(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = std::rotl(b, 30);
    b = a;
    a = next;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha1::update(const uint8_t* bytes, std::size_t count) {
  // Counts padding as well, which is why `finish` takes its bit count before feeding any.
  totalBytes_ += count;
  // Whole blocks straight from the input once the buffered rest is empty.
  if (filled_ == 0 && count >= block_.size()) {
    // With an empty buffer, 150 bytes give two blocks compressed in place and 22 bytes kept. With
    // 10 bytes waiting, the same 150 go through `block_` as 54, 64 and 32.
    const std::size_t blocks = count / block_.size();
    compressBlocks(bytes, blocks);
    bytes += blocks * block_.size();
    count -= blocks * block_.size();
  }
  while (count > 0) {
    const std::size_t take = std::min(count, block_.size() - filled_);
    std::copy_n(bytes, take, block_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += take;
    bytes += take;
    count -= take;
    // A full buffer is compressed at once, so `filled_` is below 64 whenever `update` returns.
    if (filled_ == block_.size()) {
      compressBlocks(block_.data(), 1);
      filled_ = 0;
    }
  }
}

std::array<uint32_t, 5> Sha1::finish() {
  const uint64_t bits = totalBytes_ * 8;
  const uint8_t one = 0x80;
  // The marker byte and zeros bring the fill to 56, leaving eight bytes for the length. After 3
  // bytes of input that takes 52 zeros; after 60, three zeros complete the block and 56 more start
  // another.
  update(&one, 1);
  const uint8_t zero = 0;
  while (filled_ != 56) update(&zero, 1);
  std::array<uint8_t, 8> length{};
  for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(length.data(), length.size());
  // The length bytes have just completed the last block, so `state_` is final; it is copied out
  // before the reset below wipes it.
  const std::array<uint32_t, 5> digest = state_;
  *this = Sha1(hardware_);
  return digest;
}

}  // namespace oxmira
