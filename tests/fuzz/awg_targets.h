#pragma once
// The fuzz targets of what the AWG module takes from outside: the DEVICES text of a synchronisation group,
// which any client of the data server can write.

#include <cstddef>
#include <cstdint>

namespace oxmira::fuzz {

// The DEVICES text through the group resolution of an RMD- or WKFEB-led group on a recording session double:
// it ends with a result or the system's error, and every grouping write it makes reaches the channel grouping
// node of one device.
void awgGroupList(const uint8_t* data, size_t size);

}  // namespace oxmira::fuzz
