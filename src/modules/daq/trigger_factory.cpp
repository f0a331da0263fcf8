#include "modules/daq/trigger_factory.h"

#include "errors/exception.h"
#include "modules/common/software_triggers.h"
#include "modules/recorder/recorder_module.h"
#include "nodes/common/container/core_pid_sample.h"
#include "nodes/common/core_trigger_sample.h"

namespace oxmira::detail {

namespace {

// The level kinds over PID stream samples, which carry no trigger bits.
std::shared_ptr<vxTrigger> pidTrigger(uint64_t type, double timeBase, const TriggerSetting& setting) {
  switch (type) {
    case 1:
      return std::make_shared<vxAnalogTrigger<CorePidSample>>(timeBase, setting);
    case 3:
      return std::make_shared<vxPulseTrigger<CorePidSample>>(timeBase, setting);
    case 4:
      return std::make_shared<vxTrackingEdgeTrigger<CorePidSample>>(timeBase, setting);
    case 7:
      return std::make_shared<vxTrackingPulseTrigger<CorePidSample>>(timeBase, setting);
    default:
      return std::make_shared<vxTrigger>(timeBase, setting);
  }
}

}  // namespace

std::shared_ptr<vxTrigger> makeTrigger(uint32_t valueType, double timeBase, const TriggerSetting& setting) {
  switch (valueType) {
    case VX_VALUE_TYPE_TRIG_SAMPLE:
      // The trigger inputs are hardware lines whatever the type asks for.
      return std::make_shared<vxHWTrigger<CoreTriggerSample>>(timeBase, setting);
    case VX_VALUE_TYPE_PID_VECTOR:
      return pidTrigger(setting.type, timeBase, setting);
    case VX_VALUE_TYPE_COMPLEX_DATA:
      return std::make_shared<vxTrigger>(timeBase, setting);
    case VX_VALUE_TYPE_UNSIGNED_INTEGER_DATA:
      throwWithLocation(Exception("Unknown event type."));
    default:
      // The recorder's choice over the other node data; it refuses what is no node data.
      return recorderTriggerFor(static_cast<VXValueType_enum>(valueType), timeBase, setting);
  }
}

}  // namespace oxmira::detail
