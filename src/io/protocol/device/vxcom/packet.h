#pragma once
// Packets of the instruments' device protocol: a 20-byte `PacketHeader` followed by blocks, each a
// 12-byte `BlockHeader` and its payload. All lengths in headers count 32-bit words. Headers are read
// by copying their fields out of the received bytes (never by overlaying a struct on the buffer)
// and written by serialising them field by field, little-endian.
//
// PacketHeader:
//   0 uint32 magic              always 0x00005A47 (the whole word is compared)
//   4 uint32 word 1             bits 0-23 dataLength (words after the header), bit 24 lossy,
//                               bit 25 corrupted, bit 26 discard, bits 28-31 protocolVersion
//   8 uint64 timestamp
//  16 uint16 packetCount
//  18 uint16 packetCountOther
// BlockHeader:
//   0 uint16 msgId
//   2 uint8  flags              bit 0 last, 1 middle, 2 first, 3 disabled, 4 stream, 5 corrupted, 6 no data
//   3 uint8  reserved (0)
//   4 uint32 dataLength         payload in words
//   8 uint32 address word       bits 2-31 address, bits 0-1 request mode (bit 0 read request, bit 1 success)

#include <cstdint>
#include <optional>
#include <string>

#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/device/vxcom/serde.h"
#include "utils/typed_value.h"

namespace oxmira::vxcom {

struct AddressTag {};
struct MsgIdTag {};
struct DataLengthTag {};
struct WordTag {};
struct ProtocolVersionTag {};
struct TimestampTag {};
struct PacketCountTag {};
struct PacketCountOtherTag {};

using Address = TypedValue<std::uint32_t, AddressTag>;
using MsgId = TypedValue<std::uint16_t, MsgIdTag>;
using DataLength = TypedValue<std::uint32_t, DataLengthTag>;
using Words = TypedValue<std::uint32_t, WordTag>;
using ProtocolVersion = TypedValue<std::uint16_t, ProtocolVersionTag>;
using Timestamp = TypedValue<std::uint64_t, TimestampTag>;
using PacketCount = TypedValue<std::uint16_t, PacketCountTag>;
using PacketCountOther = TypedValue<std::uint16_t, PacketCountOtherTag>;

// bytes / 4, the remainder dropped.
DataLength bytesToDataLength(std::size_t bytes) noexcept;
std::uint64_t dataLengthToBytes(DataLength length) noexcept;
std::uint32_t vxcomWordsToBytes(Words words) noexcept;

class PacketHeader {
 public:
  static constexpr std::size_t kSize = 20;
  static constexpr std::size_t kMaxPacketBytes = 16384;
  static constexpr std::uint32_t expectedMagicNumber() noexcept { return 0x5A47; }

  PacketHeader() = default;
  PacketHeader(ProtocolVersion version, Timestamp timestamp, PacketCount count, PacketCountOther countOther);

  // Replaces bits 0-23 with the low 24 bits of the length; flags and version stay.
  void setDataLength(DataLength length) noexcept;

  std::uint32_t magic() const noexcept { return magic_; }
  DataLength dataLength() const noexcept { return DataLength(word1_ & 0x00FFFFFFu); }
  std::uint64_t payloadSizeBytes() const noexcept { return dataLengthToBytes(dataLength()); }
  std::uint64_t packetSizeBytes() const noexcept { return kSize + payloadSizeBytes(); }
  bool lossy() const noexcept { return (word1_ >> 24) & 1u; }
  bool corrupted() const noexcept { return (word1_ >> 25) & 1u; }
  bool discard() const noexcept { return (word1_ >> 26) & 1u; }
  ProtocolVersion protocolVersion() const noexcept {
    return ProtocolVersion(static_cast<std::uint16_t>(word1_ >> 28));
  }
  Timestamp timestamp() const noexcept { return Timestamp(timestamp_); }
  PacketCount packetCount() const noexcept { return PacketCount(packetCount_); }
  PacketCountOther packetCountOther() const noexcept { return PacketCountOther(packetCountOther_); }

  // Magic 0x5A47 and a packet of at most 16384 bytes.
  static bool isValid(const PacketHeader& header) noexcept;
  // The header at the start of the bytes, copied out; nothing (without a log record) for fewer than
  // 20 bytes, nothing with a debug record for a wrong magic word, an oversized packet or bytes that do not
  // hold the whole packet the header claims.
  static std::optional<PacketHeader> safelyOverlay(ConstBufferView bytes);
  // The fields as they stand in the first 20 bytes; nothing for fewer bytes.
  static std::optional<PacketHeader> read(ConstBufferView bytes) noexcept;

