#pragma once
// CorePidSample: one sample of a PID controller's result stream as the data acquisition module stores it in a
// VxData<CorePidSample> node: a timestamp, three signals and a small number copied from the PID vector that
// carried the sample.

#include <cstddef>
#include <cstdint>

#include "api/common/vx_event.h"

namespace oxmira {

// One 40-byte record of an event of PID samples, as the data acquisition module builds such events.
struct PidSampleRecord {
  uint64_t timestamp;  // @0 device ticks
  double value;        // @8 signal 0
  double shift;        // @16 signal 1
  double error;        // @24 signal 2
  uint32_t trigIndex;  // @32 signal 3
  uint32_t reserved;   // @36 not read
};
static_assert(sizeof(PidSampleRecord) == 40);

struct CorePidSample {
  // Timestamp 0, NaN signals, trigIndex 0: the default sample, also the filler of a lost sample.
  CorePidSample();
  explicit CorePidSample(const PidSampleRecord& record);
  // Record `index` of the event's payload.
  CorePidSample(const VXEvent& event, size_t index);

  uint64_t timestamp;
  double value;
  double shift;
  double error;
  uint32_t trigIndex;
};

// Record `index` of the event's payload, read in place.
const PidSampleRecord& extractKvtPidSampleFromVxEvent(const VXEvent& event, size_t index);

// 0 value, 1 shift, 2 error, 3 trigIndex; any other index throws "Illegal signal index <index>.".
double selectSignal(const CorePidSample& sample, size_t index);

// The sample at grid time `timestamp` between `a` and the later `b`: the three signals interpolated linearly,
// or the nearer neighbour (a tie takes `a`); trigIndex from the sample chosen, timestamp `timestamp`.
CorePidSample interpolateGrid(const CorePidSample& a, const CorePidSample& b, uint64_t timestamp,
                              bool interpolate);

// Folds `sample` into the running mean `accumulator` of `n` samples; the first sample (n = 0) replaces it.
void averageSample(CorePidSample& accumulator, const CorePidSample& sample, size_t n);

}  // namespace oxmira
