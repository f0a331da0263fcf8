#pragma once
// The fuzz target of block-tree timelines: text through the JSON bounds, the schema and the whole road to the
// intermediate sequence (read, fold, check, lower), its program with the node settings and its acquisition
// settings, then written back.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

void timelineBlockTree(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