 private:
  std::uint32_t magic_ = expectedMagicNumber();
  std::uint32_t word1_ = 0;
  std::uint64_t timestamp_ = 0;
  std::uint16_t packetCount_ = 0;
  std::uint16_t packetCountOther_ = 0;
};

enum RequestMode : std::uint32_t {
  RequestModeNone = 0,
  RequestModeRead = 1,
  RequestModeSuccess = 2,
};

class BlockHeader {
 public:
  static constexpr std::size_t kSize = 12;

  BlockHeader() = default;
  // Flags first and last; no-data exactly when `hasData` is false.
  BlockHeader(Address address, std::uint32_t requestMode, MsgId msgId, DataLength dataLength, bool hasData);

  void setAddress(Address address) noexcept;
  void setRequestMode(std::uint32_t mode) noexcept;
  void setMsgId(MsgId id) noexcept { msgId_ = id.value(); }
  void setDataLength(DataLength length) noexcept { dataLength_ = length.value(); }
  void setFirst() noexcept { flags_ |= kFirst; }
  void resetFirst() noexcept { flags_ &= ~kFirst; }
  void setMiddle() noexcept { flags_ |= kMiddle; }
  void resetMiddle() noexcept { flags_ &= ~kMiddle; }
  void setLast() noexcept { flags_ |= kLast; }
  void resetLast() noexcept { flags_ &= ~kLast; }
  void setHasData() noexcept { flags_ &= ~kNoData; }
  void setNoData() noexcept { flags_ |= kNoData; }
  void setSuccess() noexcept { addressWord_ |= RequestModeSuccess; }

  MsgId msgId() const noexcept { return MsgId(msgId_); }
  std::uint8_t flags() const noexcept { return flags_; }
  DataLength dataLength() const noexcept { return DataLength(dataLength_); }
  Address address() const noexcept { return Address(addressWord_ & ~3u); }
  std::uint32_t requestMode() const noexcept { return addressWord_ & 3u; }
  bool isFirst() const noexcept { return flags_ & kFirst; }
  bool isMiddle() const noexcept { return flags_ & kMiddle; }
  bool isLast() const noexcept { return flags_ & kLast; }
  bool isDisabled() const noexcept { return flags_ & kDisabled; }
  bool isStream() const noexcept { return flags_ & kStream; }
  bool isCorrupted() const noexcept { return flags_ & kCorrupted; }
  bool hasData() const noexcept { return !(flags_ & kNoData); }
  bool isSuccess() const noexcept { return addressWord_ & RequestModeSuccess; }
  bool isReadRequest() const noexcept { return addressWord_ & RequestModeRead; }
  std::uint64_t payloadSizeBytes() const noexcept { return hasData() ? dataLengthToBytes(dataLength()) : 0; }
  std::uint64_t blockSizeBytes() const noexcept { return kSize + payloadSizeBytes(); }
  static constexpr std::size_t sizeBytes() noexcept { return kSize; }

  // The fields as they stand in the first 12 bytes; nothing for fewer bytes.
  static std::optional<BlockHeader> read(ConstBufferView bytes) noexcept;

 private:
  static constexpr std::uint8_t kLast = 1u << 0;
  static constexpr std::uint8_t kMiddle = 1u << 1;
  static constexpr std::uint8_t kFirst = 1u << 2;
  static constexpr std::uint8_t kDisabled = 1u << 3;
  static constexpr std::uint8_t kStream = 1u << 4;
  static constexpr std::uint8_t kCorrupted = 1u << 5;
  static constexpr std::uint8_t kNoData = 1u << 6;

  friend struct SerdeTrait<BlockHeader>;

  std::uint16_t msgId_ = 0;
  std::uint8_t flags_ = 0;
  std::uint8_t reserved_ = 0;
  std::uint32_t dataLength_ = 0;
  std::uint32_t addressWord_ = 0;
};

template <>
struct SerdeTrait<PacketHeader> {
  static constexpr std::size_t serializedSize() noexcept { return PacketHeader::kSize; }
  // The caller provides at least 20 bytes.
  static std::size_t serialize(BufferView& out, const PacketHeader& header);
};

template <>
struct SerdeTrait<BlockHeader> {
  static constexpr std::size_t serializedSize() noexcept { return BlockHeader::kSize; }
  static std::size_t serialize(BufferView& out, const BlockHeader& header);
};

}  // namespace oxmira::vxcom
