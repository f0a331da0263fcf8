#pragma once
// Counter and trigger samples as a device delivers them. The API's own records (`VXCntSample`,
// `VXTrigSample` in api/common/vx_event.h) carry the same values in an order and padding of their own.

#include <cstdint>

namespace oxmira::vxcom {

struct CntSample {
  std::uint64_t timestamp = 0;
  // Trigger input bits at the sample.
  std::uint32_t trigger = 0;
  std::int32_t counter = 0;

  friend bool operator==(const CntSample&, const CntSample&) = default;
};

struct TriggerSample {
  std::uint64_t timestamp = 0;
  std::uint64_t sampleTick = 0;
  // Trigger input bits.
  std::uint32_t trigger = 0;
  std::uint32_t missedTriggers = 0;
  std::uint32_t awgTrigger = 0;
  std::uint32_t dio = 0;
  std::uint32_t sequenceIndex = 0;

  friend bool operator==(const TriggerSample&, const TriggerSample&) = default;
};

}  // namespace oxmira::vxcom
