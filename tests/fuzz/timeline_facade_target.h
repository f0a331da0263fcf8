#pragma once
// The fuzz target of the timeline facade: document text of either format read through `Timeline`, its program
// and node settings asked for.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

// The bytes as a timeline document: `Timeline::readJson` on an instrument with the AWG option, then
// `getTarv`, `setNodes` on a device that takes every write, and the acquisition and timing results.
void timelineFacade(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
