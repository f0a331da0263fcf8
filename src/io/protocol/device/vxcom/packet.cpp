#include "io/protocol/device/vxcom/packet.h"

#include <fmt/format.h>

#include "logging/log_record.h"

namespace oxmira::vxcom {

DataLength bytesToDataLength(std::size_t bytes) noexcept {
  return DataLength(static_cast<std::uint32_t>(bytes / 4));
}
std::uint64_t dataLengthToBytes(DataLength length) noexcept {
  return std::uint64_t{length.value()} * 4;
}
std::uint32_t vxcomWordsToBytes(Words words) noexcept {
  return words.value() * 4;
}

PacketHeader::PacketHeader(ProtocolVersion version, Timestamp timestamp, PacketCount count,
                           PacketCountOther countOther)
    : word1_(std::uint32_t{version.value()} << 28),
      timestamp_(timestamp.value()),
      packetCount_(count.value()),
      packetCountOther_(countOther.value()) {}

void PacketHeader::setDataLength(DataLength length) noexcept {
  word1_ = (word1_ & 0xFF000000u) | (length.value() & 0x00FFFFFFu);
}

bool PacketHeader::isValid(const PacketHeader& header) noexcept {
  return header.magic_ == expectedMagicNumber() && header.packetSizeBytes() <= kMaxPacketBytes;
}

std::optional<PacketHeader> PacketHeader::read(ConstBufferView bytes) noexcept {
  if (bytes.size() < kSize || bytes.data() == nullptr) {
    return std::nullopt;
  }
  const std::uint8_t* p = bytes.data();
  PacketHeader header;
  header.magic_ = readLe<std::uint32_t>(p + 0);
  header.word1_ = readLe<std::uint32_t>(p + 4);
  header.timestamp_ = readLe<std::uint64_t>(p + 8);
  header.packetCount_ = readLe<std::uint16_t>(p + 16);
  header.packetCountOther_ = readLe<std::uint16_t>(p + 18);
  return header;
}

std::optional<PacketHeader> PacketHeader::safelyOverlay(ConstBufferView bytes) {
  auto header = read(bytes);
  if (!header) {
    return std::nullopt;
  }
  if (isValid(*header)) {
    if (header->packetSizeBytes() <= bytes.size()) {
      return header;
    }
    // The rest of the packet is not there: a reader that trusted the header would read past the bytes.
    logging::detail::LogRecord(logging::Severity::debug)
        << "Packet header claims " << header->packetSizeBytes() << " bytes, but only " << bytes.size()
        << " are there.";
    return std::nullopt;
  }
  logging::detail::LogRecord(logging::Severity::debug)
      << fmt::format("Packet header is invalid. Magic number: '0x{:04x}' (expected '0x{:04x}').",
                     header->magic(), expectedMagicNumber())
      << " Packet size: " << header->packetSizeBytes() << "(expected <=" << kMaxPacketBytes << ")";
  return std::nullopt;
}

std::size_t SerdeTrait<PacketHeader>::serialize(BufferView& out, const PacketHeader& header) {
  std::uint8_t* p = out.data();
  writeLe<std::uint32_t>(p + 0, header.magic());
  writeLe<std::uint32_t>(p + 4, (std::uint32_t{header.protocolVersion().value()} << 28) |
                                    (header.discard() ? 1u << 26 : 0u) |
                                    (header.corrupted() ? 1u << 25 : 0u) | (header.lossy() ? 1u << 24 : 0u) |
                                    header.dataLength().value());
  writeLe<std::uint64_t>(p + 8, header.timestamp().value());
  writeLe<std::uint16_t>(p + 16, header.packetCount().value());
  writeLe<std::uint16_t>(p + 18, header.packetCountOther().value());
  out = out.subspan(PacketHeader::kSize);
  return PacketHeader::kSize;
}

BlockHeader::BlockHeader(Address address, std::uint32_t requestMode, MsgId msgId, DataLength dataLength,
                         bool hasData)
    : msgId_(msgId.value()),
      flags_(static_cast<std::uint8_t>(kFirst | kLast | (hasData ? 0 : kNoData))),
      dataLength_(dataLength.value()),
      addressWord_((address.value() & ~3u) | (requestMode & 3u)) {}

void BlockHeader::setAddress(Address address) noexcept {
  addressWord_ = (address.value() & ~3u) | (addressWord_ & 3u);
}

void BlockHeader::setRequestMode(std::uint32_t mode) noexcept {
  addressWord_ = (addressWord_ & ~3u) | (mode & 3u);
}

std::optional<BlockHeader> BlockHeader::read(ConstBufferView bytes) noexcept {
  if (bytes.size() < kSize || bytes.data() == nullptr) {
    return std::nullopt;
  }
  const std::uint8_t* p = bytes.data();
  BlockHeader header;
  header.msgId_ = readLe<std::uint16_t>(p + 0);
  header.flags_ = p[2];
  header.reserved_ = p[3];
  header.dataLength_ = readLe<std::uint32_t>(p + 4);
  header.addressWord_ = readLe<std::uint32_t>(p + 8);
  return header;
}

std::size_t SerdeTrait<BlockHeader>::serialize(BufferView& out, const BlockHeader& header) {
  std::uint8_t* p = out.data();
  writeLe<std::uint16_t>(p + 0, header.msgId_);
  p[2] = header.flags_;
  p[3] = header.reserved_;
  writeLe<std::uint32_t>(p + 4, header.dataLength_);
  writeLe<std::uint32_t>(p + 8, header.addressWord_);
  out = out.subspan(BlockHeader::kSize);
  return BlockHeader::kSize;
}

}  // namespace oxmira::vxcom
