#pragma once
// Builds event records for the instance tests: typed sample arrays and vector transfer blocks.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/common/vx_event.h"

namespace oxmira::test {

inline std::unique_ptr<VXEvent> makeEvent(const std::string& path, VXValueType_enum type, uint32_t count) {
  auto event = std::make_unique<VXEvent>();
  initEvent(*event, path, count, type);
  return event;
}

// An event whose payload holds `records` back to back.
template <typename Record>
std::unique_ptr<VXEvent> recordEvent(const std::string& path, VXValueType_enum type,
                                     const std::vector<Record>& records) {
  auto event = makeEvent(path, type, static_cast<uint32_t>(records.size()));
  if (!records.empty()) {
    std::memcpy(event->payload, records.data(), records.size() * sizeof(Record));
  }
  return event;
}

// One transfer block of a vector of uint8 elements: `bytes` are the block's part of the stream (extra header
// first, then element bytes).
struct Block {
  uint32_t sequence = 1;
  uint32_t number = 0;
  uint64_t total = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> bytes;
  uint64_t timestamp = 1000;
  uint8_t flags = 0;
  uint32_t extraHeaderInfo = 0;
  uint8_t elementType = VX_VECTOR_ELEMENT_TYPE_UINT8;
};

inline std::unique_ptr<VXEvent> blockEvent(const std::string& path, const Block& block) {
  auto event = makeEvent(path, VX_VALUE_TYPE_VECTOR_DATA, 1);
  VXVectorData head{};
  head.timestamp = block.timestamp;
  head.sequenceNumber = block.sequence;
  head.blockNumber = block.number;
  head.totalElements = block.total;
  head.blockOffset = block.offset;
  head.blockElements = static_cast<uint32_t>(block.bytes.size());
  head.flags = block.flags;
  head.elementType = block.elementType;
  head.extraHeader[0] = block.extraHeaderInfo;
  std::memcpy(event->payload, &head, sizeof head);
  if (!block.bytes.empty()) {
    std::memcpy(event->payload + sizeof head, block.bytes.data(), block.bytes.size());
  }
  return event;
}

// A whole single-block transfer of `bytes` with sequence number `sequence`.
inline std::unique_ptr<VXEvent> wholeVector(const std::string& path, uint32_t sequence,
                                            std::vector<uint8_t> bytes, uint64_t timestamp) {
  Block block;
  block.sequence = sequence;
  block.total = bytes.size();
  block.bytes = std::move(bytes);
  block.timestamp = timestamp;
  return blockEvent(path, block);
}

}  // namespace oxmira::test
