#pragma once
// Decoder of the KVT family's streamed result vectors for the modules that take them as samples (the data
// acquisition module, and the general sweeper for the demodulator vectors a Cap'n Proto kernel streams).
//
// Demodulator (72), PID (74) and boxcar (76) results arrive as vectors: over binary messages as
// vector-transfer blocks with the device's extra header, possibly split over several events; from a
// Cap'n Proto kernel as one whole record per event. `KvtEventProcessor` assembles the blocks of each path,
// decodes the header, derives the block's trigger from its trigger index and turns the samples into ordinary
// sample events (demodulator samples, PID samples, timestamped doubles) that the input buffer stores like the
// streams of the older families. Module thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/common/event_allocator.h"
#include "io/protocol/device/vxcom/kvt_data.h"
#include "modules/common/core_trigger.h"
#include "session/fwd.h"
#include "session/vx_event_processor.h"

namespace oxmira::detail {

class KvtEventProcessor {
 public:
  struct KvtEventData {
    // the first trigger index seen on the path
    std::optional<uint32_t> firstTriggerIndex;
    // the trigger index of the last block that produced a trigger
    std::optional<uint32_t> lastTriggerIndex;
    // the blocks of the vector in transfer
    VxEventVectorAssembler vector;
  };

  struct ProcessResult {
    std::optional<TriggerTime> trigger;
    // the converted sample events in sample order
    std::vector<VxEventHolder> events;
    // the block repeated the last trigger index
    bool duplicated = false;
  };

  // Elements of one converted event: what fits the nominal payload.
  static constexpr uint32_t kDemodSamplesPerEvent = 65536;
  static constexpr uint32_t kPidSamplesPerEvent = 104857;
  static constexpr uint32_t kBoxcarSamplesPerEvent = 262144;

  static bool canProcess(uint32_t valueType);

  // Empty while the vector of the event's path is incomplete. A value type other than 72, 74 and 76 throws
  // VXAPIException.
  ProcessResult process(const VxEventHolder& event, ClientSession& session, VxEventAllocator& allocator);
  // The same with the device properties from `properties`, whatever the device of the event's path.
  ProcessResult process(const VxEventHolder& event, vxcom::PropertiesProvider& properties,
                        VxEventAllocator& allocator);

  // Forgets every entry whose path equals `path` ignoring case.
  void erase(const std::string& path);
  void clear() { entries_.clear(); }

 private:
  std::unordered_map<std::string, KvtEventData> entries_;
};

}  // namespace oxmira::detail
