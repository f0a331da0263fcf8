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
struct EventRecord<CoreImpedanceSample>
    : RecordsOf<CoreImpedanceSample, VXImpedanceSample, VX_VALUE_TYPE_IMPEDANCE_SAMPLE> {};

template <>
struct EventRecord<CoreCounterSample> : RecordsOf<CoreCounterSample, VXCntSample, VX_VALUE_TYPE_CNT_SAMPLE> {
};

template <>
struct EventRecord<CoreTriggerSample>
    : RecordsOf<CoreTriggerSample, VXTrigSample, VX_VALUE_TYPE_TRIG_SAMPLE> {};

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
