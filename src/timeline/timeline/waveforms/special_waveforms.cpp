/*
 * Carries the parameters of each shape from its constructor to two outputs: the event-list
 * parameters, as doubles, and the generator call, as text with six decimals. Waveform stores and
 * checks the amplitude, which for a ramp is the start level. The ramp's startLevel entry is the
 * one event-list value that passes through the text form first.
 */
#include "timeline/timeline/waveforms/special_waveforms.h"

#include <charconv>
#include <string>

namespace oxmira::timelinelib {

namespace {

// A double as the code writes it, read back.
double asWritten(double value) {
  // str rounds to six decimals, so 0.12345678 comes back as 0.123457.
  const std::string text = Waveform::str(value);
  // from_chars leaves its output unchanged when it cannot parse the text, so the unrounded value
  // is the fallback.
  double written = value;
  std::from_chars(text.data(), text.data() + text.size(), written);
  return written;
}

}  // namespace

Ramp::Ramp(std::chrono::nanoseconds duration, Amplitude startLevel, StopLevel stopLevel,
           const TimingInterface& timing)
    : Waveform(duration, startLevel, timing), stopLevel_(stopLevel) {}

EventListParams Ramp::getAdditionalEventListParams() const {
  // The start level appears twice: eventListParams puts it first as the unrounded amplitude, and
  // startLevel follows in rounded form. The stop level is not rounded here, though the code rounds
  // it.
  return eventListParams({{"startLevel", asWritten(getAmplitude())}, {"stopLevel", stopLevel_.value()}});
}

std::string Ramp::getWaveformCode() const {
  return shapeCode({getAmplitude(), stopLevel_.value()});
}

Blackman::Blackman(std::chrono::nanoseconds duration, Amplitude amplitude, Alpha alpha,
                   const TimingInterface& timing)
    : Waveform(duration, amplitude, timing), alpha_(alpha) {}

EventListParams Blackman::getAdditionalEventListParams() const {
  return eventListParams({{"alpha", alpha_.value()}});
}

std::string Blackman::getWaveformCode() const {
  return shapeCode({getAmplitude(), alpha_.value()});
}

RandomGauss::RandomGauss(std::chrono::nanoseconds duration, Amplitude amplitude, Mean mean, Stddev stddev,
                         const TimingInterface& timing)
    : Waveform(duration, amplitude, timing), mean_(mean), stddev_(stddev) {}

EventListParams RandomGauss::getAdditionalEventListParams() const {
  return eventListParams({{"mean", mean_.value()}, {"stddev", stddev_.value()}});
}

std::string RandomGauss::getWaveformCode() const {
  return shapeCode({getAmplitude(), mean_.value(), stddev_.value()});
}

Chirp::Chirp(std::chrono::nanoseconds duration, Amplitude amplitude, StartFrequency startFrequency,
             StopFrequency stopFrequency, Phase phase, const TimingInterface& timing)
    : Waveform(duration, amplitude, timing),
      startFrequency_(startFrequency),
      stopFrequency_(stopFrequency),
      phase_(phase) {}

EventListParams Chirp::getAdditionalEventListParams() const {
  return eventListParams({{"startFrequency", startFrequency_.value()},
                     {"stopFrequency", stopFrequency_.value()},
                     {"phase", phase_.value()}});
}

std::string Chirp::getWaveformCode() const {
  // The call carries no parameter names, so only the position tells the two frequencies and the
  // phase apart.
  return shapeCode({getAmplitude(), startFrequency_.value(), stopFrequency_.value(), phase_.value()});
}

}  // namespace oxmira::timelinelib
