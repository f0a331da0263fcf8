#pragma once
// The shapes of a peak: sinc, Gauss, DRAG and root-raised-cosine of an amplitude, a peak position and a width,
// both given as fractions of the waveform's length. Code: "<command>(<samples>, <amplitude>, <peak × samples>,
// <width × samples>)".

#include "timeline/timeline/waveforms/waveform.h"

namespace oxmira::timelinelib {

struct PeakTag {};
using Peak = TypedValue<double, PeakTag>;
struct WidthTag {};
using Width = TypedValue<double, WidthTag>;

class PeakWidthWaveform : public Waveform {
 public:
  // VXIOException for an amplitude of magnitude above 1, then for a peak and then for a width outside [0, 1].
  PeakWidthWaveform(std::chrono::nanoseconds duration, Amplitude amplitude, Peak peak, Width width,
                    const TimingInterface& timing);

  // "amplitude", "peak", "width" (the fractions).
  EventListParams getAdditionalEventListParams() const override;
  std::string getWaveformCode() const override;

 private:
  Peak peak_;
  Width width_;
};

class Sinc final : public PeakWidthWaveform {
 public:
  using PeakWidthWaveform::PeakWidthWaveform;
  std::string getCommand() const override { return "sinc"; }
};

class Gauss final : public PeakWidthWaveform {
 public:
  using PeakWidthWaveform::PeakWidthWaveform;
  std::string getCommand() const override { return "gauss"; }
};

class Drag final : public PeakWidthWaveform {
 public:
  using PeakWidthWaveform::PeakWidthWaveform;
  std::string getCommand() const override { return "drag"; }
};

class RootRaisedCosine final : public PeakWidthWaveform {
 public:
  using PeakWidthWaveform::PeakWidthWaveform;
  std::string getCommand() const override { return "rrc"; }
};

}  // namespace oxmira::timelinelib
