/*
 * Builds the shapes that take no parameter beyond an amplitude: each constructor hands its
 * amplitude to Waveform, which checks it, and each code string comes from shapeCode.
 */
#include "timeline/timeline/waveforms/basic_waveforms.h"

namespace oxmira::timelinelib {

Ones::Ones(std::chrono::nanoseconds duration, const TimingInterface& timing)
    : Waveform(duration, Amplitude(1.0), timing) {}

std::string Ones::getWaveformCode() const {
  // The empty list leaves only the sample count in the call, so 16 samples give ones(16).
  return shapeCode({});
}

Zeros::Zeros(std::chrono::nanoseconds duration, const TimingInterface& timing)
    : Waveform(duration, Amplitude(0.0), timing) {}

std::string Zeros::getWaveformCode() const {
  return shapeCode({});
}

AmplitudeOnlyWaveform::AmplitudeOnlyWaveform(std::chrono::nanoseconds duration, Amplitude amplitude,
                                             const TimingInterface& timing)
    : Waveform(duration, amplitude, timing) {}

std::string AmplitudeOnlyWaveform::getWaveformCode() const {
  return shapeCode({getAmplitude()});
}

}  // namespace oxmira::timelinelib
