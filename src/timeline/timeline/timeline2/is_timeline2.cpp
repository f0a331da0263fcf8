/*
 * Recognises the block-tree format by one top-level key, without looking at that key's value.
 */
#include "timeline/timeline/timeline2/is_timeline2.h"

#include <boost/json/value.hpp>

namespace oxmira::timelinelib {

bool isTimeline2(const boost::json::value& json) noexcept {
  const auto* object = json.if_object();
  return object != nullptr && object->contains("block");
}

}  // namespace oxmira::timelinelib
