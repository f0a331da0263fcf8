#pragma once
// Reading a block-tree document into the tree of core/document.h and writing a tree back. Every element's
// JSON object goes to the parameter table of its kind; `ElementsParams` holds the nine tables, built once
// per device timing. Errors leave as VXIOException with the JSON Pointer of the value being read.

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "timeline/timeline/timeline2/core/document.h"
#include "timeline/timeline/timeline2/json/element_params.h"

namespace oxmira::timelinelib::block_tree {

// Most elements (blocks, sections, markers, lines and line elements) a read tree may hold.
inline constexpr size_t kMaxBlockTreeElements = 1000000;

// The parameter tables of every element kind for one timing, which must outlive them.
class ElementsParams {
 public:
  explicit ElementsParams(const TimingInterface& timing);

  template <class E>
  const ElementParams<E>* get() const {
    if constexpr (std::is_same_v<E, Block>) {
      return &block_;
    } else if constexpr (std::is_same_v<E, Section>) {
      return &section_;
    } else if constexpr (std::is_same_v<E, SignalGeneratorLine<std::list>>) {
      return &signalGeneratorLine_;
    } else if constexpr (std::is_same_v<E, TriggerOutputLine<std::list>>) {
      return &triggerOutputLine_;
    } else if constexpr (std::is_same_v<E, MeasurementLine<std::list>>) {
      return &measurementLine_;
    } else if constexpr (std::is_same_v<E, ir::Delay>) {
      return &delay_;
    } else if constexpr (std::is_same_v<E, SectionElement<ir::Pulse>>) {
      return &pulse_;
    } else if constexpr (std::is_same_v<E, SectionElement<ir::TriggerGate>>) {
      return &triggerGate_;
    } else {
      static_assert(std::is_same_v<E, MeasurementWithSignalLine>, "no parameter table for this kind");
      return &measurement_;
    }
  }

  const TimingInterface& timing() const noexcept { return timing_; }

 private:
  const TimingInterface& timing_;
  ElementParams<Block> block_;
  ElementParams<Section> section_;
  ElementParams<SignalGeneratorLine<std::list>> signalGeneratorLine_;
  ElementParams<TriggerOutputLine<std::list>> triggerOutputLine_;
  ElementParams<MeasurementLine<std::list>> measurementLine_;
  ElementParams<ir::Delay> delay_;
  ElementParams<SectionElement<ir::Pulse>> pulse_;
  ElementParams<SectionElement<ir::TriggerGate>> triggerGate_;
  ElementParams<MeasurementWithSignalLine> measurement_;
};

// Reads the block at `pointer` of a document (errors are located below that pointer). Where given, `warnings`
// gets a text for each block whose sweep keeps fewer points than it asked for (describeDroppedPoints).
Block readBlockTree(const boost::json::value& json, const ElementsParams& params, std::string_view pointer,
                    std::vector<std::string>* warnings = nullptr);

template <>
struct TimlineJsonTrait<Block> {
  static Block fromJson(const boost::json::value& json, const ElementsParams& params);
  static boost::json::value toJson(const Block& block, const ElementsParams& params);
};
template <>
struct TimlineJsonTrait<Section> {
  static Section fromJson(const boost::json::value& json, const ElementsParams& params);
  static boost::json::value toJson(const Section& section, const ElementsParams& params);
};
template <>
struct TimlineJsonTrait<SectionElement<ir::Pulse>> {
  static SectionElement<ir::Pulse> fromJson(const boost::json::value& json, const ElementsParams& params);
  static boost::json::value toJson(const SectionElement<ir::Pulse>& pulse, const ElementsParams& params);
};
template <>
struct TimlineJsonTrait<SectionElement<ir::TriggerGate>> {
  static SectionElement<ir::TriggerGate> fromJson(const boost::json::value& json, const ElementsParams& params);
  static boost::json::value toJson(const SectionElement<ir::TriggerGate>& gate, const ElementsParams& params);
};
template <>
struct TimlineJsonTrait<SectionElement<ir::Measurement>> {
  static SectionElement<ir::Measurement> fromJson(const boost::json::value& json, const ElementsParams& params,
                                                  ir::MeasurementId line);
  static boost::json::value toJson(const SectionElement<ir::Measurement>& measurement, const ElementsParams& params);
};

}  // namespace oxmira::timelinelib::block_tree
