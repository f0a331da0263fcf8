#pragma once
// Reads an element-list timeline document that has passed its schema: the AWG core, the modulation and,
// through the flow creator, the flow with its declared pulses and frames. Errors carry the JSON Pointer of
// the value being read (json_reading.h).

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>

#include "timeline/timeline/flow_creator.h"
#include "timeline/timeline/modulation.h"

namespace oxmira::timelinelib {

class JsonParser {
 public:
  // Keeps the document's object; a document that is not an object raises the JSON library's error.
  explicit JsonParser(boost::json::value document);

  std::unique_ptr<TimelineFlow> getTimelineFlow(const TimingInterface& timing, const PulseInfo& pulseInfo) const;
  uint64_t getAwgCore() const;
  // None when the document has no "modulation".
  std::unique_ptr<Modulation> getModulation() const;

 private:
  boost::json::object document_;
};

}  // namespace oxmira::timelinelib
