// The tables of delays, measurements and the three kinds of line, and the section's table.

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <algorithm>
#include <fmt/format.h>

#include "errors/exception.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/json/element_params.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// The fitting step of durations: the device's minimum waveform length, at least 1.
ir::Samples durationStep(const TimingInterface& timing) {
  return ir::Samples(std::max<uint64_t>(timing.minNumSamples(), 1));
}

// A measurement lasts a whole number of measured values and of minimum waveform lengths, and at least one
// such common multiple.
uint64_t fitMeasurementDuration(uint64_t duration, double rate, const TimingInterface& timing) {
  // Samples per measured value. The rate must be above 0, which the caller checks; a rate faster
  // than the sample clock still counts as one sample, so the common multiple is not 0.
  const uint64_t period = std::max<uint64_t>(toSamples(1.0 / rate, timing).value(), 1);
  const uint64_t grid = std::max<uint64_t>(timing.minNumSamples(), 1);
  const uint64_t common = checkedLcm(grid, period);
  // Anything up to one common multiple, including 0, becomes exactly one. With a grid of 16 and a
  // period of 24 the common multiple is 48: a duration of 30 becomes 48, and 144 stays 144.
  return duration <= common ? common : roundToMultiple(duration, common);
}

// The table of an element whose one parameter is its "duration": its samples, at least one command long, fitted
// to the step of durations.
template <class Element>
ElementParams<Element> makeDurationParams(const TimingInterface& timing) {
  ElementParamsBuilder<Element> builder(timing);
  builder
      .template add<ir::Samples, DurationUpdate>(
          "duration", [](const Element& element) { return element.samples; },
          [](Element& element, ir::Samples samples) {
            // Stores the samples as they arrive; the lower bound and the rounding are declared on
            // the builder below, not applied here.
            element.samples = samples;
            return samples.value();
          })
      .min(ir::Samples(timing.commandDuration()))
      .roundTo(durationStep(timing))
      .echo()
      .save();
  return builder.build();
}

}  // namespace

boost::json::object makeSignalUpdate(const ir::SignalLineId& id) {
  boost::json::object object;
  object.emplace("lineId", ir::toString(id));
  return object;
}

ElementParams<ir::Delay> makeDelayParams(const TimingInterface& timing) {
  return makeDurationParams<ir::Delay>(timing);
}

ElementParams<SectionElement<ir::TriggerGate>> makeTriggerGateParams(const TimingInterface& timing) {
  return makeDurationParams<SectionElement<ir::TriggerGate>>(timing);
}

// The three parameters form a chain: the line decides which data rates are offered, and the fitted
// rate decides which durations are possible. The element is held by reference, so the setters
// change the section's own measurement, while "lineId" changes just the id in the wrapper and does
// not move the measurement to another line.
ElementParams<MeasurementWithSignalLine> makeMeasurementParams(const TimingInterface& timing) {
  using M = MeasurementWithSignalLine;
  ElementParamsBuilder<M> builder(timing);
  builder
      .add<ir::MeasurementId>(
          "lineId", [](const M& m) { return m.lineId; }, [](M& m, ir::MeasurementId id) { m.lineId = id; })
      .writeOnly()
      .save();
  builder
      .add<double, MeasurementRateUpdate>(
          "rate", [](const M& m) { return recordOf(m.element.params).rate; },
          [&timing](M& m, double rate) {
            auto& record = recordOf(m.element.params);
            // The fitted rate is stored and returned, so the update and the later duration fit
            // both use the rate the device offers rather than the one asked for.
            record.rate = roundMeasurementDataRate(rate, m.lineId, timing);
            return record.rate;
          })
      .echo()
      .dependsOn("lineId")
      .save();
  builder
      .add<ir::Samples, DurationUpdate>(
          "duration", [](const M& m) { return m.element.samples; },
          [&timing](M& m, ir::Samples samples) {
            const double rate = recordOf(m.element.params).rate;
            // The fit divides by the rate. Without a positive rate the given duration is not
            // stored, and the element's present one is returned.
            if (rate > 0) {
              m.element.samples = ir::Samples(fitMeasurementDuration(samples.value(), rate, timing));
            }
            return m.element.samples.value();
          })
      .echo()
      .dependsOn("rate")
      .save();
  return builder.build();
}

// The table of a line whose one parameter, `key`, is its id.
template <class Line>
ElementParams<Line> makeLineParams(const TimingInterface& timing, std::string_view key) {
  using Id = typename Line::first_type;
  // The id is the first half of the line's pair, so setting it leaves the elements in the second
  // half untouched.
  ElementParamsBuilder<Line> builder(timing);
  builder
      .template add<Id, SignalLineIdUpdate>(
          key, [](const Line& line) { return line.first; },
          [](Line& line, Id id) {
            line.first = id;
            // Each kind of line has its own id type; the conversion to ir::SignalLineId lets them
            // share one kind of update.
            return ir::SignalLineId(id);
          })
      .save();
  return builder.build();
}

