#include "timeline/timeline/waveforms/basic_waveforms.h"

namespace oxmira::timelinelib {

Ones::Ones(std::chrono::nanoseconds duration, const TimingInterface& timing)
    : Waveform(duration, Amplitude(1.0), timing) {}

std::string Ones::getWaveformCode() const {
  return getCommand() + "(" + samples() + ")";
}

Zeros::Zeros(std::chrono::nanoseconds duration, const TimingInterface& timing)
    : Waveform(duration, Amplitude(0.0), timing) {}

std::string Zeros::getWaveformCode() const {
  return getCommand() + "(" + samples() + ")";
}

}  // namespace oxmira::timelinelib
