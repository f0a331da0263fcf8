#pragma once
// The fuzz target of the listener road of the timeline module: the bytes as the payload of a timestamped byte
// array streamed from the device's timeline node, taken as a peer's timeline document and read by a timeline.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

void timelineListener(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
