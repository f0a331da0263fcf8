#pragma once
// The shapes with parameters of their own: the ramp from a start level (its amplitude) to a stop level, the
// Blackman window of an alpha, Gaussian noise of a mean and a standard deviation, and the chirp from a start
// to a stop frequency with a phase. Code: "<command>(<samples>, <amplitude>, <parameters in that order>)".
// Only the amplitude is tested (magnitude at most 1); the other parameters are written as given.

#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

struct StopLevelTag {};
using StopLevel = TypedValue<double, StopLevelTag>;
struct AlphaTag {};
using Alpha = TypedValue<double, AlphaTag>;
struct MeanTag {};
using Mean = TypedValue<double, MeanTag>;
struct StddevTag {};
using Stddev = TypedValue<double, StddevTag>;
struct StartFreqTag {};
using StartFrequency = TypedValue<double, StartFreqTag>;
struct StopFreqTag {};
using StopFrequency = TypedValue<double, StopFreqTag>;
struct PhaseTag {};
using Phase = TypedValue<double, PhaseTag>;

class Ramp final : public Waveform {
 public:
  // The amplitude is the start level.
  Ramp(std::chrono::nanoseconds duration, Amplitude startLevel, StopLevel stopLevel, const TimingInterface& timing);
  std::string getCommand() const override { return "ramp"; }
  // "amplitude", "startLevel" (the amplitude as the code writes it, read back), "stopLevel".
  EventListParams getAdditionalEventListParams() const override;
  std::string getWaveformCode() const override;

 private:
  StopLevel stopLevel_;
};

class Blackman final : public Waveform {
 public:
  Blackman(std::chrono::nanoseconds duration, Amplitude amplitude, Alpha alpha, const TimingInterface& timing);
  std::string getCommand() const override { return "blackman"; }
  // "amplitude", "alpha".
  EventListParams getAdditionalEventListParams() const override;
  std::string getWaveformCode() const override;

 private:
  Alpha alpha_;
};

class RandomGauss final : public Waveform {
 public:
  RandomGauss(std::chrono::nanoseconds duration, Amplitude amplitude, Mean mean, Stddev stddev,
              const TimingInterface& timing);
  std::string getCommand() const override { return "randomGauss"; }
  // "amplitude", "mean", "stddev".
  EventListParams getAdditionalEventListParams() const override;
  std::string getWaveformCode() const override;

 private:
  Mean mean_;
  Stddev stddev_;
};

class Chirp final : public Waveform {
 public:
  Chirp(std::chrono::nanoseconds duration, Amplitude amplitude, StartFrequency startFrequency,
        StopFrequency stopFrequency, Phase phase, const TimingInterface& timing);
  std::string getCommand() const override { return "chirp"; }
  // "amplitude", "startFrequency", "stopFrequency", "phase".
  EventListParams getAdditionalEventListParams() const override;
  std::string getWaveformCode() const override;

 private:
  StartFrequency startFrequency_;
  StopFrequency stopFrequency_;
  Phase phase_;
};

}  // namespace oxmira::timelinelib
