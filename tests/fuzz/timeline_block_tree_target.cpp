#include "timeline_block_tree_target.h"

#include <boost/json/value.hpp>
#include <string_view>

#include "errors/exception.h"
#include "timeline/timeline-device/timing.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/json_validator.h"
#include "timeline/timeline/timeline2/json/block_json.h"
#include "timeline/timeline/timeline2/json/timeline.h"

namespace oxmira::fuzz {

void timelineBlockTree(const uint8_t* data, size_t size) {
  static const timelinelib::JsonValidator validator;
  static const Timing kvt(kvtConstants);
  static const Timing blq(blqConstants);
  // The first byte picks the family, so both grids are met.
  const Timing& timing = size > 0 && (data[0] & 1) != 0 ? blq : kvt;
  try {
    const auto document =
        timelinelib::parseTimelineJson(std::string_view(reinterpret_cast<const char*>(data), size));
    validator.validate(document);
    (void)timelinelib::block_tree::transformToIr(document, timing);
    // What reads also writes back, and reads again.
    const timelinelib::block_tree::ElementsParams params(timing);
    const auto block = timelinelib::block_tree::readBlockTree(document.as_object().at("block"), params, "/block");
    const auto written = timelinelib::block_tree::getTimelineJson(block, timing);
    (void)timelinelib::block_tree::readBlockTree(written.at("block"), params, "/block");
  } catch (const Exception&) {
  }
}

}  // namespace oxmira::fuzz
