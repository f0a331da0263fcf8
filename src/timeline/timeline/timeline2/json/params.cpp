/*
 * Converts single parameter values between JSON and the form the elements store, with the timing
 * supplying the sample rate where a duration is involved. Numbers go through Boost.JSON's checked
 * conversions, whose errors pass through to the caller. Line ids are parsed as any signal line
 * first and then narrowed to the one family the parameter accepts.
 */
#include "timeline/timeline/timeline2/json/params.h"

#include <boost/json/string.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "errors/exception.h"

namespace oxmira::timelinelib::block_tree {

namespace {

template <class Id>
constexpr std::string_view familyName() {
  // These words serve only the error message of the line id trait; the last branch takes every id
  // type other than the first two, here MeasurementId.
  if constexpr (std::is_same_v<Id, ir::SignalGeneratorId>) {
    return "sigout";
  } else if constexpr (std::is_same_v<Id, ir::TriggerOutputId>) {
    return "trigout";
  } else {
    return "scope";
  }
}

}  // namespace

double toDouble(const boost::json::value& json) {
  // to_number converts every kind of number and refuses every other kind with the library's error.
  return json.to_number<double>();
}

ir::Samples TimlineJsonTrait<ir::Samples>::fromJson(const boost::json::value& json, const TimingInterface& timing) {
  return toSamples(toDouble(json), timing);
}

boost::json::value TimlineJsonTrait<ir::Samples>::toJson(const ir::Samples& samples, const TimingInterface& timing) {
  return toSeconds(samples, timing);
}

uint32_t TimlineJsonTrait<uint32_t>::fromJson(const boost::json::value& json, const TimingInterface&) {
  return json.to_number<uint32_t>();
}

boost::json::value TimlineJsonTrait<uint32_t>::toJson(uint32_t value, const TimingInterface&) {
  return static_cast<uint64_t>(value);
}

double TimlineJsonTrait<double>::fromJson(const boost::json::value& json, const TimingInterface&) {
  return toDouble(json);
}

boost::json::value TimlineJsonTrait<double>::toJson(double value, const TimingInterface&) {
  return value;
}

// Both spellings lead to the same variant: "sigout0" is parsed directly, {"type": "sigout",
// "index": 0} from its two members. The variable given keeps text for the error message, the
// caller's own in the first case and the canonical form in the second.
template <class Id>
Id LineIdJsonTrait<Id>::fromJson(const boost::json::value& json, const TimingInterface&) {
  ir::SignalLineId id;
  std::string given;
  if (const auto* text = json.if_string()) {
    given = std::string(text->data(), text->size());
    id = ir::toSignalLineId(given);
  } else {
    const auto& object = json.as_object();
    const auto& kind = object.at("type").as_string();
    id = ir::toSignalLineId(std::string_view(kind), object.at("index").to_number<uint32_t>());
    given = ir::toString(id);
  }
  // The variant holds one family at a time, so "trigout0" read as a SignalGeneratorId yields null
  // here and falls through to the error.
  if (const auto* line = std::get_if<Id>(&id)) {
    return *line;
  }
  throwWithLocation(VXIOException(
      fmt::format("The signal line id {} is not that of a {}.", given, familyName<Id>())));
}

template <class Id>
boost::json::value LineIdJsonTrait<Id>::toJson(const Id& id, const TimingInterface&) {
  return boost::json::string(ir::toString(id));
}

// The member definitions are visible only in this source file, and the header declares these
// instantiations extern. A further id type needs a line in both places, or linking fails.
template struct LineIdJsonTrait<ir::SignalGeneratorId>;
template struct LineIdJsonTrait<ir::TriggerOutputId>;
template struct LineIdJsonTrait<ir::MeasurementId>;

}  // namespace oxmira::timelinelib::block_tree
