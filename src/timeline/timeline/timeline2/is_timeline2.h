#pragma once
// Which of the two timeline formats a parsed document is in.

#include <boost/json/fwd.hpp>

namespace oxmira::timelinelib {

// True exactly for a JSON object holding the key "block" (the block-tree format); never throws.
bool isTimeline2(const boost::json::value& json) noexcept;

}  // namespace oxmira::timelinelib
