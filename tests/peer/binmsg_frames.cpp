#include "binmsg_frames.h"

#include <array>
#include <initializer_list>

#include "text_util.h"

namespace oxmira::testpeer::binmsg {

namespace {

constexpr uint64_t kPathMask = 0x3FFAEFC3E2BB4ull;

constexpr uint64_t maskOf(std::initializer_list<int> codes) {
  uint64_t mask = 0;
  for (int c : codes) mask |= uint64_t{1} << c;
  return mask;
}
// The mask read again from the list of path-carrying codes: both readings must agree.
static_assert(kPathMask == maskOf({2,  4,  5,  7,  8,  9,  11, 13, 17, 18, 19, 20, 21, 26, 27, 28, 29,
                                   30, 31, 33, 34, 35, 37, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49}));

struct TypeName {
  uint16_t code;
  const char* name;
};

constexpr std::array kTypeNames = {
    TypeName{msg::kBinaryHello, "binaryHello"},
    TypeName{msg::kListNodesRequest, "listNodesRequest"},
    TypeName{msg::kListNodesReply, "listNodesReply"},
    TypeName{msg::kGetValueRequest, "getValueRequest"},
    TypeName{msg::kGetValueAsPollDataRequest, "getValueAsPollDataRequest"},
    TypeName{msg::kCommandStatus, "commandStatus"},
    TypeName{msg::kSetIntegerRequest, "setIntegerRequest"},
    TypeName{msg::kSetDoubleRequest, "setDoubleRequest"},
    TypeName{msg::kSetBytesRequest, "setBytesRequest"},
    TypeName{msg::kSetStatus, "setStatus"},
    TypeName{msg::kSubscribeRequest, "subscribeRequest"},
    TypeName{msg::kSubscribeReply, "subscribeReply"},
    TypeName{msg::kUnsubscribeRequest, "unsubscribeRequest"},
    TypeName{msg::kUnsubscribeReply, "unsubscribeReply"},
    TypeName{msg::kNodeValue, "nodeValue"},
    TypeName{msg::kErrorReply, "errorReply"},
    TypeName{msg::kUpdateDevicesRequest, "updateDevicesRequest"},
    TypeName{msg::kUpdateDevicesReply, "updateDevicesReply"},
    TypeName{msg::kSyncSetIntegerRequest, "syncSetIntegerRequest"},
    TypeName{msg::kSyncSetDoubleRequest, "syncSetDoubleRequest"},
    TypeName{msg::kSyncSetBytesRequest, "syncSetBytesRequest"},
    TypeName{msg::kConnectDeviceRequest, "connectDeviceRequest"},
    TypeName{msg::kConnectDeviceReply, "connectDeviceReply"},
    TypeName{msg::kDisconnectDeviceRequest, "disconnectDeviceRequest"},
    TypeName{msg::kDisconnectDeviceReply, "disconnectDeviceReply"},
    TypeName{msg::kSyncRequest, "syncRequest"},
    TypeName{msg::kSyncReply, "syncReply"},
    TypeName{msg::kAsyncSubscribeRequest, "asyncSubscribeRequest"},
    TypeName{msg::kAsyncUnsubscribeRequest, "asyncUnsubscribeRequest"},
    TypeName{msg::kAsyncGetValueAsPollDataRequest, "asyncGetValueAsPollDataRequest"},
    TypeName{msg::kSetVectorRequest, "setVectorRequest"},
    TypeName{msg::kSetVectorReply, "setVectorReply"},
    TypeName{msg::kListNodesJsonRequest, "listNodesJsonRequest"},
    TypeName{msg::kListNodesJsonReply, "listNodesJsonReply"},
    TypeName{msg::kGetNodesRequest, "getNodesRequest"},
    TypeName{msg::kGetNodesCount, "getNodesCount"},
    TypeName{msg::kGetNodesEnd, "getNodesEnd"},
    TypeName{msg::kCancelRequest, "cancelRequest"},
    TypeName{msg::kSetComplexRequest, "setComplexRequest"},
    TypeName{msg::kSyncSetComplexRequest, "syncSetComplexRequest"},
    TypeName{msg::kTransactionControl, "transactionControl"},
    TypeName{msg::kTransactionReply, "transactionReply"},
    TypeName{msg::kBeginTransactionRequest, "beginTransactionRequest"},
    TypeName{msg::kEndTransactionRequest, "endTransactionRequest"},
};

}  // namespace

std::string messageTypeName(uint16_t type) {
  for (const auto& t : kTypeNames) {
    if (t.code == type) return t.name;
  }
  return "type" + std::to_string(type);
}

std::optional<uint16_t> parseMessageType(std::string_view text) {
  if (const auto n = parseUnsigned(text); n && *n <= 0xffff) return static_cast<uint16_t>(*n);
  for (const auto& t : kTypeNames) {
    if (toLower(t.name) == toLower(text)) return t.code;
  }
  return std::nullopt;
}

bool carriesPath(uint16_t type, uint32_t length) {
  if (length == kHeaderSize) return false;
  if (type > 53) return true;
  return ((kPathMask >> type) & 1u) != 0;
}

size_t beginFrame(Bytes& out, uint16_t type, uint16_t reference) {
  const size_t start = out.size();
  LePacker(out).u16(type).u16(0).u32(0).u16(reference).u16(0);
  return start;
}

void endFrame(Bytes& out, size_t start) {
  LePacker(out).patchU32(start + 4, static_cast<uint32_t>(out.size() - start));
}

Bytes makeFrame(uint16_t type, uint16_t reference, const Bytes& payload) {
  // Written in place: the acknowledgements of a large vector are thousands of these.
  Bytes frame(kHeaderSize + payload.size());
  writeLe(frame.data(), type, 2);
  writeLe(frame.data() + 4, frame.size(), 4);
  writeLe(frame.data() + 8, reference, 2);
  std::copy(payload.begin(), payload.end(), frame.begin() + kHeaderSize);
  return frame;
}

Bytes errorReplyPayload(uint16_t code, std::string_view message) {
  Bytes payload;
  LePacker out(payload);
  out.u16(code);
  if (!message.empty()) out.u32(static_cast<uint32_t>(message.size())).bytes(message);
  return payload;
}

std::optional<ClientFrame> takeFrame(const uint8_t* data, size_t size, size_t& consumed) {
  consumed = 0;
  if (size < kHeaderSize) return std::nullopt;
  LeReader header(data, kHeaderSize);
  ClientFrame frame;
  frame.type = header.u16();
  header.u16();
  frame.length = header.u32();
  frame.reference = header.u16();
  if (frame.length < kHeaderSize) {
    throw DecodeError("frame header length " + std::to_string(frame.length) + " below 12");
  }
  if (frame.length > kMaxClientFrame) {
    throw DecodeError("frame header length " + std::to_string(frame.length) + " above the peer's limit");
  }
  if (size < frame.length) return std::nullopt;
  consumed = frame.length;
  frame.raw = std::span<const uint8_t>(data, frame.length);
  LeReader payload(data + kHeaderSize, frame.length - kHeaderSize);
  // A cancel request carries u32 1 and a u16 reference without a path prefix, although its type
  // has the path bit: it is read raw.
  frame.hasPath = frame.type != msg::kCancelRequest && carriesPath(frame.type, frame.length);
  if (frame.hasPath) {
    if (frame.length < kHeaderSize + 2) throw DecodeError("path type frame too short for a path length");
    frame.path = payload.take(payload.u16());
  }
  frame.dataOffset = kHeaderSize + payload.position();
  return frame;
}

}  // namespace oxmira::testpeer::binmsg
