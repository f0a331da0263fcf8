/*
 * Checks peak and width when a shape is built, keeps them as fractions of the length, and scales
 * them to samples only when the generator call is written.
 */
#include "timeline/timeline/waveforms/peak_width_waveform.h"

#include "errors/exception.h"

namespace oxmira::timelinelib {

namespace {

double checkedFraction(double value, const char* what) {
  // The range test is negated so that NaN, for which both comparisons are false, is refused too.
  if (!(value >= 0.0 && value <= 1.0)) {
    throwWithLocation(VXIOException(fmt::format("The {} of the waveform has to be between {} and {}.", what,
                                                Waveform::str(0.0), Waveform::str(1.0))));
  }
  return value;
}

}  // namespace

PeakWidthWaveform::PeakWidthWaveform(std::chrono::nanoseconds duration, Amplitude amplitude, Peak peak, Width width,
                                     const TimingInterface& timing)
    : Waveform(duration, amplitude, timing),
      peak_(checkedFraction(peak.value(), "peak")),
      width_(checkedFraction(width.value(), "width")) {}

EventListParams PeakWidthWaveform::getAdditionalEventListParams() const {
  return eventListParams({{"peak", peak_.value()}, {"width", width_.value()}});
}

std::string PeakWidthWaveform::getWaveformCode() const {
  const auto samples = static_cast<double>(getNumSamples());
  // For 64 samples, a peak of 0.5 and a width of 0.25 are written as 32.000000 and 16.000000.
  return shapeCode({getAmplitude(), peak_.value() * samples, width_.value() * samples});
}

}  // namespace oxmira::timelinelib
