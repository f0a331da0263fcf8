#include "io/protocol/device/vxcom/vector_header.h"

#include <istream>
#include <ostream>

namespace oxmira::vxcom {
namespace {
constexpr std::uint32_t kTerminationBit = 0x80000000u;
}  // namespace

std::optional<VectorHeader> readVectorHeader(ConstBufferView bytes) noexcept {
  if (bytes.size() < VectorHeader::kSize || bytes.data() == nullptr) {
    return std::nullopt;
  }
  const std::uint8_t* p = bytes.data();
  VectorHeader header;
  header.frameCount = readLe<std::uint32_t>(p + 0);
  header.index = readLe<std::uint32_t>(p + 4);
  header.type = static_cast<VXVectorElementType_enum>(readLe<std::uint32_t>(p + 8));
  header.totalByteLength = readLe<std::uint32_t>(p + 12);
  header.terminationWord = readLe<std::uint32_t>(p + 16);
  header.offset = readLe<std::uint32_t>(p + 20);
  header.extraInfo = readLe<std::uint32_t>(p + 24);
  header.extraHeaderInfo = readLe<std::uint32_t>(p + 28);
  return header;
}

std::size_t writeVectorHeader(BufferView& out, const VectorHeader& header) {
  std::uint8_t* p = out.data();
  writeLe<std::uint32_t>(p + 0, header.frameCount);
  writeLe<std::uint32_t>(p + 4, header.index);
  writeLe<std::uint32_t>(p + 8, static_cast<std::uint32_t>(header.type));
  writeLe<std::uint32_t>(p + 12, header.totalByteLength);
  writeLe<std::uint32_t>(p + 16, header.terminationWord);
  writeLe<std::uint32_t>(p + 20, header.offset);
  writeLe<std::uint32_t>(p + 24, header.extraInfo);
  writeLe<std::uint32_t>(p + 28, header.extraHeaderInfo);
  out = out.subspan(VectorHeader::kSize);
  return VectorHeader::kSize;
}

std::uint8_t getExtraInfoType(const VectorHeader& header) noexcept {
  return static_cast<std::uint8_t>(header.extraInfo >> 24);
}
std::uint32_t getExtraInfoData(const VectorHeader& header) noexcept {
  return header.extraInfo & 0x00FFFFFFu;
}

std::uint32_t getExtraHeaderLength(std::uint32_t extraHeaderInfo) noexcept {
  return extraHeaderInfo & 0xFFFFu;
}
std::uint32_t getExtraHeaderLength(const VectorHeader& header) noexcept {
  return getExtraHeaderLength(header.extraHeaderInfo);
}
std::uint32_t getExtraHeaderByteSize(std::uint32_t extraHeaderInfo) noexcept {
  return 4 * getExtraHeaderLength(extraHeaderInfo);
}
std::uint32_t getExtraHeaderByteSize(const VectorHeader& header) noexcept {
  return getExtraHeaderByteSize(header.extraHeaderInfo);
}

SemVer decodeExtraHeaderVersion(std::uint8_t byte) {
  return SemVer(byte / 32u, byte % 32u, 0);
}
SemVer getExtraHeaderVersion(std::uint32_t extraHeaderInfo) {
  return decodeExtraHeaderVersion(static_cast<std::uint8_t>((extraHeaderInfo >> 16) & 0xFFu));
}
SemVer getExtraHeaderVersion(const VectorHeader& header) {
  return getExtraHeaderVersion(header.extraHeaderInfo);
}

std::uint8_t encodeExtraHeaderVersion(const SemVer& version) noexcept {
  return static_cast<std::uint8_t>(version.major() * 32 + version.minor());
}

std::uint32_t getPayloadOffset(const VectorHeader& header) noexcept {
  return header.index == 0 ? static_cast<std::uint32_t>(VectorHeader::kSize) + getExtraHeaderByteSize(header)
                           : static_cast<std::uint32_t>(VectorHeader::kSize);
}

bool isLastFrame(const VectorHeader& header) noexcept {
  return header.frameCount == 0 || header.index == header.frameCount - 1;
}

bool getTerminationFlag(const VectorHeader& header) noexcept {
  return (header.terminationWord & kTerminationBit) != 0;
}
void setTerminationFlag(VectorHeader& header) noexcept {
  header.terminationWord |= kTerminationBit;
}

std::string toString(ClientWireProtocol protocol) {
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      return "binmsg";
    case ClientWireProtocol::capnp:
      return "capnp";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, ClientWireProtocol protocol) {
  return out << toString(protocol);
}

std::istream& operator>>(std::istream& in, ClientWireProtocol& protocol) {
  std::string word;
  if (!(in >> word)) {
    return in;
  }
  if (auto parsed = clientWireProtocolFromString(word)) {
    protocol = *parsed;
  } else {
    in.setstate(std::ios::failbit);
  }
  return in;
}

std::optional<ClientWireProtocol> clientWireProtocolFromString(std::string_view text) {
  if (text == "binmsg") {
    return ClientWireProtocol::binmsg;
  }
  if (text == "capnp") {
    return ClientWireProtocol::capnp;
  }
  return std::nullopt;
}

}  // namespace oxmira::vxcom
