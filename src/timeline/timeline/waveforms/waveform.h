#pragma once
// Waveform shapes of the element-list format. A shape does not compute samples: it stands for a call of a
// Tarv waveform generator with the pulse's sample count and the shape's parameters, which the sequencer
// compiler evaluates. A shape knows its length on the sample grid, writes itself as Tarv code and as
// event-list parameters. The vector waveform is the exception: it holds the user's samples, its code is a
// placeholder of the right length, and its samples are uploaded as node settings.

#include <chrono>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "timeline/timeline/elements/common/element.h"
#include "timeline/timeline/event_list.h"
#include "utils/typed_value.h"

namespace oxmira::timelinelib {

struct AmplitudeTag {};
using Amplitude = TypedValue<double, AmplitudeTag>;

class Waveform : public Duration {
 public:
  // VXIOException for an amplitude of magnitude above 1.
  Waveform(std::chrono::nanoseconds duration, Amplitude amplitude, const TimingInterface& timing);
  // Takes over the samples; the amplitude is 1.
  Waveform(std::chrono::nanoseconds duration, std::vector<double>&& samples, const TimingInterface& timing);

  virtual bool isVectorWaveform() const { return false; }
  // The name of the Tarv generator function; the event-list type of the waveform.
  virtual std::string getCommand() const = 0;
  // "amplitude" and the shape's own parameters, as JSON doubles.
  virtual EventListParams getAdditionalEventListParams() const;
  // The Tarv expression that builds the wave.
  virtual std::string getWaveformCode() const = 0;

  // "wave <var> = <code>;"
  std::string getDefinitionCode(const std::string& var) const;
  // The prefix of wave variable names.
  static std::string getVarPrefix() { return "w"; }
  // The amplitude and the number of samples as the code writes them.
  std::string amplitude() const;
  std::string samples() const;
  // Fixed point with six decimals (0.5 gives 0.500000).
  static std::string str(double value);
  const std::vector<double>& getWaveformVector() const { return samples_; }
  double getAmplitude() const { return amplitude_.value(); }

 protected:
  // "<command>(<samples>, <values with six decimals>...)"
  std::string shapeCode(std::initializer_list<double> values) const;
  // "amplitude", then the shape's own parameters, in order, as JSON doubles.
  EventListParams eventListParams(std::initializer_list<std::pair<const char*, double>> parameters) const;

  Amplitude amplitude_;
  std::vector<double> samples_;
};

}  // namespace oxmira::timelinelib
