// The container of PID samples: the equisampled append with sample-loss handling, and grid resampling that
// interpolates and averages the three signals.

#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/container/vx_data_impl.h"

namespace oxmira {

namespace detail {
// The node visitor has no operation for PID nodes: visiting one does nothing.
template <>
inline constexpr bool kVisitable<CorePidSample> = false;

template <>
struct EventRecord<CorePidSample> {
  // The data acquisition module turns each PID vector event into an event of these records, keeping its code.
  static constexpr VXValueType_enum valueType = VX_VALUE_TYPE_PID_VECTOR;
  static constexpr size_t stride = sizeof(PidSampleRecord);
  static CorePidSample read(const VXEvent& event, size_t i) { return CorePidSample(event, i); }
};
}  // namespace detail

void appendEventData(VxData<CorePidSample>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  node.appendDataEquisampled(event);
}

template class VxData<CorePidSample>;

}  // namespace oxmira
