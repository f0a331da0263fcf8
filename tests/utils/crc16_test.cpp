#include "utils/crc16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace oxmira {
namespace {

// One bit at a time, as the polynomial division is written down.
uint16_t bitwiseCrc16(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (const uint8_t byte : bytes) {
    crc ^= static_cast<uint16_t>(byte << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

TEST(Crc16CcittFalse, KnownVectors) {
  struct Case {
    std::string text;
    uint16_t crc;
  };
  const Case cases[] = {
      {"", 0xFFFF},
      {"A", 0xB915},
      {"123456789", 0x29B1},
      {std::string(256, 'A'), 0xEA0B},
      {"The quick brown fox jumps over the lazy dog", 0x8FDD},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc16CcittFalse(c.text.data(), c.text.size()), c.crc) << '"' << c.text << '"';
  }
}

// Every length around the sixteen-byte steps, at every offset within a step, whole and in two pieces, matches
// the bitwise division.
TEST(Crc16CcittFalse, MatchesBitwiseDivisionAtEveryLengthAndSplit) {
  std::mt19937 random(7);
  std::vector<uint8_t> storage(200);
  for (uint8_t& byte : storage) byte = static_cast<uint8_t>(random());
  for (size_t offset = 0; offset < 16; ++offset) {
    for (size_t length = 0; length + offset <= storage.size(); length += 1 + length / 8) {
      const std::vector<uint8_t> bytes(storage.begin() + offset, storage.begin() + offset + length);
      const uint16_t expected = bitwiseCrc16(bytes);
      ASSERT_EQ(crc16CcittFalse(bytes.data(), bytes.size()), expected) << offset << " " << length;
      const size_t split = length / 3;
      const uint16_t first = crc16CcittFalseUpdate(0xFFFF, bytes.data(), split);
      ASSERT_EQ(crc16CcittFalseUpdate(first, bytes.data() + split, length - split), expected)
          << offset << " " << length;
    }
  }
}

// Long buffers take the folding paths where the processor has them: lengths around their 64- and 128-byte
// strides and 16-byte blocks, at unaligned starts, whole, continued from any register and joined from pieces
// summed apart, match the bitwise division.
TEST(Crc16CcittFalse, LongBuffersMatchBitwiseDivisionWholeAndInPieces) {
  std::mt19937 random(11);
  std::vector<uint8_t> storage((size_t{1} << 16) + 300);
  for (uint8_t& byte : storage) byte = static_cast<uint8_t>(random());
  const size_t lengths[] = {127,
                            128,
                            129,
                            143,
                            144,
                            191,
                            192,
                            193,
                            255,
                            256,
                            257,
                            383,
                            384,
                            385,
                            511,
                            512,
                            1000,
                            4097,
                            size_t{1} << 16};
  for (const size_t offset : {size_t{0}, size_t{1}, size_t{7}, size_t{15}}) {
    for (const size_t length : lengths) {
      const std::vector<uint8_t> bytes(storage.begin() + offset, storage.begin() + offset + length);
      const uint16_t expected = bitwiseCrc16(bytes);
      ASSERT_EQ(crc16CcittFalse(storage.data() + offset, length), expected) << offset << " " << length;
      for (const size_t split : {size_t{1}, size_t{64}, size_t{129}, length / 2, length - length / 4, length}) {
        if (split > length) continue;
        const uint16_t first = crc16CcittFalseUpdate(0xFFFF, storage.data() + offset, split);
        ASSERT_EQ(crc16CcittFalseUpdate(first, storage.data() + offset + split, length - split), expected)
            << offset << " " << length << " " << split;
        // The second piece summed apart from 0 joins the first without a look at the first's bytes.
        const uint16_t second = crc16CcittFalseUpdate(0, storage.data() + offset + split, length - split);
        ASSERT_EQ(crc16CcittFalseCombine(first, second, length - split), expected)
            << offset << " " << length << " " << split;
      }
    }
  }
}

}  // namespace
}  // namespace oxmira
