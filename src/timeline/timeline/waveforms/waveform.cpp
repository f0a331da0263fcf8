/*
 * Holds what the shapes share: the amplitude check, the event-list parameters and the text of the
 * generator call. A derived class supplies its command name and passes its values to shapeCode,
 * and getDefinitionCode wraps the resulting expression in a wave declaration. The sample count
 * comes from the Duration base, which is built before the amplitude is checked.
 */
#include "timeline/timeline/waveforms/waveform.h"

#include <cmath>

#include "errors/exception.h"

namespace oxmira::timelinelib {

Waveform::Waveform(std::chrono::nanoseconds duration, Amplitude amplitude, const TimingInterface& timing)
    : Duration(duration, timing), amplitude_(amplitude) {
  // The negated comparison also refuses a NaN amplitude.
  if (!(std::fabs(amplitude.value()) <= 1.0)) {
    throwWithLocation(VXIOException("Amplitude has to be between -1.0 and 1.0."));
  }
}

Waveform::Waveform(std::chrono::nanoseconds duration, std::vector<double>&& samples, const TimingInterface& timing)
    : Duration(duration, timing), amplitude_(1.0), samples_(std::move(samples)) {}

EventListParams Waveform::getAdditionalEventListParams() const {
  // Serves the shapes without parameters of their own; a vector waveform reports the amplitude 1
  // set by its constructor.
  return eventListParams({});
}

EventListParams Waveform::eventListParams(std::initializer_list<std::pair<const char*, double>> parameters) const {
  EventListParams params{{"amplitude", boost::json::value(amplitude_.value())}};
  for (const auto& [key, value] : parameters) {
    params.emplace_back(key, boost::json::value(value));
  }
  return params;
}

std::string Waveform::getDefinitionCode(const std::string& var) const {
  return "wave " + var + " = " + getWaveformCode() + ";";
}

std::string Waveform::amplitude() const {
  return str(amplitude_.value());
}

std::string Waveform::samples() const {
  return std::to_string(getNumSamples());
}

// getCommand is virtual, so the derived class names the call: a Rect of 32 samples and amplitude
// 0.5 gives rect(32, 0.500000).
std::string Waveform::shapeCode(std::initializer_list<double> values) const {
  std::string code = getCommand() + "(" + samples();
  for (const double value : values) {
    code += ", " + str(value);
  }
  return code + ")";
}

std::string Waveform::str(double value) {
  return fmt::format("{:.6f}", value);
}

}  // namespace oxmira::timelinelib
