/*
 * Checks the packet and block headers of the wire protocol and the mapping of device nack codes to
 * API results and messages. Packet tests overlay a header on raw bytes and expect a refusal unless
 * size, magic and claimed length agree. Both header types are also serialised into a buffer and
 * read back, which fixes the byte order and the packing of flags, lengths and versions into shared
 * words. The nack tests are independent of the headers and cover codes outside the known range.
 */
#include "io/protocol/device/vxcom/packet.h"
#include "io/protocol/device/vxcom/nack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace oxmira::vxcom {
namespace {

// A header and the payload it claims (4 bytes per data-length unit), plus 3 bytes of unaligned tail.
std::vector<std::uint8_t> packetBytes(std::uint32_t magic, std::uint32_t word1) {
  // Only the low 24 bits are a length; the byte above carries flags and version. The cap of 20000
  // bytes limits the allocation for large lengths but still covers every size the validation table
  // cuts out.
  const std::size_t payload = std::size_t{word1 & 0xFFFFFFu} * 4;
  std::vector<std::uint8_t> bytes(PacketHeader::kSize + std::min<std::size_t>(payload, 20000) + 3, 0xEE);
  writeLe<std::uint32_t>(bytes.data(), magic);
  writeLe<std::uint32_t>(bytes.data() + 4, word1);
  writeLe<std::uint64_t>(bytes.data() + 8, 0x1122334455667788ull);
  writeLe<std::uint16_t>(bytes.data() + 16, 7);
  writeLe<std::uint16_t>(bytes.data() + 18, 9);
  return bytes;
}

TEST(PacketHeaderTest, ReadsFieldsFromUnalignedBytes) {
  auto bytes = packetBytes(0x5A47, 0x7500000Au);
  // Shift by one byte so that the header starts at an odd address.
  std::vector<std::uint8_t> shifted(1, 0);
  shifted.insert(shifted.end(), bytes.begin(), bytes.end());
  const auto header = PacketHeader::safelyOverlay(ConstBufferView(shifted).subspan(1));
  ASSERT_TRUE(header);
  // In 0x7500000A the low 24 bits give 10 words or 40 bytes, which with the 20-byte header makes
  // 60. The top digit 7 is the protocol version, and the 5 beside it sets lossy and discard but
  // not corrupted.
  EXPECT_EQ(header->dataLength().value(), 10u);
  EXPECT_EQ(header->payloadSizeBytes(), 40u);
  EXPECT_EQ(header->packetSizeBytes(), 60u);
  EXPECT_TRUE(header->lossy());
  EXPECT_FALSE(header->corrupted());
  EXPECT_TRUE(header->discard());
  EXPECT_EQ(header->protocolVersion().value(), 7u);
  EXPECT_EQ(header->timestamp().value(), 0x1122334455667788ull);
  EXPECT_EQ(header->packetCount().value(), 7u);
  EXPECT_EQ(header->packetCountOther().value(), 9u);
}

TEST(PacketHeaderTest, ValidationTable) {
  // The largest valid packet is 20 + 4091 * 4 = 16384 bytes. One more word is refused even when
  // all 16388 bytes are there. 0x12345A47 shows that the magic is compared over all 32 bits, not
  // just the lower half.
  struct Case {
    std::size_t size;
    std::uint32_t magic;
    std::uint32_t dataLength;
    bool valid;
  };
  // Sizes are the bytes handed in; a packet whose claimed size exceeds them is refused.
  const Case cases[] = {
      {19, 0x5A47, 0, false},                                     // too short: refused without reading
      {20, 0x5A47, 0, true},        {16384, 0x5A47, 4091, true},  // 16384 bytes
      {16383, 0x5A47, 4091, false}, {20, 0x5A47, 1, false},       // header alone, one data word claimed
      {24, 0x5A47, 1, true},        {16388, 0x5A47, 4092, false}, {20, 0x12345A47, 0, false},
      {20, 0x5A48, 0, false},       {20000, 0x5A47, 5000, false},
  };
  for (const auto& c : cases) {
    auto bytes = packetBytes(c.magic, c.dataLength);
    const auto header = PacketHeader::safelyOverlay(ConstBufferView(bytes).first(c.size));
    EXPECT_EQ(header.has_value(), c.valid) << c.size << ' ' << c.magic << ' ' << c.dataLength;
  }
  EXPECT_FALSE(PacketHeader::safelyOverlay(ConstBufferView()).has_value());
}

TEST(PacketHeaderTest, ConstructionDataLengthAndSerialisation) {
  PacketHeader header(ProtocolVersion(3), Timestamp(0x0102030405060708ull), PacketCount(0x1234),
                      PacketCountOther(0xABCD));
  // The length is cut to 24 bits, so 0x01000005 becomes 5. Without the mask bit 24 would leak into
  // the byte that also holds the version.
  header.setDataLength(DataLength(0x01000005));
  EXPECT_EQ(header.dataLength().value(), 5u);
  EXPECT_EQ(header.protocolVersion().value(), 3u);
  std::array<std::uint8_t, 24> out{};
  BufferView span(out);
  EXPECT_EQ(SerdeTrait<PacketHeader>::serialize(span, header), 20u);
  EXPECT_EQ(span.size(), 4u);
  const std::array<std::uint8_t, 20> expected{0x47, 0x5A, 0,    0,    0x05, 0,    0,    0x30, 0x08, 0x07,
                                              0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x34, 0x12, 0xCD, 0xAB};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
  const auto back = PacketHeader::read(ConstBufferView(out));
  ASSERT_TRUE(back);
  EXPECT_TRUE(PacketHeader::isValid(*back));
  EXPECT_EQ(back->packetCountOther().value(), 0xABCDu);
}

TEST(BlockHeaderTest, FlagsAddressAndSizes) {
  // The address and request mode share a word: 0x101E loses its two low bits, and read mode 1
  // takes their place. Without the data flag the length of 9 does not count as payload, so the
  // block is just its 12-byte header.
  BlockHeader noData(Address(0x101E), RequestModeRead, MsgId(5), DataLength(9), false);
  EXPECT_EQ(noData.flags(), 0x45);
  EXPECT_EQ(noData.payloadSizeBytes(), 0u);
  EXPECT_EQ(noData.blockSizeBytes(), 12u);
  EXPECT_EQ(noData.address().value(), 0x101Cu);
  EXPECT_EQ(noData.requestMode(), 1u);
  EXPECT_TRUE(noData.isReadRequest());
  EXPECT_FALSE(noData.isSuccess());

  noData.setHasData();
  noData.setSuccess();
  // setAddress stores the whole word, so the low bits of 0x2003 replace the request mode with 3. A
  // caller who wants another mode must set it after the address, which setRequestMode leaves
  // intact.
  noData.setAddress(Address(0x2003));
  EXPECT_EQ(noData.address().value(), 0x2000u);
  EXPECT_EQ(noData.requestMode(), 3u);
  EXPECT_EQ(noData.blockSizeBytes(), 12u + 36u);
  noData.setRequestMode(0);
  EXPECT_EQ(noData.address().value(), 0x2000u);
  noData.resetFirst();
  noData.setMiddle();
  noData.resetLast();
  EXPECT_FALSE(noData.isFirst());
  EXPECT_TRUE(noData.isMiddle());
  EXPECT_FALSE(noData.isLast());

  std::array<std::uint8_t, 12> out{};
  BufferView span(out);
  SerdeTrait<BlockHeader>::serialize(span, noData);
  const auto back = BlockHeader::read(ConstBufferView(out));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->msgId().value(), 5u);
  EXPECT_EQ(back->flags(), noData.flags());
  EXPECT_EQ(back->address().value(), 0x2000u);
  EXPECT_FALSE(BlockHeader::read(ConstBufferView(out).first(11)).has_value());

