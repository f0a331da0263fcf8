/*
 * Keeps the document's root object and answers three separate reads of it. Each read runs under
 * the pointer of its member, so a member of the wrong kind is reported at that place. The flow
 * read makes a new creator on every call and hands it the pulses, then the frames, then the flow,
 * because the flow may refer to both by name.
 */
#include "timeline/timeline/json_parser.h"

#include "errors/exception.h"
#include "timeline/timeline/json_reading.h"

namespace oxmira::timelinelib {

JsonParser::JsonParser(boost::json::value document)
    : document_(readAt("", [&]() -> boost::json::object&& { return std::move(document.as_object()); })) {}

std::unique_ptr<TimelineFlow> JsonParser::getTimelineFlow(const TimingInterface& timing,
                                                          const PulseInfo& pulseInfo) const {
  const auto* flow = document_.if_contains("flow");
  if (flow == nullptr) {
    // A missing member has no pointer of its own, so the error is located at the root.
    throwAt("", "No flow in Timeline json.");
  }
  FlowCreator creator(timing, pulseInfo);
  if (const auto* pulses = document_.if_contains("pulses")) {
    readAt("/pulses", [&] { creator.addPredefinedPulses(pulses->as_array()); });
  }
  if (const auto* frames = document_.if_contains("frames")) {
    readAt("/frames", [&] { creator.addPredefinedFrames(frames->as_array()); });
  }
  return readAt("/flow", [&] { return creator.jsonArrayToFlow(flow->as_array()); });
}

uint64_t JsonParser::getAwgCore() const {
  const auto* core = document_.if_contains("awgCore");
  if (core == nullptr) {
    throwAt("", "No AWG core specified in Timeline json.");
  }
  // A negative or fractional number fails this exact conversion and is reported at "/awgCore".
  return readAt("/awgCore", [&] { return core->to_number<uint64_t>(); });
}

std::unique_ptr<Modulation> JsonParser::getModulation() const {
  const auto* modulation = document_.if_contains("modulation");
  if (modulation == nullptr) {
    return nullptr;
  }
  return readAt("/modulation", [&] { return createModulation(modulation->as_object()); });
}

}  // namespace oxmira::timelinelib
