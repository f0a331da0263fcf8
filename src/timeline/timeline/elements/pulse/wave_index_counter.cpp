#include "timeline/timeline/elements/pulse/wave_index_counter.h"

#include "errors/exception.h"
#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

thread_local uint64_t WaveIndexCounter::counter = 0;
thread_local uint64_t WaveIndexCounter::samples = 0;

uint64_t WaveIndexCounter::get() {
  return counter;
}

void WaveIndexCounter::update(const Waveform* waveform) {
  if (waveform == nullptr || !waveform->isVectorWaveform()) {
    return;
  }
  if (counter >= kMaxVectorWaveforms) {
    throwWithLocation(VXIOException(fmt::format("Only {} vector waveforms allowed.", kMaxVectorWaveforms)));
  }
  const uint64_t added = waveform->getWaveformVector().size();
  if (added > kMaxVectorWaveformSamples - samples) {
    throwWithLocation(VXIOException(
        fmt::format("The vector waveforms of a timeline may hold at most {} samples.", kMaxVectorWaveformSamples)));
  }
  samples += added;
  ++counter;
}

void WaveIndexCounter::reset() {
  counter = 0;
  samples = 0;
}

}  // namespace oxmira::timelinelib
