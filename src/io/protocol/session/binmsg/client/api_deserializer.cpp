/*
 * Decodes a nodeValue frame into a VXEvent. A cursor passed by reference moves through the value
 * type, count and path, then the value data, whose layout the value type picks. Vector types are
 * unpacked from their frame header into a VXVectorData record with the block's bytes behind it;
 * other values are copied as they are or, for aligned arrays, left in place and pointed at. Type
 * and count must be in the event before its data are decoded, because the choice of layout and the
 * size check read them.
 */
#include "io/protocol/session/binmsg/client/api_deserializer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/client_exceptions.h"
#include "io/protocol/device/vxcom/byte_io.h"
#include "io/protocol/device/vxcom/nack.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "io/protocol/session/binmsg/server/session_raw_sequence.h"
#include "logging/log_record.h"

namespace oxmira {

namespace {

// Vector frame: u64 timestamp, u16 N, then the header.
constexpr size_t vectorFramePrefix = 10;
// Serves both as the N that announces this error form and as the number of code bytes that follow
// it.
constexpr uint16_t nackForm = 4;
// Room for the elements of one block behind the vector record.
constexpr size_t vectorDataArea = kNominalPayloadSize - sizeof(VXVectorData);

// Decides between the two layouts of value data: a type not listed here has its bytes taken over
// unparsed.
bool isVectorValueType(uint32_t valueType) {
  switch (valueType) {
    case VX_VALUE_TYPE_VECTOR_DATA:
    case VX_VALUE_TYPE_GENERATOR_WAVEFORM_VECTOR:
    case VX_VALUE_TYPE_RESULT_LOGGER_VECTOR:
    case VX_VALUE_TYPE_SCOPE_VECTOR:
    case VX_VALUE_TYPE_DEMOD_VECTOR:
      return true;
    default:
      return false;
  }
}

size_t remaining(const uint8_t* cursor, const uint8_t* end) {
  return cursor > end ? 0 : static_cast<size_t>(end - cursor);
}

// The separate test for a cursor past the end matters when bytes is 0: remaining() gives 0 there,
// and 0 < 0 would let it pass.
void need(const uint8_t* cursor, const uint8_t* end, size_t bytes) {
  if (cursor > end || remaining(cursor, end) < bytes) {
    reportCorruptedData();
  }
}

// The bytes that the count (or the byte array's own length) claims must be there.
void checkClaimedBytes(const VXEvent& event, const uint8_t* cursor, size_t bytes) {
  // Multiplied in 64 bits: 0x20000000 records of 8 bytes claim 0x100000000 bytes, which 32 bits
  // would cut to 0 and accept. A type with element size 0 claims nothing here.
  uint64_t claimed = uint64_t{event.count} * arrayElementSize(static_cast<VXValueType_enum>(event.valueType));
  if (event.valueType == VX_VALUE_TYPE_BYTE_ARRAY) {
    // With too few bytes for the length field and what precedes the data, the claim stays at this
    // offset, which exceeds bytes, so the check at the end rejects the value without reading the
    // length.
    claimed = offsetof(VXByteArray, bytes);
    if (bytes >= claimed) {
      claimed += vxcom::readLe<uint32_t>(cursor);
    }
  } else if (event.valueType == VX_VALUE_TYPE_BYTE_ARRAY_TS) {
    claimed = offsetof(VXByteArrayTS, bytes);
    if (bytes >= claimed) {
      claimed += vxcom::readLe<uint32_t>(cursor + offsetof(VXByteArrayTS, length));
    }
  }
  if (claimed > bytes) {
    reportCorruptedData();
  }
}

// Leaves a record with no elements and flag 2, the bit a non-zero termination word sets in a
// normal frame. The timestamp is already filled in by the caller.
void fillVectorErrorForm(VXVectorData& record, const uint8_t*& cursor, const uint8_t* end, uint16_t size) {
  record.sequenceNumber = 0;
  record.blockNumber = 0;
  record.totalElements = 0;
  record.blockOffset = 0;
  record.blockElements = 0;
  record.flags = 2;
  record.elementType = 0;
  record.extraHeader[0] = 0;
  if (size == nackForm) {
    need(cursor, end, nackForm);
    // The code is the signed low half of the four bytes; the cursor still skips all four.
    const auto nack = static_cast<vxcom::GenericNack>(vxcom::readLe<int16_t>(cursor));
    cursor += nackForm;
    logging::detail::LogRecord(logging::Severity::error)
        << "Error on vector read: " << getApiErrorMessage(vxcom::toVxResult(nack));
  } else {
    logging::detail::LogRecord(logging::Severity::error)
        << "Found a vector transfer error by payload length 0, which will trigger a flag 0x02.";
  }
}

// Returns the payload bytes written: the vector record and its block's bytes.
size_t fillVectorEvent(const uint8_t*& cursor, const uint8_t* end, VXEvent& event) {
  need(cursor, end, vectorFramePrefix);
  auto& record = *reinterpret_cast<VXVectorData*>(event.payload);
  record.timestamp = vxcom::readLe<uint64_t>(cursor);
  const uint16_t size = vxcom::readLe<uint16_t>(cursor + 8);
  cursor += vectorFramePrefix;
  // Tested before the header is read, since both error forms have an N smaller than the header and
  // would otherwise count as corrupted.
  if (size == 0 || size == nackForm) {
    fillVectorErrorForm(record, cursor, end, size);
    return sizeof(VXVectorData);
  }
  need(cursor, end, vxcom::VectorHeader::kSize);
  const auto header = *vxcom::readVectorHeader({cursor, vxcom::VectorHeader::kSize});
  cursor += vxcom::VectorHeader::kSize;
  // Wraps when N is smaller than the header; the check below rejects that case before the result
  // is used.
  const uint32_t payload = static_cast<uint32_t>(size - vxcom::VectorHeader::kSize);
  if (size < vxcom::VectorHeader::kSize || remaining(cursor, end) < payload) {
    reportCorruptedData();
  }
  if (payload >= vectorDataArea + 1) {
    logging::detail::LogRecord(logging::Severity::error) << "Vector frame larger than max event size";
    throwWithLocation(ApiLengthException());
  }
  uint8_t* data = event.payload + sizeof(VXVectorData);
  if (payload > 0) {
    std::memcpy(data, cursor, payload);
  }
  cursor += payload;

  // Zero is refused because the divisions below need a divisor.
  const uint64_t elementSize = getElementSize(header.type);
  if (elementSize == 0) {
    throwWithLocation(ApiLengthException());
  }
  // The frame counts its offset in 32-bit words; in 64 bits no offset or count can wrap.
  const uint64_t byteOffset = uint64_t{header.offset} * 4;
  const uint64_t totalBytes = header.totalByteLength;
  // An offset equal to the total passes and gives an empty block; a larger one would wrap the
  // subtraction below.
  if (byteOffset > totalBytes) {
    reportCorruptedData();
  }
  // Payload past the vector's end is not counted as elements: with 100 total bytes, word offset 20
  // (byte 80) and 32 payload bytes, the block has 20 bytes.
  const uint64_t blockBytes = payload + byteOffset <= totalBytes ? payload : totalBytes - byteOffset;
  record.sequenceNumber = 0;
  record.blockNumber = header.index;
  record.totalElements = totalBytes / elementSize;
  record.blockOffset = byteOffset / elementSize;
  record.blockElements = static_cast<uint32_t>(blockBytes / elementSize);
  // Bit 1 marks the last block, bit 2 a termination. The index is widened so that adding 1 to the
  // largest one cannot wrap to 0.
  record.flags = static_cast<uint8_t>((uint64_t{header.index} + 1 == header.frameCount ? 1 : 0) |
                                      (header.terminationWord != 0 ? 2 : 0));
  record.elementType = static_cast<uint8_t>(header.type);
  record.extraHeader[0] = header.extraHeaderInfo;

  if (header.type == VX_VECTOR_ELEMENT_TYPE_ASCIIZ) {
    const auto* zero = static_cast<const uint8_t*>(std::memchr(data, 0, record.blockElements));
    if (zero != nullptr) {
      logging::detail::LogRecord(logging::Severity::warning)
          << "Vector frame of type ASCIIZ contains null-characters (" << getPathView(event)
          << "). The number of vector elements (" << record.blockElements
          << ") does not match the string length (" << (zero - data) << ").";
    }
    // The terminator needs one byte behind the elements, so a block that fills the whole area is
    // refused.
    if (record.blockElements >= vectorDataArea) {
      throwWithLocation(ApiLengthException());
    }
    data[record.blockElements] = 0;
    // Counts the terminator when it lies behind the payload: 5 payload bytes with 5 elements give
    // 6, while 8 with 5 stay 8.
    return sizeof(VXVectorData) + std::max<size_t>(payload, size_t{record.blockElements} + 1);
  }
  return sizeof(VXVectorData) + payload;
}

}  // namespace

uint16_t getValueType(const uint8_t*& cursor, const uint8_t* end) {
  need(cursor, end, 2);
  const auto value = vxcom::readLe<uint16_t>(cursor);
  cursor += 2;
  return value;
}

uint32_t getCount(const uint8_t*& cursor, const uint8_t* end) {
  need(cursor, end, 4);
  const auto value = vxcom::readLe<uint32_t>(cursor);
  cursor += 4;
  return value;
}

// Both the length and the path bytes are checked before the cursor moves, so a shortage leaves it
// at the length field.
std::string getPath(const uint8_t*& cursor, const uint8_t* end) {
  need(cursor, end, 2);
  const auto size = vxcom::readLe<uint16_t>(cursor);
  need(cursor + 2, end, size);
  std::string path(reinterpret_cast<const char*>(cursor + 2), size);
  cursor += 2 + size;
  return path;
}

namespace {

// The bytes of the value data of a value that is not a vector, checked against what the event claims.
size_t checkedValueBytes(const uint8_t* cursor, const uint8_t* end, const VXEvent& event) {
  const size_t bytes = remaining(cursor, end);
  if (bytes > kNominalPayloadSize) {
    logging::detail::LogRecord(logging::Severity::error) << "Node data larger than max event size";
    throwWithLocation(ApiLengthException());
  }
  checkClaimedBytes(event, cursor, bytes);
  return bytes;
}

}  // namespace

void setEventData(const uint8_t*& cursor, const uint8_t* end, VXEvent& event) {
  if (cursor > end) {
    reportCorruptedData();
  }
  // An earlier pointEventAtRecords() may have left the payload pointing into foreign value data,
  // which the writes below would overwrite.
  event.payload = event.inlinePayload;
  if (isVectorValueType(event.valueType)) {
    // The vector is decoded before the capacity is recorded, so a decoding error leaves the old
    // capacity in place.
    detail::trackPayloadCapacity(&event, fillVectorEvent(cursor, end, event));
    return;
  }
  const size_t bytes = checkedValueBytes(cursor, end, event);
  if (bytes > 0) {
    std::memcpy(event.payload, cursor, bytes);
  }
  // The record keeps the bytes an earlier event left behind these: decoders must stop where the frame ended.
  detail::trackPayloadCapacity(&event, bytes);
  cursor = end;
}

bool pointEventAtRecords(const uint8_t*& cursor, const uint8_t* end, VXEvent& event) {
  if (cursor > end) {
    reportCorruptedData();
  }
  // Only arrays: their readers go by the count, which the bytes were checked to hold. Single records are
  // read up to the payload's capacity, which a payload outside the record does not tell.
  if (arrayElementSize(static_cast<VXValueType_enum>(event.valueType)) == 0) {
    return false;
  }
  // Records are read as their types, whose fields want 8-byte alignment: value data elsewhere are copied.
  if (reinterpret_cast<uintptr_t>(cursor) % alignof(uint64_t) != 0) {
    return false;
  }
  // Throws on a bad size or count before the event is changed.
  const size_t bytes = checkedValueBytes(cursor, end, event);
  event.payload = const_cast<uint8_t*>(cursor);
  detail::trackPayloadCapacity(&event, bytes);
  cursor = end;
  return true;
}

void ApiDeserializer::fillEvent(const SessionRawSequence& record, VXEvent& event) {
  if (record.type != session_protocol::MessageType::nodeValue) {
    throwWithLocation(Exception("The message sequence contents do not represent a node value."));
  }
  const uint8_t* cursor = record.start;
  const uint8_t* end = record.start + record.length;
  event.valueType = getValueType(cursor, end);
  event.count = getCount(cursor, end);
  need(cursor, end, 2);
  // Peeks at the length without advancing, so an overlong path is refused before a string is
  // built; getPath() reads the length again.
  const auto pathSize = vxcom::readLe<uint16_t>(cursor);
  if (pathSize > kMaxPathLength) {
    throwWithLocation(Exception("The node path contained in the message sequence is too large."));
  }
  const std::string path = getPath(cursor, end);
  // Set before the data, because the ASCIIZ warning in fillVectorEvent() takes the path from the
  // event.
  setPath(event, path);
  setEventData(cursor, end, event);
}

}  // namespace oxmira
