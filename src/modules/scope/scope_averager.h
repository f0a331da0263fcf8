#pragma once
// Averaging of scope records, value by value, over successive records: the exponential moving average or the
// uniform (arithmetic) mean. One `ScopeAverager` holds the accumulated values of one channel, all segments of
// a record one after the other; a `SegmentAverager` addresses the part of one segment.
//
//   averager.apply(settings, size, restart);      // once per segment or record, before averaging
//   out = averager.average(position, value, count); // count: records averaged before the current one

#include <cstdint>
#include <string>

#include "modules/scope/scope_settings.h"
#include "nodes/common/core_scope_wave.h"
#include "utils/statistics.h"

namespace oxmira {

enum class ResamplingMode : int32_t { Linear = 0, Pchip = 1 };

class ScopeAverager {
 public:
  // Takes the averager settings: a new weight, or averaging switched on, empties the accumulated values;
  // `restart` or a new `size` (the values of a whole record) also gives back their storage. The values are
  // stored as they are averaged, never for the whole size up front: a record's size comes from a header.
  void apply(const ScopeSettings& settings, uint64_t size, bool restart);

  // The averaging step at `position` for the new `value`: `value` itself while averaging is off; otherwise
  // the accumulated value after taking `value` in (a NaN value leaves it unchanged, a NaN accumulated value
  // is replaced). A position beyond the accumulated values fills the gap with NaN, with a warning.
  float average(uint64_t position, float value, uint64_t count);

  bool enabled() const { return enabled_; }
  float alpha() const { return alpha_; }
  size_t accumulated() const { return values_.size(); }
  // Warning "Averager: data continuity violation, filling missing data with NaNs", then NaN up to `position`.
  void dataContinuityViolation(uint64_t position);

 private:
  int64_t weight_ = 0;
  bool enabled_ = false;
  bool uniform_ = false;
  float alpha_ = 1.0F;
  uint64_t recordSize_ = 0;
  ScopeSamples<float> values_;
};

// The averager settings of the whole-vector processors: `apply` with the restart flag of the settings, which
// also sets the record count back to 0.
void setupAverager(ScopeAverager& averager, const ScopeSettings& settings, uint64_t size, uint64_t& count);

// The part of an averager that belongs to one segment: positions from segment size × segment index on.
class SegmentAverager {
 public:
  SegmentAverager(ScopeAverager& averager, uint64_t segmentSize, uint64_t segmentIndex)
      : averager_(averager), offset_(segmentSize * segmentIndex) {}
  float average(uint64_t position, float value, uint64_t count) {
    return averager_.average(offset_ + position, value, count);
  }
  uint64_t offset() const { return offset_; }

 private:
  ScopeAverager& averager_;
  uint64_t offset_;
};

}  // namespace oxmira
