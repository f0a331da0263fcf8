#pragma once
// A vector block as a device sends it: one VXVectorData block whose data starts with a 48-byte extra header
// of version 0.1 (scaling at byte 32, center frequency at byte 40), followed by the given words. The tests of
// the vector kinds read it with `updateFrom(asVectorBlock(bytes))`.

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/common/vx_event.h"
#include "io/protocol/device/vxcom/vector_header.h"

namespace oxmira::testing {

inline std::vector<uint8_t> deviceVectorBlock(double scaling, double centerFreq,
                                              const std::vector<int64_t>& words) {
  constexpr size_t kHeaderBytes = 48;
  std::vector<uint8_t> payload(kHeaderBytes, 0);
  std::memcpy(payload.data() + 32, &scaling, sizeof scaling);
  std::memcpy(payload.data() + 40, &centerFreq, sizeof centerFreq);
  const size_t wordOffset = payload.size();
  payload.resize(wordOffset + words.size() * sizeof(int64_t));
  if (!words.empty()) {  // an empty vector's data() may be null, which memcpy must not get
    std::memcpy(payload.data() + wordOffset, words.data(), words.size() * sizeof(int64_t));
  }
  std::vector<uint8_t> buffer(sizeof(VXVectorData) + payload.size(), 0);
  VXVectorData block{};
  block.timestamp = 100;
  block.totalElements = payload.size() / sizeof(uint64_t);
  block.blockElements = static_cast<uint32_t>(block.totalElements);
  block.elementType = VX_VECTOR_ELEMENT_TYPE_UINT64;
  block.extraHeader[0] =
      (uint32_t{vxcom::encodeExtraHeaderVersion(SemVer(0, 1, 0))} << 16) | (kHeaderBytes / 4);
  std::memcpy(buffer.data(), &block, sizeof block);
  std::memcpy(buffer.data() + sizeof block, payload.data(), payload.size());
  return buffer;
}

inline const VXVectorData& asVectorBlock(const std::vector<uint8_t>& bytes) {
  return *reinterpret_cast<const VXVectorData*>(bytes.data());
}

}  // namespace oxmira::testing
