#include "timeline_listener_target.h"

#include <cstring>
#include <memory>
#include <vector>

#include "api/common/event_allocator.h"
#include "api/common/vx_event.h"
#include "errors/exception.h"
#include "modules/timeline/timeline_module_sequence.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/timeline.h"

namespace oxmira::fuzz {

namespace {

constexpr const char* kNode = "/dev8/raw/timeline/sequence/data";

}  // namespace

// The first byte chooses the record: bit 0 a record checked as the decoders make it, else one written as it
// came (its length field whatever the bytes say); bit 1 another node's path; bit 2 another value type.
void timelineListener(const uint8_t* data, size_t size) {
  static auto allocator = DynamicVxEventAllocator::create();
  static Timeline timeline(true, std::make_unique<Timing>(kvtConstants));
  if (size == 0) {
    return;
  }
  const uint8_t choice = data[0];
  const std::vector<uint8_t> bytes(data + 1, data + size);
  const char* path = (choice & 2) != 0 ? "/dev8/raw/timeline/sequence/other" : kNode;
  const auto type = (choice & 4) != 0 ? VX_VALUE_TYPE_BYTE_ARRAY : VX_VALUE_TYPE_BYTE_ARRAY_TS;
  try {
    VxEventHolder event;
    if ((choice & 1) != 0) {
      event = allocateFromRawData(*allocator, path, type, 1, bytes);
    } else {
      event = VxEventHolder(allocator->allocate(bytes.size()));
      initEvent(event.mutableRawEvent(), path, 1, type);
      if (!bytes.empty()) std::memcpy(event.mutableRawEvent().payload, bytes.data(), bytes.size());
    }
    timeline.readJson(peerSequenceText(event, kNode));
  } catch (const Exception&) {
  }
}

}  // namespace oxmira::fuzz
