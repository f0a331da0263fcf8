#include "nodes/common/container/core_pid_sample.h"

#include <cstring>
#include <limits>

#include "nodes/common/vx_node.h"
#include "utils/numbers.h"

namespace oxmira {

namespace {
}

CorePidSample::CorePidSample() : timestamp(0), value(kNaN), shift(kNaN), error(kNaN), trigIndex(0) {}

CorePidSample::CorePidSample(const PidSampleRecord& record)
    : timestamp(record.timestamp),
      value(record.value),
      shift(record.shift),
      error(record.error),
      trigIndex(record.trigIndex) {}

CorePidSample::CorePidSample(const VXEvent& event, size_t index)
    : CorePidSample(extractKvtPidSampleFromVxEvent(event, index)) {}

const PidSampleRecord& extractKvtPidSampleFromVxEvent(const VXEvent& event, size_t index) {
  return recordAt<PidSampleRecord>(event, index);
}

double selectSignal(const CorePidSample& sample, size_t index) {
  switch (index) {
    case 0:
      return sample.value;
    case 1:
      return sample.shift;
    case 2:
      return sample.error;
    case 3:
      return static_cast<double>(sample.trigIndex);
    default:
      throwExceptionIllegalIndex(index);
  }
}

CorePidSample interpolateGrid(const CorePidSample& a, const CorePidSample& b, uint64_t timestamp,
                              bool interpolate) {
  CorePidSample result = a;
  const int64_t span = static_cast<int64_t>(b.timestamp - a.timestamp);
  const int64_t offset = static_cast<int64_t>(timestamp - a.timestamp);
  if (interpolate) {
    if (span != 0) {
      const double f = static_cast<double>(offset) / static_cast<double>(span);
      result.value = a.value + f * (b.value - a.value);
      result.shift = a.shift + f * (b.shift - a.shift);
      result.error = a.error + f * (b.error - a.error);
    }
  } else if (offset > (span >> 1)) {
    result = b;
  }
  result.timestamp = timestamp;
  return result;
}

void averageSample(CorePidSample& accumulator, const CorePidSample& sample, size_t n) {
  if (n == 0) {
    accumulator = sample;
    return;
  }
  const double w = 1.0 / static_cast<double>(n + 1);
  const double keep = static_cast<double>(n) * w;
  accumulator.value = accumulator.value * keep + sample.value * w;
  accumulator.shift = accumulator.shift * keep + sample.shift * w;
  accumulator.error = accumulator.error * keep + sample.error * w;
}

}  // namespace oxmira
