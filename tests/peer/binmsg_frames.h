#pragma once
// Binary-message frames as the peer writes and reads them.
//
// Header, 12 bytes little-endian:
//   0  u16 type       message type code
//   2  u16 reserved   written 0
//   4  u32 length     whole frame, header included
//   8  u16 reference  0 for unsolicited frames; replies echo the request's
//   10 u16 reserved   written 0
// A payload of a path type begins with a path: u16 byte count, bytes, no terminator.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "le_packer.h"

namespace oxmira::testpeer::binmsg {

inline constexpr size_t kHeaderSize = 12;
// A client frame longer than this is refused (a request never comes near it).
inline constexpr uint32_t kMaxClientFrame = 64u << 20;

namespace msg {
inline constexpr uint16_t kBinaryHello = 1;
inline constexpr uint16_t kListNodesRequest = 2;
inline constexpr uint16_t kListNodesReply = 3;
inline constexpr uint16_t kGetValueRequest = 4;
inline constexpr uint16_t kGetValueAsPollDataRequest = 5;
inline constexpr uint16_t kCommandStatus = 6;
inline constexpr uint16_t kSetIntegerRequest = 7;
inline constexpr uint16_t kSetDoubleRequest = 8;
inline constexpr uint16_t kSetBytesRequest = 9;
inline constexpr uint16_t kSetStatus = 10;
inline constexpr uint16_t kSubscribeRequest = 11;
inline constexpr uint16_t kSubscribeReply = 12;
inline constexpr uint16_t kUnsubscribeRequest = 13;
inline constexpr uint16_t kUnsubscribeReply = 14;
inline constexpr uint16_t kNodeValue = 15;
inline constexpr uint16_t kErrorReply = 16;
inline constexpr uint16_t kUpdateDevicesRequest = 17;
inline constexpr uint16_t kUpdateDevicesReply = 18;
inline constexpr uint16_t kSyncSetIntegerRequest = 19;
inline constexpr uint16_t kSyncSetDoubleRequest = 20;
inline constexpr uint16_t kSyncSetBytesRequest = 21;
inline constexpr uint16_t kConnectDeviceRequest = 22;
inline constexpr uint16_t kConnectDeviceReply = 23;
inline constexpr uint16_t kDisconnectDeviceRequest = 24;
inline constexpr uint16_t kDisconnectDeviceReply = 25;
inline constexpr uint16_t kSyncRequest = 26;
inline constexpr uint16_t kSyncReply = 27;
inline constexpr uint16_t kAsyncSubscribeRequest = 28;
inline constexpr uint16_t kAsyncUnsubscribeRequest = 29;
inline constexpr uint16_t kAsyncGetValueAsPollDataRequest = 30;
inline constexpr uint16_t kSetVectorRequest = 31;
inline constexpr uint16_t kSetVectorReply = 32;
inline constexpr uint16_t kListNodesJsonRequest = 35;
inline constexpr uint16_t kListNodesJsonReply = 36;
inline constexpr uint16_t kGetNodesRequest = 37;
inline constexpr uint16_t kGetNodesCount = 38;
inline constexpr uint16_t kGetNodesEnd = 39;
inline constexpr uint16_t kCancelRequest = 40;
inline constexpr uint16_t kSetComplexRequest = 48;
inline constexpr uint16_t kSyncSetComplexRequest = 49;
inline constexpr uint16_t kTransactionControl = 50;
inline constexpr uint16_t kTransactionReply = 51;
inline constexpr uint16_t kBeginTransactionRequest = 52;
inline constexpr uint16_t kEndTransactionRequest = 53;
}  // namespace msg

// The name of a message type ("getValueRequest"), or "type<N>" for codes without one.
std::string messageTypeName(uint16_t type);
// A type given by number or by name.
std::optional<uint16_t> parseMessageType(std::string_view text);

// The path rule: no path for a 12-byte frame; a path for every type above 53; else the type's bit
// of the path mask.
bool carriesPath(uint16_t type, uint32_t length);

Bytes makeFrame(uint16_t type, uint16_t reference, const Bytes& payload = {});
// A frame written straight into `out`: `beginFrame` appends the header with its length still open and
// returns where the frame starts; the payload is appended; `endFrame` writes the length.
size_t beginFrame(Bytes& out, uint16_t type, uint16_t reference);
void endFrame(Bytes& out, size_t start);
// Error reply payload: u16 code, then (only with a message) u32 length and the message.
Bytes errorReplyPayload(uint16_t code, std::string_view message);

// One frame the client sent. Its bytes (and its path) are views of the buffer they were read into, valid
// while that frame is being handled; a frame kept for later (a set inside a transaction) copies them
// (`keep`).
struct ClientFrame {
  uint16_t type = 0;
  uint16_t reference = 0;
  uint32_t length = 0;
  bool hasPath = false;
  std::string_view path;
  std::span<const uint8_t> raw;  // the whole frame, header included
  // Where in `raw` the payload after the path prefix begins.
  size_t dataOffset = kHeaderSize;

  ClientFrame() = default;
  // Moving keeps `raw` valid: kept bytes move with their storage.
  ClientFrame(ClientFrame&&) noexcept = default;
  ClientFrame& operator=(ClientFrame&&) noexcept = default;
  ClientFrame(const ClientFrame&) = delete;
  ClientFrame& operator=(const ClientFrame&) = delete;

  // The payload after the path prefix.
  std::span<const uint8_t> data() const { return raw.subspan(dataOffset); }
  // Copies the bytes into the frame's own storage.
  void keep() {
    if (raw.data() == kept_.data()) return;
    const auto pathAt = reinterpret_cast<const uint8_t*>(path.data()) - raw.data();
    kept_.assign(raw.begin(), raw.end());
    raw = kept_;
    if (!path.empty())
      path = std::string_view(reinterpret_cast<const char*>(kept_.data()) + pathAt, path.size());
  }

 private:
  Bytes kept_;
};

// Takes one whole frame from the front of `data` (viewed, not copied); nullopt while it has not all arrived.
// `consumed` is the byte count taken. Raises `DecodeError` for a header no client may send
// (length below 12 or above `kMaxClientFrame`, a path longer than its frame).
std::optional<ClientFrame> takeFrame(const uint8_t* data, size_t size, size_t& consumed);

}  // namespace oxmira::testpeer::binmsg