ElementParams<MeasurementLine<std::list>> makeMeasurementLineParams(const TimingInterface& timing) {
  return makeLineParams<MeasurementLine<std::list>>(timing, "unit");
}

ElementParams<SignalGeneratorLine<std::list>> makeSignalGeneratorLineParams(const TimingInterface& timing) {
  return makeLineParams<SignalGeneratorLine<std::list>>(timing, "port");
}

ElementParams<TriggerOutputLine<std::list>> makeTriggerOutputLineParams(const TimingInterface& timing) {
  return makeLineParams<TriggerOutputLine<std::list>>(timing, "port");
}

double roundMeasurementDataRate(double rate, ir::MeasurementId id, const TimingInterface& timing) {
  switch (std::get<0>(id)) {
    case ir::MeasurementType::Scope:
      return timing.roundDataRate(DataShape::Scope, rate);
    case ir::MeasurementType::Demod:
    case ir::MeasurementType::Pid:
      return timing.roundDataRate(DataShape::Samples, rate);
  }
  // Reached by a type value outside the cases above, for instance a number cast to the
  // enumeration.
  throwWithLocation(
      VXIOException(fmt::format("Unknown measurement type: {}.", static_cast<int32_t>(std::get<0>(id)))));
}

// Reads an object whose keys are measurement lines and whose values are objects with a "rate". A
// member without a rate, or one that is not an object, throws.
Measurements TimlineJsonTrait<Measurements>::fromJson(const boost::json::value& json, const TimingInterface& timing) {
  Measurements measurements;
  for (const auto& member : json.as_object()) {
    // The key is wrapped as a JSON string so that the id parser for values serves for keys too.
    // The id is needed before the rate, because its type selects the rates to round to.
    const auto id = TimlineJsonTrait<ir::MeasurementId>::fromJson(boost::json::string(member.key()), timing);
    const double rate = toDouble(member.value().as_object().at("rate"));
    measurements.emplace(id, SectionMeasurementParams{roundMeasurementDataRate(rate, id, timing)});
  }
  return measurements;
}

boost::json::value TimlineJsonTrait<Measurements>::toJson(const Measurements& measurements, const TimingInterface&) {
  boost::json::object object;
  for (const auto& [id, params] : measurements) {
    boost::json::object entry;
    // This is the rate rounded while reading, so a written document can differ from the one read;
    // reading it back rounds it again.
    entry.emplace("rate", params.rate);
    object.emplace(ir::toString(id), std::move(entry));
  }
  return object;
}

// Keeps the order of the array and any repeated ids, as nothing is sorted or merged here.
OutputTriggers TimlineJsonTrait<OutputTriggers>::fromJson(const boost::json::value& json,
                                                          const TimingInterface& timing) {
  OutputTriggers triggers;
  const auto& items = json.as_array();
  triggers.reserve(items.size());
  for (const auto& item : items) {
    triggers.push_back(TimlineJsonTrait<ir::TriggerOutputId>::fromJson(item, timing));
  }
  return triggers;
}

boost::json::value TimlineJsonTrait<OutputTriggers>::toJson(const OutputTriggers& triggers, const TimingInterface&) {
  boost::json::array array;
  array.reserve(triggers.size());
  for (const auto& id : triggers) {
    array.emplace_back(ir::toString(id));
  }
  return array;
}

// A per-line list of a section, replaced whole, reported by its number of entries and written when not empty.
template <class List>
auto addSectionList(ElementParamsBuilder<Section>& builder, std::string_view key, List Section::Params::*member) {
  // Returns the unfinished parameter so that the caller can add options; the caller has to end the
  // chain with save().
  return builder.add<List, SectionMeasurementsUpdate>(
      key,
      [member](const Section& section) -> std::optional<List> {
        // An empty list gives no value, so a section whose list was set to empty looks the same as
        // one that never had it.
        if ((section.params.*member).empty()) return std::nullopt;
        return section.params.*member;
      },
      [member](Section& section, List list) {
        section.params.*member = std::move(list);
        // Counted on the member, because the argument has been moved from and its size no longer
        // means anything.
        return static_cast<uint64_t>((section.params.*member).size());
      });
}

ElementParams<Section> makeSectionParams(const TimingInterface& timing) {
  ElementParamsBuilder<Section> builder(timing);
  // Unlike the durations of delays and trigger gates, the minimum is stored with no lower bound or
  // rounding declared here, so 0 and values off the waveform grid are kept.
  builder
      .add<ir::Samples, DurationUpdate>(
          "minDuration", [](const Section& section) { return section.params.minDuration; },
          [](Section& section, ir::Samples samples) {
            section.params.minDuration = samples;
            return samples.value();
          })
      .echo()
      .save();
  // The two lists differ in their options: the measurements are echoed and the output triggers are
  // not.
  addSectionList(builder, "sectionMeasurements", &Section::Params::measurements).echo().save();
  addSectionList(builder, "sectionOutputTriggers", &Section::Params::outputTriggers).save();
  return builder.build();
}

}  // namespace oxmira::timelinelib::block_tree
