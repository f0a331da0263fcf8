#pragma once
// Decoder of the KVT family's streamed result vectors for the modules that take them as samples: the data
// acquisition module, and through `KvtSampleSource` the sweeper, the recorder and the zoom FFT, which read
// the demodulator vectors a Cap'n Proto kernel streams for every demodulator as the samples they hold.
//
// Demodulator (72), PID (74) and boxcar (76) results arrive as vectors: over binary messages as
// vector-transfer blocks with the device's extra header, possibly split over several events; from a
// Cap'n Proto kernel as one whole record per event. `KvtEventProcessor` assembles the blocks of each path,
// decodes the header, derives the block's trigger from its trigger index and turns the samples into ordinary
// sample events (demodulator samples, PID samples, timestamped doubles) that the input buffer stores like the
// streams of the older families. Module thread only.

#include <chrono>
#include <cstdint>
#include <deque>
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

// The events of a module's poll of subscription group 1 as the older families stream them: a demodulator or
// boxcar vector of the newest family is handed out as the demodulator samples or timestamped doubles it
// holds, one converted event per call (a vector split over several events, as binary messages carry it, gives
// nothing until its last part came); every other event passes as it came. PID vectors pass as well: their
// converted records are no node data outside the data acquisition module. Module thread only.
class KvtSampleSource {
 public:
  // True for the value types handed out converted.
  static bool converts(uint32_t valueType);

  // A converted event still held from an earlier vector, else the next polled event (converted); empty when
  // nothing came within `timeout` or a vector is incomplete. The session's errors pass through.
  std::optional<VxEventHolder> poll(ClientSession& session, VxEventAllocator& allocator,
                                    std::chrono::milliseconds timeout);
  // Forgets the converted events not yet handed out and the vectors in transfer.
  void clear();

 private:
  KvtEventProcessor processor_;
  std::deque<VxEventHolder> converted_;
};

}  // namespace oxmira::detail
