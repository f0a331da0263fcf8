#pragma once
// Frames of the binary-message protocol.
//
// After the text hello every byte exchanged with an older data server belongs to a frame: a 12-byte header
// followed by a payload. Frames follow each other without gaps; every integer is little-endian.
//
// Header (12 bytes):
//   0  u16 type       MessageType
//   2  u16 reserved   written as 0, ignored when read
//   4  u32 length     total frame length in bytes, the 12 header bytes included
//   8  u16 reference  MessageReference: 0 for unsolicited frames; a reply carries the reference of its request
//  10  u16 reserved   written as 0, ignored when read
//
// The payload of some message types begins with a node path: a u16 byte count L and L bytes of path text,
// without terminator; the rest of the payload is the frame's data. Whether a payload begins with a path is
// decided by the type alone (`blockHasPath`), in both directions. A text inside a payload is a u16 byte count
// followed by its bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oxmira::session_protocol {

// The 16-bit type code of a frame. "out": client to server, "in": server to client.
enum class MessageType : uint16_t {
  // in, reference 0: 6 bytes, u16 year, month and patch of the server's product version
  binaryHello = 1,
  // out: path pattern, u32 flags; reply listNodesReply
  listNodesRequest = 2,
  // in: text; the last byte is its terminator
  listNodesReply = 3,
  // out: path; replies commandStatus, then nodeValue
  getValueRequest = 4,
  // out: path; reply commandStatus, the value follows as streamed data
  getValueAsPollDataRequest = 5,
  // in: u32 status
  commandStatus = 6,
  // out: path, i64; set without device acknowledgement
  setIntegerRequest = 7,
  // out: path, f64
  setDoubleRequest = 8,
  // out: path, u32 byte count, bytes
  setBytesRequest = 9,
  // in: u32 status, first reply to a set
  setStatus = 10,
  // out: path; reply subscribeReply
  subscribeRequest = 11,
  subscribeReply = 12,
  // out: path; reply unsubscribeReply
  unsubscribeRequest = 13,
  unsubscribeReply = 14,
  // in: value frame (get replies, set acknowledgements, streamed values)
  nodeValue = 15,
  // in: u16 result code, then optionally u32 message byte count and the message
  errorReply = 16,
  // out: no payload; reply updateDevicesReply
  updateDevicesRequest = 17,
  updateDevicesReply = 18,
  // out: as the plain sets, acknowledged by the device
  syncSetIntegerRequest = 19,
  syncSetDoubleRequest = 20,
  syncSetBytesRequest = 21,
  // out: three texts (serial, interface, parameters); reply connectDeviceReply
  connectDeviceRequest = 22,
  connectDeviceReply = 23,
  // out: serial text; reply disconnectDeviceReply
  disconnectDeviceRequest = 24,
  disconnectDeviceReply = 25,
  // out: no payload; reply syncReply
  syncRequest = 26,
  syncReply = 27,
  // out, reference 0: path, u32 tag; no reply
  asyncSubscribeRequest = 28,
  asyncUnsubscribeRequest = 29,
  // out, reference 0: path, u32 tag; no reply
  asyncGetValueAsPollDataRequest = 30,
  // out: path, u64 total elements, u64 element offset, u32 elements, u8 element type, elements
  setVectorRequest = 31,
  // in: acknowledgement of one vector chunk
  setVectorReply = 32,
  // out: path pattern, u32 flags; reply listNodesJsonReply
  listNodesJsonRequest = 35,
  listNodesJsonReply = 36,
  // out: path pattern, u32 flags; replies getNodesCount, nodeValue or errorReply per node, getNodesEnd
  getNodesRequest = 37,
  // in: u32 number of nodes
  getNodesCount = 38,
  getNodesEnd = 39,
  // out: u32 1, u16 reference of the request to abandon (written without path prefix)
  cancelRequest = 40,
  // out: path, f64 real, f64 imaginary
  setComplexRequest = 48,
  syncSetComplexRequest = 49,
  // out: one byte, 0 begins a transaction (reference 0), 1 ends it (reply transactionReply)
  transactionControl = 50,
  // in: reply to the end of a transaction
  transactionReply = 51,
  // out, reference 0: no payload, no reply
  beginTransactionRequest = 52,
  // out: i64 time-out in seconds; reply transactionReply
  endTransactionRequest = 53,
};

// 0 marks frames that answer no request.
using MessageReference = uint16_t;

class BlockHeader {
 public:
  static constexpr size_t kSize = 12;

  // All fields 0.
  BlockHeader() = default;
  // A frame carrying `payload`: length = payload size + 12.
  BlockHeader(MessageType type, MessageReference reference, const std::vector<uint8_t>& payload);

  // The header fields given directly.
  static BlockHeader Header(MessageType type, uint32_t length, uint16_t reference);
  // Decodes 12 received bytes.
  static BlockHeader Header(const void* bytes);

  // Appends the 12 header bytes to `out`.
  void serialize(std::vector<uint8_t>& out) const;
  // Writes the 12 header bytes at `out`.
  void serialize(uint8_t* out) const noexcept;
  static constexpr size_t sizeBytes() { return kSize; }

  MessageType type() const noexcept { return type_; }
  uint32_t length() const noexcept { return length_; }
  MessageReference reference() const noexcept { return reference_; }

 private:
  MessageType type_{};
  uint32_t length_ = 0;
  MessageReference reference_ = 0;
};

// Whether the payload of a frame with this type and length begins with a path: never for a frame of 12
// bytes; always for types above 53; otherwise for the codes 2, 4, 5, 7, 8, 9, 11, 13, 17, 18, 19, 20, 21, 26,
// 27, 28, 29, 30, 31, 33, 34, 35, 37 and 39 to 49.
bool blockHasPath(MessageType type, uint32_t length) noexcept;

// The longest frame of `type` that a data server sends and the client takes, header included; 0 for a type that
// no data server sends. A value frame holds at most one event's 4 MiB of value data after its path (at most
// 65535 bytes), a listing at most 256 MiB of text; every other reply (a status, an error text, a hello, an
// acknowledgement) fits in 1 MiB. A header beyond these is no reply: the stream it came in cannot be read.
uint32_t longestServerFrame(MessageType type) noexcept;

}  // namespace oxmira::session_protocol
