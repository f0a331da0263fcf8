#include "io/protocol/session/binmsg/server/block_header.h"

#include "io/protocol/device/vxcom/byte_io.h"

namespace oxmira::session_protocol {

namespace {
// Bit T set: frames of type T carry a path prefix.
constexpr uint64_t pathTypeMask = 0x3FFAEFC3E2BB4ull;
constexpr uint16_t lastMaskedType = 53;

constexpr uint32_t longestReply = 1u << 20;
constexpr uint32_t longestListing = 256u << 20;
// Header, value type, count and path byte count (8), the longest path, and one event's value data.
constexpr uint32_t longestValueFrame = BlockHeader::kSize + 8 + 65535 + 4194304;
}  // namespace

BlockHeader::BlockHeader(MessageType type, MessageReference reference, const std::vector<uint8_t>& payload)
    : type_(type), length_(static_cast<uint32_t>(payload.size() + kSize)), reference_(reference) {}

BlockHeader BlockHeader::Header(MessageType type, uint32_t length, uint16_t reference) {
  BlockHeader header;
  header.type_ = type;
  header.length_ = length;
  header.reference_ = reference;
  return header;
}

BlockHeader BlockHeader::Header(const void* bytes) {
  // Filled here rather than through the other factory: the frame reader decodes a header per frame, and a
  // vector set's thousands of acknowledgements are frames of a header alone.
  const auto* at = static_cast<const uint8_t*>(bytes);
  BlockHeader header;
  header.type_ = static_cast<MessageType>(vxcom::readLe<uint16_t>(at));
  header.length_ = vxcom::readLe<uint32_t>(at + 4);
  header.reference_ = vxcom::readLe<uint16_t>(at + 8);
  return header;
}

void BlockHeader::serialize(std::vector<uint8_t>& out) const {
  const size_t at = out.size();
  out.resize(at + kSize);
  serialize(out.data() + at);
}

void BlockHeader::serialize(uint8_t* bytes) const noexcept {
  vxcom::writeLe<uint16_t>(bytes, static_cast<uint16_t>(type_));
  vxcom::writeLe<uint16_t>(bytes + 2, 0);
  vxcom::writeLe<uint32_t>(bytes + 4, length_);
  vxcom::writeLe<uint16_t>(bytes + 8, reference_);
  vxcom::writeLe<uint16_t>(bytes + 10, 0);
}

bool blockHasPath(MessageType type, uint32_t length) noexcept {
  if (length == BlockHeader::kSize) {
    return false;
  }
  const auto code = static_cast<uint16_t>(type);
  if (code > lastMaskedType) {
    return true;
  }
  return ((pathTypeMask >> code) & 1u) != 0;
}

uint32_t longestServerFrame(MessageType type) noexcept {
  switch (type) {
    case MessageType::nodeValue:
      return longestValueFrame;
    case MessageType::listNodesReply:
    case MessageType::listNodesJsonReply:
      return longestListing;
    case MessageType::binaryHello:
    case MessageType::commandStatus:
    case MessageType::setStatus:
    case MessageType::subscribeReply:
    case MessageType::unsubscribeReply:
    case MessageType::errorReply:
    case MessageType::updateDevicesReply:
    case MessageType::connectDeviceReply:
    case MessageType::disconnectDeviceReply:
    case MessageType::syncReply:
    case MessageType::setVectorReply:
    case MessageType::getNodesCount:
    case MessageType::getNodesEnd:
    case MessageType::transactionReply:
      return longestReply;
    default:
      return 0;
  }
}

}  // namespace oxmira::session_protocol
