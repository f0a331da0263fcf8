/*
 * Copies trigger records into samples and reads them back as doubles, where an index picks either
 * a whole word or a single bit as 0.0 or 1.0.
 */
#include "nodes/common/core_trigger_sample.h"

#include "api/common/vx_event.h"
#include "nodes/common/vx_node.h"

namespace oxmira {

namespace {
double bit(uint32_t word, size_t position) {
  return static_cast<double>((word >> position) & 1U);
}
}  // namespace

CoreTriggerSample::CoreTriggerSample(const VXTrigSample& r)
    : timestamp(r.timestamp),
      sampletick(r.sampletick),
      trigger(r.trigger),
      missedtriggers(r.missedtriggers),
      awgtrigger(r.awgtrigger),
      dio(r.dio),
      sequenceindex(r.sequenceindex) {}

CoreTriggerSample::CoreTriggerSample(const VXEvent& event, size_t i)
    : CoreTriggerSample(recordAt<VXTrigSample>(event, i)) {}

double selectSignal(const CoreTriggerSample& s, size_t index) {
  if (index == 0) return s.trigger;
  if (index == 1) return s.dio;
  if (index == 2) return s.sequenceindex;
  if (index >= 100 && index <= 107) return bit(s.trigger, index - 100);
  // Index 112 reads bit 2, so an awgtrigger of 0x4 gives 1.0.
  if (index >= 110 && index <= 113) return bit(s.awgtrigger, index - 110);
  if (index >= 120 && index <= 127) return bit(s.missedtriggers, index - 120);
  throwExceptionIllegalIndex(index);
}

double selectTriggerSignal(uint32_t trigger, DemodTriggerSignalIndex index) {
  // Must come before the subtraction: index is unsigned, so 99 - 100 would wrap to a huge shift
  // count, which is undefined for a 32-bit word.
  if (index < 100 || index > 118) {
    throwExceptionIllegalIndex(index);
  }
  return bit(trigger, index - 100);
}

}  // namespace oxmira
