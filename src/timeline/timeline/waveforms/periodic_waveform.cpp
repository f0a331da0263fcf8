/*
 * Keeps the phase offset and the number of periods as given and writes them, unscaled and in the
 * same order, to the event-list parameters and the generator call.
 */
#include "timeline/timeline/waveforms/periodic_waveform.h"

namespace oxmira::timelinelib {

PeriodicWaveform::PeriodicWaveform(std::chrono::nanoseconds duration, Amplitude amplitude, PhaseOffset phaseOffset,
                                   NumPeriods periods, const TimingInterface& timing)
    : Waveform(duration, amplitude, timing), phaseOffset_(phaseOffset), periods_(periods) {}

EventListParams PeriodicWaveform::getAdditionalEventListParams() const {
  return eventListParams({{"phaseOffset", phaseOffset_.value()}, {"periods", periods_.value()}});
}

std::string PeriodicWaveform::getWaveformCode() const {
  // A Sine of 32 samples with amplitude 0.5, phase offset 0 and two periods gives sine(32,
  // 0.500000, 0.000000, 2.000000).
  return shapeCode({getAmplitude(), phaseOffset_.value(), periods_.value()});
}

}  // namespace oxmira::timelinelib
