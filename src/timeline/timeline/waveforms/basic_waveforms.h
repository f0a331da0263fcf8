#pragma once
// The shapes of an amplitude alone: ones (amplitude 1), zeros (amplitude 0), and the rect, Hamming, Hann and
// uniform random shapes of a given amplitude. Their code is "<command>(<samples>)" for ones and zeros,
// "<command>(<samples>, <amplitude>)" for the others.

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

// A shape of an amplitude alone; VXIOException for an amplitude of magnitude above 1.
class AmplitudeOnlyWaveform : public Waveform {
 public:
  AmplitudeOnlyWaveform(std::chrono::nanoseconds duration, Amplitude amplitude, const TimingInterface& timing);
  std::string getWaveformCode() const override;
};

class Rect final : public AmplitudeOnlyWaveform {
 public:
  using AmplitudeOnlyWaveform::AmplitudeOnlyWaveform;
  std::string getCommand() const override { return "rect"; }
};

class Hamming final : public AmplitudeOnlyWaveform {
 public:
  using AmplitudeOnlyWaveform::AmplitudeOnlyWaveform;
  std::string getCommand() const override { return "hamming"; }
};

class Hann final : public AmplitudeOnlyWaveform {
 public:
  using AmplitudeOnlyWaveform::AmplitudeOnlyWaveform;
  std::string getCommand() const override { return "hann"; }
};

class RandomUniform final : public AmplitudeOnlyWaveform {
 public:
  using AmplitudeOnlyWaveform::AmplitudeOnlyWaveform;
  std::string getCommand() const override { return "randomUniform"; }
};

}  // namespace oxmira::timelinelib
