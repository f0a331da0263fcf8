#pragma once
// The software trigger that searches the data acquisition module's trigger node: chosen by the value type of
// the node's first event and by the trigger type. A combination no trigger serves gives a plain `vxTrigger`,
// which never fires; value types that are no node data throw Exception "Unknown event type.".

#include <cstdint>
#include <memory>

#include "modules/common/core_trigger.h"

namespace oxmira::detail {

// The trigger keeps a reference to `setting`, which must outlive it. Not called for the continuous and burst
// types, whose triggers are not searched.
std::shared_ptr<vxTrigger> makeTrigger(uint32_t valueType, double timeBase, const TriggerSetting& setting);

}  // namespace oxmira::detail
