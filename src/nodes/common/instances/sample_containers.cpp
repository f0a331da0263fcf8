// The containers of impedance, counter and trigger samples.
//
// Impedance and counter samples always go through the equisampled append: with hole detection or filling
// switched on in the last chunk, the detector judges the event's timestamps, missing samples are filled with
// default samples carrying the missing timestamps, and the sample-loss exception is thrown after the data is
// stored. Trigger samples arrive only when triggers occur, so their timestamps are never checked.
//
// None of the three types has interpolation or averaging of its own except the impedance sample, whose eight
// measured values are interpolated and averaged on grids; counter and trigger samples are placed whole.

#include "nodes/common/container/vx_data_impl.h"
#include "nodes/common/core_samples.h"
#include "nodes/common/core_trigger_sample.h"
#include "nodes/common/instances/instance_decoding.h"

namespace oxmira {

namespace detail {

template <>
struct EventRecord<CoreImpedanceSample> {
  static constexpr size_t stride = sizeof(VXImpedanceSample);
  static CoreImpedanceSample read(const VXEvent& event, size_t i) { return CoreImpedanceSample(event, i); }
};

template <>
struct EventRecord<CoreCounterSample> {
  static constexpr size_t stride = sizeof(VXCntSample);
  static CoreCounterSample read(const VXEvent& event, size_t i) { return CoreCounterSample(event, i); }
};

template <>
struct EventRecord<CoreTriggerSample> {
  static constexpr size_t stride = sizeof(VXTrigSample);
  static CoreTriggerSample read(const VXEvent& event, size_t i) { return CoreTriggerSample(event, i); }
};

}  // namespace detail

void appendEventData(VxData<CoreImpedanceSample>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  node.appendDataEquisampled(event);
}

void appendEventData(VxData<CoreCounterSample>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  node.appendDataEquisampled(event);
}

void appendEventData(VxData<CoreTriggerSample>& node, const VXEvent& event) {
  node.checkPath(getPathView(event));
  node.setName(getPathView(event));
  // Triggers come when they come: no loss detection, no filling, no order check.
  node.appendDataNonEquisampled(event);
}

template class VxData<CoreImpedanceSample>;
template class VxData<CoreCounterSample>;
template class VxData<CoreTriggerSample>;

}  // namespace oxmira
