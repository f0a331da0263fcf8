#include "timeline/timeline/waveforms/waveform_factory.h"

#include <array>
#include <boost/json/object.hpp>
#include <cmath>
#include <string_view>

#include "errors/exception.h"
#include "timeline/timeline/elements/common/create_element_helpers.h"
#include "timeline/timeline/waveforms/basic_waveforms.h"
#include "timeline/timeline/waveforms/vector_waveform.h"

namespace oxmira::timelinelib {

namespace {

// The shape keys in the order they are tested: a description with several keys takes the first.
constexpr std::array<std::string_view, 19> kShapeKeys = {
    "ones", "zeros", "sine", "cosine", "sinc",   "sawtooth",    "triangle", "gauss", "drag",  "hamming",
    "hann", "rect",  "randomUniform",  "rrc",    "ramp",        "blackman", "randomGauss",    "chirp", "vector"};

std::unique_ptr<VectorWaveform> createVectorWaveform(const boost::json::object& waveform,
                                                     const TimingInterface& timing) {
  const auto& values = waveform.at("vector").as_array();
  std::vector<double> samples;
  samples.reserve(values.size());
  for (const auto& value : values) {
    const double sample = toDouble(value);
    if (!(std::fabs(sample) <= 1.0)) {
      throwWithLocation(VXIOException("The values of a vector waveform must be in the range [-1, 1]."));
    }
    samples.push_back(sample);
  }
  return std::make_unique<VectorWaveform>(std::move(samples), timing);
}

}  // namespace

std::unique_ptr<Waveform> waveformFactory(const boost::json::object& waveform, std::chrono::nanoseconds duration,
                                          const TimingInterface& timing) {
  if (waveform.empty()) {
    throwWithLocation(VXIOException("Encountered empty waveform."));
  }
  for (const std::string_view key : kShapeKeys) {
    if (!waveform.contains(key)) {
      continue;
    }
    if (key == "ones") {
      return std::make_unique<Ones>(duration, timing);
    }
    if (key == "zeros") {
      return std::make_unique<Zeros>(duration, timing);
    }
    if (key == "vector") {
      return createVectorWaveform(waveform, timing);
    }
    throwWithLocation(VXIOException(fmt::format("Waveform '{}' is not available in this build.", key)));
  }
  throwWithLocation(VXIOException("Unknown Waveform."));
}

}  // namespace oxmira::timelinelib
