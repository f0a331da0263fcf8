#pragma once
// A waveform given as explicit samples in [-1, 1]. Its length is its number of samples, which must lie on
// the sample grid; its code is a placeholder of that length, filled by the samples uploaded beside the
// program.

#include <span>
#include <vector>

#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

class VectorWaveform final : public Waveform {
 public:
  // VXIOException when the number of samples is not on the timing's grid (the message proposes a length).
  VectorWaveform(std::vector<double>&& samples, const TimingInterface& timing);
  VectorWaveform(std::span<const double> samples, const TimingInterface& timing);

  bool isVectorWaveform() const override { return true; }
  std::string getCommand() const override { return "placeholder"; }
  std::string getWaveformCode() const override;
};

}  // namespace oxmira::timelinelib
