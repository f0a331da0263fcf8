/*
 * Keeps the taken wave-table indices in one ordered set, which the membership tests, the search
 * for a free index and the gap test read. The constructors fill it from existing waveform records
 * without checks. getNextAutoIndex only proposes an index; it counts as taken once it is passed to
 * assign or assignAuto.
 */
#include "vxAWG/vxAWGUtils/wave_index_tracker.h"

#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGUtils/waveform.h"

namespace oxmira {
namespace tracker_detail {

template <class T>
std::set<int32_t> takenIndices(const std::vector<std::shared_ptr<T>>& waveforms) {
  std::set<int32_t> taken;
  for (const auto& waveform : waveforms) {
    // An index of -1 means the waveform has none.
    if (waveform && waveform->waveIndex != -1) taken.insert(waveform->waveIndex);
  }
  return taken;
}

}  // namespace tracker_detail

WaveIndexTracker::WaveIndexTracker(int32_t wavetableSize,
                                   const std::vector<std::shared_ptr<WaveformFront>>& waveforms)
    : wavetableSize_(wavetableSize), usedIndices_(tracker_detail::takenIndices(waveforms)) {}

WaveIndexTracker::WaveIndexTracker(int32_t wavetableSize,
                                   const std::vector<std::shared_ptr<WaveformIR>>& waveforms)
    : wavetableSize_(wavetableSize), usedIndices_(tracker_detail::takenIndices(waveforms)) {}

int32_t WaveIndexTracker::assign(int32_t index) {
  // Runs before the checks, so the cursor is back at 0 even when assignAuto throws.
  nextAutoIndex_ = 0;
  return assignAuto(index);
}

int32_t WaveIndexTracker::assignAuto(int32_t index) {
  if (usedIndices_.contains(index)) throw WavetableException(errMsg[ErrorMessageT(252)]);
  if (index >= wavetableSize_) throw WavetableException(errMsg[ErrorMessageT(253)]);
  usedIndices_.insert(index);
  return index;
}

// With 0, 1 and 3 taken and the cursor at 0 this gives 2, and 2 again until that index is taken.
int32_t WaveIndexTracker::getNextAutoIndex() {
  while (usedIndices_.contains(nextAutoIndex_) && nextAutoIndex_ < INT32_MAX) ++nextAutoIndex_;
  return nextAutoIndex_;
}

bool WaveIndexTracker::hasGaps() const {
  // The set is ordered, so rbegin is the largest taken index; the empty test must come first.
  return !usedIndices_.empty() && nextAutoIndex_ < *usedIndices_.rbegin();
}

}  // namespace oxmira
