#pragma once
// Trigger samples: when a hardware trigger arrived, which inputs fired, how many were missed, the AWG trigger
// and DIO state and the sequencer position. Also the selection of single trigger bits of the demodulator-type
// samples.

#include <cstddef>
#include <cstdint>

#include "nodes/common/fwd.h"

struct VXEvent;
struct VXTrigSample;

namespace oxmira {

struct CoreTriggerSample {
  CoreTriggerSample() = default;
  explicit CoreTriggerSample(const VXTrigSample& record);
  CoreTriggerSample(const VXEvent& event, size_t i);

  TickType timestamp = 0;
  uint64_t sampletick = 0;
  uint32_t trigger = 0;
  uint32_t missedtriggers = 0;
  uint32_t awgtrigger = 0;
  uint32_t dio = 0;
  uint32_t sequenceindex = 0;
};

// Index of a trigger bit of the demodulator-type samples: 100 to 118.
using DemodTriggerSignalIndex = size_t;

// 0 trigger, 1 dio, 2 sequenceindex, 100-107 trigger bits, 110-113 AWG trigger bits, 120-127 missed-trigger
// bits; anything else throws "Illegal signal index".
double selectSignal(const CoreTriggerSample& sample, size_t index);
// Bit (index - 100) of the trigger word for indexes 100 to 118; anything else throws "Illegal signal index".
double selectTriggerSignal(uint32_t trigger, DemodTriggerSignalIndex index);

}  // namespace oxmira
