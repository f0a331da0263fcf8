#pragma once
// The constant shapes: ones (amplitude 1) and zeros (amplitude 0).

#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

class Ones final : public Waveform {
 public:
  Ones(std::chrono::nanoseconds duration, const TimingInterface& timing);
  std::string getCommand() const override { return "ones"; }
  std::string getWaveformCode() const override;
};

class Zeros final : public Waveform {
 public:
  Zeros(std::chrono::nanoseconds duration, const TimingInterface& timing);
  std::string getCommand() const override { return "zeros"; }
  std::string getWaveformCode() const override;
};

}  // namespace oxmira::timelinelib
