#pragma once
// The periodic shapes: sine, cosine, sawtooth and triangle of an amplitude, a phase offset and a number of
// periods over the waveform's length. Code: "<command>(<samples>, <amplitude>, <phase offset>, <periods>)".

#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

struct PhaseOffsetTag {};
using PhaseOffset = TypedValue<double, PhaseOffsetTag>;
struct NumPeriodsTag {};
using NumPeriods = TypedValue<double, NumPeriodsTag>;

class PeriodicWaveform : public Waveform {
 public:
  // VXIOException for an amplitude of magnitude above 1; the phase offset and the periods are not tested.
  PeriodicWaveform(std::chrono::nanoseconds duration, Amplitude amplitude, PhaseOffset phaseOffset,
                   NumPeriods periods, const TimingInterface& timing);

  // "amplitude", "phaseOffset", "periods".
  EventListParams getAdditionalEventListParams() const override;
  std::string getWaveformCode() const override;

 private:
  PhaseOffset phaseOffset_;
  NumPeriods periods_;
};

class Sine final : public PeriodicWaveform {
 public:
  using PeriodicWaveform::PeriodicWaveform;
  std::string getCommand() const override { return "sine"; }
};

class Cosine final : public PeriodicWaveform {
 public:
  using PeriodicWaveform::PeriodicWaveform;
  std::string getCommand() const override { return "cosine"; }
};

class Sawtooth final : public PeriodicWaveform {
 public:
  using PeriodicWaveform::PeriodicWaveform;
  std::string getCommand() const override { return "sawtooth"; }
};

class Triangle final : public PeriodicWaveform {
 public:
  using PeriodicWaveform::PeriodicWaveform;
  std::string getCommand() const override { return "triangle"; }
};

}  // namespace oxmira::timelinelib
