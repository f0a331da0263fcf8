#pragma once
// Synchronised groups of instruments as the AWG module sees them. An instrument whose channel grouping node
// reads -1 is in synchronisation mode: an AWG module working on it compiles for and uploads to the cores of
// every instrument of its group, kept by the data server under /VX/MDS/GROUPS/<group>, the first one leading.
//
// The group's DEVICES text is written by any client, so every serial in it must be one plain node level
// before a path is built from it; anything else counts as an incompatible device.

#include <cstdint>

#include "utils/typed_value.h"

namespace oxmira {

class ClientSession;

namespace detail {

struct AwgParams;
class AwgDevice;
struct ChannelGroupingTag {};
using ChannelGrouping = TypedValue<int64_t, ChannelGroupingTag>;

// "/<device>/system/awg/channelgrouping" of the module's configured instrument.
ChannelGrouping getChannelGrouping(const AwgParams& params, ClientSession& session);
inline bool isMdsFlag(ChannelGrouping grouping) {
  return grouping.value() == -1;
}
// Reads and checks group `params.mdsGroup` into `params.deviceNames`. Failures ("No synchronized devices
// found.", "Not enough synchronized devices found.", "MDS devices not synchronized.", "Devices to be
// synchronized are incompatible.") throw Exception when `throwOnError` is set and return false otherwise;
// on success with `throwOnError` set, every member's channel grouping is written to -1. Session errors
// propagate either way.
bool updateMdsDevices(AwgParams& params, bool throwOnError, ClientSession& session, const AwgDevice& device);

}  // namespace detail
}  // namespace oxmira
