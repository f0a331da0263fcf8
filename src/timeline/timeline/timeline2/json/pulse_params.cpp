// The pulse's parameters: its waveform kind, the kind's shape parameters, custom sample lists and the
// duration, each clamped to what the device can play.

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <algorithm>
#include <array>
#include <cfloat>
#include <fmt/format.h>
#include <numbers>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/json/element_params.h"

namespace oxmira::timelinelib::block_tree {

namespace {

using PulseElement = SectionElement<ir::Pulse>;

// The order must match the alternatives of ir::Waveform, because toJson uses the variant's index
// as the position in this table. fromJson searches by name instead and copies the entry, so the
// entries also fix the shape values a newly chosen waveform starts with.
const std::array<std::pair<std::string_view, ir::Waveform>, 19>& shapeMapping() {
  static const std::array<std::pair<std::string_view, ir::Waveform>, 19> mapping{{
      {"ones", ir::Ones{}},
      {"zeros", ir::Zeros{}},
      {"sine", ir::Sine{}},
      {"cosine", ir::Cosine{}},
      {"sinc", ir::Sinc{}},
      {"sawtooth", ir::Sawtooth{}},
      {"triangle", ir::Triangle{}},
      {"gauss", ir::Gauss{}},
      {"drag", ir::Drag{}},
      {"hamming", ir::Hamming{}},
      {"hann", ir::Hann{}},
      {"rect", ir::Rect{}},
      {"randomUniform", ir::RandomUniform{}},
      {"rootRaisedCosine", ir::RootRaisedCosine{}},
      {"ramp", ir::Ramp{}},
      {"blackman", ir::Blackman{}},
      {"randomGauss", ir::RandomGauss{}},
      {"chirp", ir::Chirp{}},
      {"custom", ir::UserDefinedWave{}},
  }};
  return mapping;
}

// Samples in one second: hertz to cycles per sample.
double samplesPerSecond(const TimingInterface& timing) {
  return static_cast<double>(toSamples(1.0, timing).value());
}

// A reference is returned so that the setters change the waveform inside the pulse and not a copy.
ir::Waveform& waveformOf(PulseElement& pulse) {
  return recordOf(pulse.params).waveform;
}
const ir::Waveform& waveformOf(const PulseElement& pulse) {
  return recordOf(pulse.params).waveform;
}

// Declares the shape parameter `key` of value type T, stored in the member `member` of the kinds that have
// one; the other kinds neither store nor write it.
#define OXMIRA_SHAPE_PARAMETER(builder, T, key, member)                                                  \
  (builder).add<T>(                                                                                      \
      key,                                                                                               \
      [](const PulseElement& pulse) -> std::optional<T> {                                                \
        return std::visit(                                                                               \
            [](const auto& shape) -> std::optional<T> {                                                  \
              if constexpr (requires { shape.member; }) {                                                \
                return T(shape.member);                                                                  \
              } else {                                                                                   \
                return std::nullopt;                                                                     \
              }                                                                                          \
            },                                                                                           \
            waveformOf(pulse));                                                                          \
      },                                                                                                 \
      [](PulseElement& pulse, const T& value) {                                                          \
        std::visit(                                                                                      \
            [&value](auto& shape) {                                                                      \
              if constexpr (requires { shape.member; }) shape.member = static_cast<const T&>(value).value(); \
            },                                                                                           \
            waveformOf(pulse));                                                                          \
      })

// Gives a plain double the value() accessor that the shape parameter macro calls on its T. As a
// TypedValue over an arithmetic type it also takes part in the bounds handling of the parameter
// builder.
struct PlainTag {};
using PlainValue = TypedValue<double, PlainTag>;

}  // namespace

// No unit conversion takes place. The specialisation has to precede makePulseParams, where saving
// a PlainValue parameter instantiates the trait.
template <>
struct TimlineJsonTrait<PlainValue> {
  static PlainValue fromJson(const boost::json::value& json, const TimingInterface&) {
    return PlainValue(toDouble(json));
  }
  static boost::json::value toJson(const PlainValue& value, const TimingInterface&) { return value.value(); }
};

// Returns a copy of the table's prototype, so naming a waveform, even the kind the pulse already
// has, resets its shape parameters to the prototype's values. Matching is exact and
// case-sensitive.
ir::Waveform TimlineJsonTrait<ir::Waveform>::fromJson(const boost::json::value& json, const TimingInterface&) {
  const std::string_view name(json.as_string());
  for (const auto& [shapeName, prototype] : shapeMapping()) {
    if (shapeName == name) return prototype;
  }
  throwWithLocation(VXIOException(fmt::format("Unknown waveform shape: {}.", name)));
}

boost::json::value TimlineJsonTrait<ir::Waveform>::toJson(const ir::Waveform& waveform, const TimingInterface&) {
  const size_t index = waveform.index();
  // Also catches a variant left without a value by an exception, whose index is variant_npos.
  if (index >= shapeMapping().size()) {
    throwWithLocation(
        VXIOException(fmt::format("Unknown waveform shape variant index: {}.", static_cast<uint64_t>(index))));
  }
  return boost::json::string(shapeMapping()[index].first);
}

// Fits a list to a playable length: short lists grow to the command duration, long ones are cut at
// the play limit, and the result is rounded up to the sample grid. With a command duration of 32,
// a grid of 16 and a far larger limit, 10 items give 32 samples and 40 items give 48. An empty
// array gives 32 zeros.
CustomWaveform TimlineJsonTrait<CustomWaveform>::fromJson(const boost::json::value& json,
                                                          const TimingInterface& timing) {
  const auto& items = json.as_array();
  const uint64_t count = items.size();
  uint64_t length = count < timing.commandDuration() ? timing.commandDuration()
                                                     : std::min(count, timing.maxNumSamplesPlayWave(true));
  // The lower bound of 1 keeps the remainder below from dividing by zero.
  const uint64_t grid = std::max<uint64_t>(timing.minNumSamples(), 1);
  // For 40 samples on a grid of 16 the rest is 8, so 8 are added. A length already on the grid
  // must be left alone, or it would grow by a whole step.
  if (const uint64_t rest = length % grid; rest != 0) length += grid - rest;
  std::vector<double> samples;
  samples.reserve(length);
  for (const auto& item : items) {
    // Items past the fitted length are dropped unread, so a value there that is not a number
    // raises no error.
    if (samples.size() == length) break;
    samples.push_back(std::clamp(toDouble(item), -1.0, 1.0));
  }
  // Pads with silence up to the fitted length; the loop above stops at that length, so this step
  // never shortens the list.
  samples.resize(length, 0.0);
  return CustomWaveform(std::move(samples));
}

boost::json::value TimlineJsonTrait<CustomWaveform>::toJson(const CustomWaveform& samples,
                                                            const TimingInterface& timing) {
  return TimlineJsonTrait<std::vector<double>>::toJson(samples.value(), timing);
}

boost::json::value TimlineJsonTrait<std::vector<double>>::toJson(const std::vector<double>& samples,
                                                                 const TimingInterface&) {
  boost::json::array array;
  array.reserve(samples.size());
  for (const double sample : samples) array.emplace_back(sample);
  return array;
}

// Degrees in the document, radians in the element: 90 becomes pi / 2. The angle is not wrapped, so
// 720 is stored as 4 pi and written back as 720, apart from rounding.
PhaseValue TimlineJsonTrait<PhaseValue>::fromJson(const boost::json::value& json, const TimingInterface&) {
  return PhaseValue(toDouble(json) * std::numbers::pi / 180.0);
}

boost::json::value TimlineJsonTrait<PhaseValue>::toJson(const PhaseValue& radians, const TimingInterface&) {
  return radians.value() * 180.0 / std::numbers::pi;
}

// Hertz in the document, cycles per sample in the element. At 2e9 samples per second, for example,
// 1e8 Hz is stored as 0.05, and toJson multiplies by the same factor to get 1e8 back.
FrequencyValue TimlineJsonTrait<FrequencyValue>::fromJson(const boost::json::value& json,
                                                          const TimingInterface& timing) {
  return FrequencyValue(toDouble(json) / samplesPerSecond(timing));
}

boost::json::value TimlineJsonTrait<FrequencyValue>::toJson(const FrequencyValue& cyclesPerSample,
                                                            const TimingInterface& timing) {
  return cyclesPerSample.value() * samplesPerSecond(timing);
}

// Declaration order is the order in which ElementParams::set applies the keys of one object, and
// it matters here. The waveform comes first, so that shape parameters and sample lists land in the
// new kind and are not wiped by it; the duration comes last, because its setter reads the list i.
// The table's functions keep a reference to timing, which must therefore outlive the returned
// table.
ElementParams<PulseElement> makePulseParams(const TimingInterface& timing) {
  ElementParamsBuilder<PulseElement> builder(timing);
  builder
      .add<ir::Waveform>(
          "waveform", [](const PulseElement& pulse) { return waveformOf(pulse); },
          [](PulseElement& pulse, ir::Waveform waveform) { waveformOf(pulse) = std::move(waveform); })
      .echo()
      .save();
  const PlainValue minusOne(-1.0);
  const PlainValue zero(0.0);
  const PlainValue one(1.0);
  // Values are clamped, not refused: 1.5 is stored and echoed as 1.0. If the current kind has no
  // such member, nothing is stored and the echo reports the clamped input, since there is no
  // stored value to read.
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "amplitude", amplitude).min(minusOne).max(one).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PhaseValue, "phaseOffset", phaseOffset).echo().save();
  // DBL_MIN is the smallest positive normal double, so zero and negative input become a tiny
  // positive number and the stored count stays above zero.
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "numPeriods", numPeriods).min(PlainValue(DBL_MIN)).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "peak", peak).min(zero).max(one).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "width", width).min(zero).max(one).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "startLevel", startLevel).min(minusOne).max(one).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "stopLevel", stopLevel).min(minusOne).max(one).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "alpha", alpha).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "mean", mean).min(minusOne).max(one).echo().save();
  OXMIRA_SHAPE_PARAMETER(builder, PlainValue, "stddev", stddev).min(zero).max(one).echo().save();
  // The bound is compared after conversion, so it is in cycles per sample and not in hertz. It
  // keeps the stored frequency above zero, and the echo converts the result back to hertz.
  OXMIRA_SHAPE_PARAMETER(builder, FrequencyValue, "startFrequency", startFrequency)
      .min(FrequencyValue(DBL_MIN))
      .echo()
      .save();
  OXMIRA_SHAPE_PARAMETER(builder, FrequencyValue, "stopFrequency", stopFrequency)
      .min(FrequencyValue(DBL_MIN))
      .echo()
      .save();
  OXMIRA_SHAPE_PARAMETER(builder, PhaseValue, "phase", phase).echo().save();
  // Declares the same parameter twice, differing only in the member pointer that selects the list.
  // Each function captures its own copy of that pointer, as the loop variable is gone when the
  // table is used; the keys are string literals, so the views the table keeps of them stay valid.
  for (const auto& [key, list] : {std::pair{"i", &ir::UserDefinedWave::i}, std::pair{"q", &ir::UserDefinedWave::q}}) {
    builder
        .add<CustomWaveform>(
            key,
            [list = list](const PulseElement& pulse) -> std::optional<CustomWaveform> {
              const auto* custom = std::get_if<ir::UserDefinedWave>(&waveformOf(pulse));
              // For other waveform kinds the list counts as absent, so get leaves the key out.
              if (custom == nullptr) return std::nullopt;
              return CustomWaveform(custom->*list);
            },
            [list = list](PulseElement& pulse, CustomWaveform samples) {
              // On any other kind the list is discarded without an error, though the echo still
              // reports the fitted samples.
              if (auto* custom = std::get_if<ir::UserDefinedWave>(&waveformOf(pulse))) {
                custom->*list = std::move(samples.value());
              }
            })
        .echo()
        .save();
  }
  // The builder applies the bounds before the rounding, and the setter receives the fitted value.
  // With a step of 16 and both bounds out of reach, 39 samples become 32 and 40 become 48, as
  // halves go up. The step is at least 1 because rounding takes a remainder by it.
  builder
      .add<ir::Samples, DurationUpdate>(
          "duration", [](const PulseElement& pulse) { return pulse.samples; },
          [](PulseElement& pulse, ir::Samples samples) {
            // A custom waveform takes the size of its list i in place of the requested duration.
            // This runs after the bounds and rounding, which thus do not affect the result for
            // that kind.
            if (const auto* custom = std::get_if<ir::UserDefinedWave>(&waveformOf(pulse))) {
              samples = ir::Samples(custom->i.size());
            }
            pulse.samples = samples;
            // Returns the count actually stored, so the DurationUpdate agrees with the echo, which
            // is read back from the pulse.
            return samples.value();
          })
      .min(ir::Samples(timing.commandDuration()))
      .max(ir::Samples(timing.maxNumSamplesPlayWave(true)))
      .roundTo(ir::Samples(std::max<uint64_t>(timing.minNumSamples(), 1)))
      .echo()
      .save();
  // Moves the collected functions out of the builder, which is left without them and must not be
  // built from again.
  return builder.build();
}

}  // namespace oxmira::timelinelib::block_tree
