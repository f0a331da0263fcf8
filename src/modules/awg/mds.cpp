/*
 * Resolves a synchronised group into a list of instruments and checks it before anything is
 * addressed through it. The member list is read from the data server, split, and tested for size,
 * synchronisation status and compatibility, in that order. Channel groupings are written only
 * after all these tests have passed. PelmoraAwg then turns the list into one core per member, or
 * falls back to its single instrument when the grouping node does not ask for a group.
 */
#include "modules/awg/mds.h"

#include <string>

#include "errors/exception.h"
#include "modules/awg/awg_device.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"

namespace oxmira::detail {

namespace {

constexpr const char* kChannelGroupingNode = "/$device$/system/awg/channelgrouping";
constexpr const char* kGroupDevicesNode = "/VX/MDS/GROUPS/$group$/DEVICES";
constexpr const char* kGroupStatusNode = "/VX/MDS/GROUPS/$group$/STATUS";
constexpr int64_t kGroupSynchronized = 2;

// Returns false whenever it does not throw, so a check can report and leave in one return
// statement.
bool handleError(bool throwOnError, const std::string& message) {
  if (throwOnError) throwWithLocation(Exception(message));
  return false;
}

// The group's list: split at ",", a run of separators counting as one, pieces not trimmed; an empty text
// gives no entry.
std::vector<std::string> splitGroupDevices(const std::string& text) {
  std::vector<std::string> names;
  if (text.empty()) return names;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = text.find_first_not_of(',', comma);
    // A trailing comma adds an empty name: "dev1," gives "dev1" and "", and a leading comma does
    // the same at the front. Such a list can pass the size checks, but isPlainDeviceLevel()
    // refuses the empty name.
    if (start == std::string::npos) {
      names.emplace_back();
      break;
    }
  }
  return names;
}

// One node level that the session's path validation takes: no separator, wildcard or signal dot, so that a
// path built from it reaches that device's nodes only.
bool isPlainDeviceLevel(const std::string& name) {
  if (name.empty() || name.find_first_of("/*.") != std::string::npos) return false;
  try {
    // The constructor is used as the validator: what it rejects with an Exception becomes a plain
    // false.
    NodePath path("/" + name);
    (void)path;
  } catch (const Exception&) {
    return false;
  }
  return true;
}

NodePath devicePath(const std::string& serial, const char* pattern) {
  return NodePath(Pather("device", serial).expand(pattern));
}

}  // namespace

ChannelGrouping getChannelGrouping(const AwgParams& params, ClientSession& session) {
  return ChannelGrouping(session.getInt(devicePath(params.device, kChannelGroupingNode)));
}

// The device names are replaced even when a later check fails, so they are meaningful only after a
// true result.
bool updateMdsDevices(AwgParams& params, bool throwOnError, ClientSession& session, const AwgDevice& device) {
  const Pather pather("group", std::to_string(params.mdsGroup));
  params.deviceNames = splitGroupDevices(session.getString(NodePath(pather.expand(kGroupDevicesNode))));
  if (params.deviceNames.empty()) return handleError(throwOnError, "No synchronized devices found.");
  if (params.deviceNames.size() == 1) return handleError(throwOnError, "Not enough synchronized devices found.");
  if (session.getInt(NodePath(pather.expand(kGroupStatusNode))) != kGroupSynchronized) {
    return handleError(throwOnError, "MDS devices not synchronized.");
  }
  for (const std::string& serial : params.deviceNames) {
    // The order matters: compatible() is asked only about names already known to be one plain node
    // level.
    if (!isPlainDeviceLevel(serial) || !device.compatible(serial)) {
      return handleError(throwOnError, "Devices to be synchronized are incompatible.");
    }
  }
  // The flag also decides whether anything is written: without it the group is only read. The
  // separate loop keeps a refused member from leaving others already changed.
  if (throwOnError) {
    for (const std::string& serial : params.deviceNames) {
      session.setInt(devicePath(serial, kChannelGroupingNode), -1);
    }
  }
  return true;
}

bool PelmoraAwg::doUpdateDevices(AwgParams& params, bool throwOnError) const {
  if (!isMdsFlag(getChannelGrouping(params, session))) {
    updateSingleDevice(params);
    return true;
  }
  if (!updateMdsDevices(params, throwOnError, session, *this)) return false;
  params.coreCount = params.deviceNames.size();
  // Each member contributes its core 0, so three members give a count of 3 and the indices 0, 0,
  // 0. The indices are replaced but the cores are appended, so the core list must arrive empty for
  // the two to match.
  params.coreIndices.assign(params.coreCount, 0);
  for (const std::string& member : params.deviceNames) {
    params.cores.push_back(std::make_shared<PelmoraAwg>(member, session));
  }
  return true;
}

}  // namespace oxmira::detail
