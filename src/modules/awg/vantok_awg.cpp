/*
 * Works out which AWG cores a request addresses on instruments whose cores can be combined, and
 * supplies the clock and FIFO settings that go with them. The grouping node decides the path: -1
 * leads through the group check to every core of every member, any other value to one channel
 * group of this instrument. Both paths append to the core and core index lists in step, so entry n
 * of one belongs to entry n of the other and both lists must arrive empty.
 */
#include "modules/awg/vantok_awg.h"

#include "device/types/device_family.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/awg/mds.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/path/node_path.h"
#include "utils/pather.h"

namespace oxmira::detail {

namespace {

constexpr const char* kFifoPlayNode = "/$device$/raw/system/awg/fifoplay";
constexpr const char* kSampleClockNode = "/$device$/system/clocks/sampleclock/freq";

// Being noreturn, it lets the two lookups below end without a return value for other device types.
[[noreturn]] void throwNotVantok(DeviceTypeCode code) {
  throwWithLocation(Exception(makeUnsupportedAwgSequencerErrorMessage(code, AwgSequencerType::automatic)));
}

uint64_t getNumCombinedCores(DeviceTypeCode code) {
  if (code == DeviceTypeCode::Wkfeb4) return 2;
  if (code == DeviceTypeCode::Wkfeb8) return 4;
  throwNotVantok(code);
}

uint64_t getMasterIndex(DeviceTypeCode code) {
  if (code == DeviceTypeCode::Wkfeb4) return 0;
  if (code == DeviceTypeCode::Wkfeb8) return 3;
  throwNotVantok(code);
}

bool readFifoPlay(ClientSession& session, const std::string& serial) {
  const NodePath path(Pather("device", serial).expand(kFifoPlayNode));
  // The node is looked up first, so an instrument that does not list it counts as having no FIFO
  // play and is not asked for a value.
  if (session.listNodes(NodePaths(path), 0).empty()) return false;
  return session.getInt(path) != 0;
}

}  // namespace

VantokAwg::VantokAwg(DeviceTypeCode code, const std::string& serialIn, ClientSession& sessionIn)
    : AwgDevice(getAwgDevicePropsOf(AwgDeviceType::wkfeb, getDeviceType(sessionIn, serialIn)), serialIn, sessionIn),
      combinedCores(getNumCombinedCores(code)),
      masterIndex(getMasterIndex(code)),
      fifoPlay(readFifoPlay(sessionIn, serialIn)) {}

double VantokAwg::doSampleRate() const {
  return session.getDouble(NodePath(Pather("device", serial).expand(kSampleClockNode)));
}

bool VantokAwg::doUpdateDevices(AwgParams& params, bool throwOnError) const {
  const ChannelGrouping grouping = getChannelGrouping(params, session);
  if (!isMdsFlag(grouping)) {
    updateSingleDevice(params, grouping.value());
    return true;
  }
  if (!updateMdsDevices(params, throwOnError, session, *this)) return false;
  countDevicesAwgCore(params);
  return true;
}

void VantokAwg::updateSingleDevice(AwgParams& params, int64_t grouping) const {
  params.deviceNames = {serial};
  // The cast turns negative values into very large ones, so this one comparison leaves only 0, 1
  // and 2, which keeps the shifts below in range.
  if (static_cast<uint64_t>(grouping) >= 3) {
    logging::detail::LogRecord(logging::Severity::warning) << "Invalid channel grouping value: " << grouping;
    grouping = 0;
  }
  params.coreCount = uint64_t{1} << grouping;
  // A WKFEB4 with grouping 2 wraps here to the largest index: no index is lowered and four cores are listed,
  // as the instrument's own software does.
  const uint64_t maxIndex = (combinedCores >> grouping) - 1;
  // A WKFEB8 with grouping 1 has 4 >> 1 = 2 groups, so the largest index is 1 and a requested 3
  // becomes 1. The parameter itself is changed, as the core indices are computed from it.
  if (params.index > maxIndex) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Capping the AWG index to " << maxIndex << " due to channel grouping.";
    params.index = maxIndex;
  }
  // All entries share one copy, which keeps them valid independently of this object and needs no
  // new session reads.
  const auto copy = std::make_shared<VantokAwg>(*this);
  for (uint64_t n = 0; n < params.coreCount; ++n) {
    params.cores.push_back(copy);
    // Grouping 1 with index 1 gives the cores 2 and 3.
    params.coreIndices.push_back(params.coreCount * params.index + n);
  }
}

// Two WKFEB8 members give a count of 8 and the indices 0 to 3 twice: indices restart at each
// instrument and identify a core only together with its device.
void VantokAwg::countDevicesAwgCore(AwgParams& params) const {
  params.coreCount = 0;
  for (size_t i = 0; i < params.deviceNames.size(); ++i) {
    const std::string& member = params.deviceNames[i];
    const DeviceTypeCode code = makeDeviceTypePair(member, session, AwgSequencerType::automatic).first;
    const uint64_t cores = getNumCombinedCores(code);
    params.coreCount += cores;
    const auto device = std::make_shared<VantokAwg>(code, member, session);
    for (uint64_t j = 0; j < cores; ++j) {
      params.cores.push_back(device);
      params.coreIndices.push_back(j);
    }
    // The first member leads the group, so its type alone sets the master index.
    if (i == 0) params.masterIndex = getMasterIndex(code);
  }
}

}  // namespace oxmira::detail
