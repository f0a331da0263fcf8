#pragma once
// Vector transfers: a 32-byte `VectorHeader` describing one frame, followed by the frame's bytes.
// Frame 0 may carry a versioned extra header between the vector header and the samples; the result
// decoders (kvt_data.h) read it.
//
// Byte layout of the header (little-endian):
//   0  uint32 frameCount       number of frames of the transfer
//   4  uint32 index            index of this frame, from 0
//   8  uint32 type             element type (VXVectorElementType_enum)
//  12  uint32 totalByteLength  length of the whole vector in bytes
//  16  uint32 termination word bit 31: termination flag; bits 0-30 are passed through
//  20  uint32 offset           byte offset of this frame's payload within the vector
//  24  uint32 extra info       bits 0-23: extra-info data; bits 24-31: extra-info type
//  28  uint32 extra-header info bits 0-15: extra-header length in words; bits 16-20: minor version;
//                              bits 21-23: major version (so byte 30 is major*32+minor); bits 24-31 passed
//                              through

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "utils/from_string.h"
#include "version/version.h"

namespace oxmira::vxcom {

struct VectorHeader {
  using Type = VXVectorElementType_enum;
  static constexpr std::size_t kSize = 32;

  std::uint32_t frameCount = 0;
  std::uint32_t index = 0;
  Type type = VX_VECTOR_ELEMENT_TYPE_UINT8;
  std::uint32_t totalByteLength = 0;
  std::uint32_t terminationWord = 0;
  std::uint32_t offset = 0;
  std::uint32_t extraInfo = 0;
  std::uint32_t extraHeaderInfo = 0;

  VectorHeader() = default;
  // Every field 0 except the element type.
  explicit VectorHeader(Type elementType) : type(elementType) {}
  VectorHeader(std::uint32_t frameCount, std::uint32_t index, Type elementType, std::uint32_t totalByteLength,
               std::uint32_t offset)
      : frameCount(frameCount),
        index(index),
        type(elementType),
        totalByteLength(totalByteLength),
        offset(offset) {}

  friend bool operator==(const VectorHeader&, const VectorHeader&) = default;
};

// Copies the header out of the first 32 bytes; nothing when fewer bytes are given.
std::optional<VectorHeader> readVectorHeader(ConstBufferView bytes) noexcept;
// Writes the 32 header bytes to the front of `out` and advances it; `out` must hold at least 32 bytes.
std::size_t writeVectorHeader(BufferView& out, const VectorHeader& header);

std::uint8_t getExtraInfoType(const VectorHeader& header) noexcept;
std::uint32_t getExtraInfoData(const VectorHeader& header) noexcept;
// Extra-header length in 32-bit words.
std::uint32_t getExtraHeaderLength(const VectorHeader& header) noexcept;
std::uint32_t getExtraHeaderLength(std::uint32_t extraHeaderInfo) noexcept;
// Extra-header length in bytes (4 per word).
std::uint32_t getExtraHeaderByteSize(const VectorHeader& header) noexcept;
std::uint32_t getExtraHeaderByteSize(std::uint32_t extraHeaderInfo) noexcept;
SemVer getExtraHeaderVersion(const VectorHeader& header);
SemVer getExtraHeaderVersion(std::uint32_t extraHeaderInfo);
// The version byte: major in the top three bits, minor in the low five.
SemVer decodeExtraHeaderVersion(std::uint8_t byte);
std::uint8_t encodeExtraHeaderVersion(const SemVer& version) noexcept;
// Byte position of the payload within the frame: after the extra header in frame 0, else 32.
std::uint32_t getPayloadOffset(const VectorHeader& header) noexcept;
bool isLastFrame(const VectorHeader& header) noexcept;
bool getTerminationFlag(const VectorHeader& header) noexcept;
void setTerminationFlag(VectorHeader& header) noexcept;

// A received vector: its header (whose `type` holds the element type) and its bytes, extra header
// first, then the samples.
struct VectorData {
  VectorHeader header;
  std::vector<std::uint8_t> bytes;

  VectorData() = default;
  explicit VectorData(VXVectorElementType_enum elementType) : header(elementType) {}

  VXVectorElementType_enum elementType() const noexcept { return header.type; }
  ConstBufferView data() const noexcept { return {bytes.data(), bytes.size()}; }
  VectorData copy() const { return *this; }
};

// The protocol spoken with a data server.
enum class ClientWireProtocol : std::uint32_t { binmsg = 0, capnp = 1 };

std::string toString(ClientWireProtocol protocol);
std::ostream& operator<<(std::ostream& out, ClientWireProtocol protocol);
// Reads one word: "binmsg" or "capnp"; any other word sets the fail bit and keeps the value.
std::istream& operator>>(std::istream& in, ClientWireProtocol& protocol);
// Exact text only ("binmsg", "capnp"); anything else gives nothing.
std::optional<ClientWireProtocol> clientWireProtocolFromString(std::string_view text);

}  // namespace oxmira::vxcom

namespace oxmira {
template <>
struct FromStringConverter<vxcom::ClientWireProtocol> {
  static std::optional<vxcom::ClientWireProtocol> fromString(std::string_view text) {
    return vxcom::clientWireProtocolFromString(text);
  }
};
}  // namespace oxmira