  // Bytes convert to words by rounding down, 15 / 4 = 3, so a partial word is lost. The way back
  // is computed in 64 bits, because 0xFFFFFFFF * 4 would overflow 32.
  EXPECT_EQ(bytesToDataLength(15).value(), 3u);
  EXPECT_EQ(dataLengthToBytes(DataLength(0xFFFFFFFFu)), 0x3FFFFFFFCull);
  EXPECT_EQ(vxcomWordsToBytes(Words(3)), 12u);
}

TEST(NackTest, ResultCodesAndMessages) {
  struct Case {
    int nack;
    std::uint32_t result;
  };
  // Codes 0 to 23 are added to 0x9000, and -1 to -3 become 0x9101 to 0x9103. From 24 on the result
  // is 0x9103, the same as for -3, so the original number can't be recovered from it.
  for (const Case& c : {Case{-3, 0x9103}, Case{-2, 0x9102}, Case{-1, 0x9101}, Case{0, 0x9000},
                        Case{23, 0x9017}, Case{24, 0x9103}, Case{1000, 0x9103}}) {
    EXPECT_EQ(toVxResult(static_cast<GenericNack>(c.nack)), c.result) << c.nack;
  }
  const auto& generic = genericNackCategory();
  EXPECT_EQ(generic.message(0), generic.message(-1));
  EXPECT_EQ(generic.message(16), "Command timed out (nack)");
  EXPECT_EQ(generic.message(99), "An unknown error occurred on the device, please report");
  EXPECT_EQ(synthNackCategory().message(7), "Unexpected synthesizer issue");

  const NackCode synth{0x01010000u};
  EXPECT_EQ(format_as(synth), "vx:fw:synth:1");
  EXPECT_EQ(synth.asErrorCode().message(),
            "Synthesizer center frequency adjusted to the nearest multiple of 200 MHz instead of the "
            "requested value");
  // The low part 0x12 is the 18 in the text; the leading 0x02 does not appear there.
  // asVxApiErrorCode turns a recognised code into an API error and falls back to the unknown error
  // for others such as 0xFF.
  const NackCode generic2{0x02000012u};
  EXPECT_EQ(format_as(generic2), "vx:fw:18");
  EXPECT_TRUE(generic2.isRecognized());
  EXPECT_EQ(generic2.asVxApiErrorCode(), make_error_code(VX_DEVICE_ERROR_BUSY));
  const NackCode unknown{0x000000FFu};
  EXPECT_FALSE(unknown.isRecognized());
  EXPECT_EQ(unknown.asVxApiErrorCode(), make_error_code(VX_DEVICE_ERROR_UNKNOWN));
}

}  // namespace
}  // namespace oxmira::vxcom
