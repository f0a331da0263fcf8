// The containers of streamed samples: demodulator, aux-input and DIO samples, appended through the
// equisampled path with sample-loss detection and hole filling.

#include <cstddef>
#include <type_traits>

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/core_samples.h"

namespace oxmira {

namespace detail {

// The demodulator sample mirrors its record field by field, so records are copied into elements as one block.
#define OXMIRA_SAME_OFFSET(field) offsetof(CoreDemodSample, field) == offsetof(VXDemodSample, field)
static_assert(sizeof(CoreDemodSample) == sizeof(VXDemodSample) &&
              std::is_trivially_copyable_v<CoreDemodSample> && OXMIRA_SAME_OFFSET(timestamp) &&
              OXMIRA_SAME_OFFSET(x) && OXMIRA_SAME_OFFSET(y) && OXMIRA_SAME_OFFSET(frequency) &&
              OXMIRA_SAME_OFFSET(phase) && OXMIRA_SAME_OFFSET(dio) && OXMIRA_SAME_OFFSET(trigger) &&
              OXMIRA_SAME_OFFSET(auxin0) && OXMIRA_SAME_OFFSET(auxin1));
#undef OXMIRA_SAME_OFFSET

template <>
struct EventRecord<CoreDemodSample> : RecordsOf<CoreDemodSample, VXDemodSample, VX_VALUE_TYPE_DEMOD_SAMPLE> {
  static constexpr bool kSameLayout = true;
};
template <>
struct EventRecord<CoreAuxInSample> : RecordsOf<CoreAuxInSample, VXAuxInSample, VX_VALUE_TYPE_AUXIN_SAMPLE> {
};
template <>
struct EventRecord<CoreDioSample> : RecordsOf<CoreDioSample, VXDIOSample, VX_VALUE_TYPE_DIO_SAMPLE> {};

}  // namespace detail

// Trims the front of a demodulator chunk so that it starts at the first sample at or after `timestamp`; on an
// evenly spaced chunk with filled holes the position is computed (rounded down), otherwise searched. Returns
// whether the chunk now starts at `timestamp`, which it rewrites to the new first sample.
bool alignChunkFront(VxDataChunk<CoreDemodSample>& chunk, TickType& timestamp) {
  auto& data = chunk.data;
  if (data.empty()) {
    return false;
  }
  const TickType first = data.front().timestamp;
  if (timestamp < first) {
    timestamp = first;
    return false;
  }
  if (timestamp == first) {
    return true;
  }
  size_t position = 0;
  const ContinuousTime& time = chunk.time;
  if (time.fillHoles && time.timestampDelta != 0 && !time.invalidTimestamp) {
    position = static_cast<size_t>((timestamp - first) / time.timestampDelta);
  } else {
    position =
        static_cast<size_t>(detail::lowerBoundByTime(data.begin(), data.end(), timestamp) - data.begin());
  }
  if (position >= data.size()) {
    return false;
  }
  timestamp = data[position].timestamp;
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(position));
  return true;
}

namespace {
template <typename T>
void appendSamples(VxData<T>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  node.appendDataEquisampled(event);
}
}  // namespace

void appendEventData(VxData<CoreDemodSample>& node, const VXEvent& event) {
  appendSamples(node, event);
}
void appendEventData(VxData<CoreAuxInSample>& node, const VXEvent& event) {
  appendSamples(node, event);
}
void appendEventData(VxData<CoreDioSample>& node, const VXEvent& event) {
  appendSamples(node, event);
}

template class VxData<CoreDemodSample>;

template <>
SampleRecordDecoder<CoreDemodSample> sampleRecordDecoder() {
  return detail::makeSampleRecordDecoder<CoreDemodSample>();
}
template class VxData<CoreAuxInSample>;
template class VxData<CoreDioSample>;

}  // namespace oxmira
