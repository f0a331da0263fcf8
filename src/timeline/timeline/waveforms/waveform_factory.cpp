/*
 * Chooses a waveform class by the key found in a JSON object and builds it from the value under
 * that key. waveformFactory walks kShapes in order and calls the builder of the first entry whose
 * key is present. Builders of shapes with named parameters read their numbers through
 * readShapeParameters and wrap them in the parameter types, leaving range checks to the
 * constructors. The vector builder instead tests its samples itself, as its constructor looks only
 * at their count. The table is constant and nothing is kept between calls.
 */
#include "timeline/timeline/waveforms/waveform_factory.h"

#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "errors/exception.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/waveforms/basic_waveforms.h"
#include "timeline/timeline/waveforms/peak_width_waveform.h"
#include "timeline/timeline/waveforms/periodic_waveform.h"
#include "timeline/timeline/waveforms/special_waveforms.h"
#include "timeline/timeline/waveforms/vector_waveform.h"

namespace oxmira::timelinelib {

namespace {

using std::chrono::nanoseconds;

// The parameters of shape `name`, in the order of `keys`: all must be present (the first missing one is
// refused before any is read), then each is read as a number.
template <size_t N>
std::array<double, N> readShapeParameters(const std::string& name, const boost::json::object& waveform,
                                          const std::array<const char*, N>& keys) {
  // The name has to equal the key of the table entry that leads here: waveformFactory has just
  // found that key, so this lookup cannot miss.
  const auto& parameters = waveform.at(name).as_object();
  // Checking the keys ahead of the loop gives a missing key precedence over a bad value: a sine
  // whose amplitude is a string and which has no periods is refused for the missing key.
  checkRequiredValues(std::vector<std::string>(keys.begin(), keys.end()), parameters, name);
  std::array<double, N> values{};
  for (size_t k = 0; k < N; ++k) {
    // values[k] belongs to keys[k], so the order of the key list is the order in which callers
    // unpack the result.
    values[k] = toDouble(parameters.at(keys[k]));
  }
  return values;
}

template <class T>
std::unique_ptr<T> periodicWaveform(const std::string& name, const boost::json::object& waveform,
                                    nanoseconds duration, const TimingInterface& timing) {
  // The names are bound by position, not by key: reordering the key list without reordering the
  // names would silently swap the values.
  const auto [amplitude, phaseOffset, periods] =
      readShapeParameters<3>(name, waveform, {"amplitude", "phaseOffset", "periods"});
  return std::make_unique<T>(duration, Amplitude(amplitude), PhaseOffset(phaseOffset), NumPeriods(periods), timing);
}

// Used for Sinc, Gauss, Drag and RootRaisedCosine. The numbers are passed on as read, because the
// PeakWidthWaveform constructor refuses a peak or width outside [0, 1].
template <class T>
std::unique_ptr<T> peakWidthWaveform(const std::string& name, const boost::json::object& waveform,
                                     nanoseconds duration, const TimingInterface& timing) {
  const auto [amplitude, peak, width] = readShapeParameters<3>(name, waveform, {"amplitude", "peak", "width"});
  return std::make_unique<T>(duration, Amplitude(amplitude), Peak(peak), Width(width), timing);
}

template <class T>
std::unique_ptr<T> amplitudeOnlyWaveform(const std::string& name, const boost::json::object& waveform,
                                         nanoseconds duration, const TimingInterface& timing) {
  // The result is an array of one element, hence the binding with a single name.
  const auto [amplitude] = readShapeParameters<1>(name, waveform, {"amplitude"});
  return std::make_unique<T>(duration, Amplitude(amplitude), timing);
}

std::unique_ptr<Ramp> createRamp(const boost::json::object& waveform, nanoseconds duration,
                                 const TimingInterface& timing) {
  // A ramp has startLevel where the other parameterised shapes have amplitude. Passing it as the
  // Amplitude puts it under the magnitude limit of 1, which is not applied to stopLevel: levels
  // 0.5 and 2 are accepted, 2 and 0.5 are refused.
  const auto [startLevel, stopLevel] = readShapeParameters<2>("ramp", waveform, {"startLevel", "stopLevel"});
  return std::make_unique<Ramp>(duration, Amplitude(startLevel), StopLevel(stopLevel), timing);
}

std::unique_ptr<Blackman> createBlackman(const boost::json::object& waveform, nanoseconds duration,
                                         const TimingInterface& timing) {
  // alpha is required and has no default; its value is not range-checked on the way to the
  // generator call.
  const auto [amplitude, alpha] = readShapeParameters<2>("blackman", waveform, {"amplitude", "alpha"});
  return std::make_unique<Blackman>(duration, Amplitude(amplitude), Alpha(alpha), timing);
}

std::unique_ptr<RandomGauss> createRandomGauss(const boost::json::object& waveform, nanoseconds duration,
                                               const TimingInterface& timing) {
  // Only the amplitude is limited; mean and stddev reach the generator call as read, apart from
  // the rounding to six decimals.
  const auto [amplitude, mean, stddev] =
      readShapeParameters<3>("randomGauss", waveform, {"amplitude", "mean", "stddev"});
  return std::make_unique<RandomGauss>(duration, Amplitude(amplitude), Mean(mean), Stddev(stddev), timing);
}

std::unique_ptr<Chirp> createChirp(const boost::json::object& waveform, nanoseconds duration,
                                   const TimingInterface& timing) {
  // All four keys must be given: a chirp without a phase is refused, not started at phase 0.
  const auto [amplitude, startFrequency, stopFrequency, phase] =
      readShapeParameters<4>("chirp", waveform, {"amplitude", "startFrequency", "stopFrequency", "phase"});
  return std::make_unique<Chirp>(duration, Amplitude(amplitude), StartFrequency(startFrequency),
                                 StopFrequency(stopFrequency), Phase(phase), timing);
}

std::unique_ptr<VectorWaveform> createVectorWaveform(const boost::json::object& waveform,
                                                     const TimingInterface& timing) {
  // The value under this key is the sample array itself, not an object of named parameters, so
  // readShapeParameters does not apply.
  const auto& values = waveform.at("vector").as_array();
  std::vector<double> samples;
  samples.reserve(values.size());
  for (const auto& value : values) {
    const double sample = toDouble(value);
    // Both limits are allowed, so -1 and 1 pass, while 1.001 and NaN fail the negated test. The
    // first bad sample ends the conversion, before the count is compared with the grid.
    if (!(std::fabs(sample) <= 1.0)) {
      throwWithLocation(VXIOException("The values of a vector waveform must be in the range [-1, 1]."));
    }
    samples.push_back(sample);
  }
  // Moving selects the rvalue constructor and avoids the copy that the span constructor makes. An
  // empty array skips the loop and arrives here with a count of 0.
  return std::make_unique<VectorWaveform>(std::move(samples), timing);
}

using Builder = std::unique_ptr<Waveform> (*)(const boost::json::object&, nanoseconds, const TimingInterface&);

// Pairs a JSON key with a plain function pointer. The builders in the table are lambdas without
// captures, since one with a capture would not convert to Builder. The keys view string literals,
// which live as long as the program.
struct Shape {
  std::string_view key;
  Builder build;
};

// The shape keys in the order they are tested: a description with several keys takes the first.
const std::array<Shape, 19> kShapes = {{
    {"ones", [](const auto&, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       // The value under the key is not read, so a description such as {"ones": null} is enough.
       return std::make_unique<Ones>(d, t);
     }},
    {"zeros", [](const auto&, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return std::make_unique<Zeros>(d, t);
     }},
    {"sine", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       // The stated return type is needed: the lambda must return the base pointer to convert to
       // Builder, and the unique_ptr to Sine converts to it on return.
       return periodicWaveform<Sine>("sine", w, d, t);
     }},
    {"cosine", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return periodicWaveform<Cosine>("cosine", w, d, t);
     }},
    {"sinc", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return peakWidthWaveform<Sinc>("sinc", w, d, t);
     }},
    {"sawtooth", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return periodicWaveform<Sawtooth>("sawtooth", w, d, t);
     }},
    {"triangle", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return periodicWaveform<Triangle>("triangle", w, d, t);
     }},
    {"gauss", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return peakWidthWaveform<Gauss>("gauss", w, d, t);
     }},
    {"drag", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return peakWidthWaveform<Drag>("drag", w, d, t);
     }},
    {"hamming", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return amplitudeOnlyWaveform<Hamming>("hamming", w, d, t);
     }},
    {"hann", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return amplitudeOnlyWaveform<Hann>("hann", w, d, t);
     }},
    {"rect", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return amplitudeOnlyWaveform<Rect>("rect", w, d, t);
     }},
    {"randomUniform", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return amplitudeOnlyWaveform<RandomUniform>("randomUniform", w, d, t);
     }},
    {"rrc", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       // The key is the command name that RootRaisedCosine returns, not the class name.
       return peakWidthWaveform<RootRaisedCosine>("rrc", w, d, t);
     }},
    {"ramp", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return createRamp(w, d, t);
     }},
    {"blackman", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return createBlackman(w, d, t);
     }},
    {"randomGauss", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return createRandomGauss(w, d, t);
     }},
    {"chirp", [](const auto& w, nanoseconds d, const auto& t) -> std::unique_ptr<Waveform> {
       return createChirp(w, d, t);
     }},
    // A vector waveform's length is that of its samples: the duration is not passed on.
    {"vector", [](const auto& w, nanoseconds, const auto& t) -> std::unique_ptr<Waveform> {
       return createVectorWaveform(w, t);
     }},
}};

}  // namespace

std::unique_ptr<Waveform> waveformFactory(const boost::json::object& waveform, std::chrono::nanoseconds duration,
                                          const TimingInterface& timing) {
  // Tested ahead of the search so that an empty description gets its own message and not the one
  // for an unknown shape.
  if (waveform.empty()) {
    throwWithLocation(VXIOException("Encountered empty waveform."));
  }
  // The table order decides, not the order in the JSON: a description with both ramp and sine
  // gives a Sine, and the ramp entry is ignored without an error.
  for (const Shape& shape : kShapes) {
    if (waveform.contains(shape.key)) {
      return shape.build(waveform, duration, timing);
    }
  }
  // Keys are compared exactly, so "Sine" with a capital letter ends up here. The call throws,
  // which is why no return follows.
  throwWithLocation(VXIOException("Unknown Waveform."));
}

}  // namespace oxmira::timelinelib
