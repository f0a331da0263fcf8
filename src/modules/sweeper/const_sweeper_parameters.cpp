#include "modules/sweeper/const_sweeper_parameters.h"

#include "modules/sweeper/sweeper_nodes.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/path/path_expressions.h"

namespace oxmira::detail {

double LazyDeviceProps::timebase(const DeviceSerial& serial) const {
  if (const auto found = timebaseCache_.find(serial); found != timebaseCache_.end()) {
    return found->second;
  }
  const double value = session_->getDouble(
      NodePath(makeAbsolutePath(serial.toStringLowerCase(), "system/properties/timebase")));
  return timebaseCache_.emplace(serial, value).first->second;
}

const DeviceType& LazyDeviceProps::type(const DeviceSerial& serial) const {
  if (const auto found = typeCache_.find(serial); found != typeCache_.end()) {
    return found->second;
  }
  DeviceType read = getDeviceType(*session_, serial.toStringLowerCase());
  return typeCache_.emplace(serial, std::move(read)).first->second;
}

void LazyDeviceProps::clearCache() const {
  timebaseCache_.clear();
  typeCache_.clear();
}

ConstSweeperParameters::ConstSweeperParameters(ClientSession& session)
    : deviceProps(session),
      phaseUnwrap(SweeperNodes::phaseUnwrap.defaultValue != 0),
      scan(SweeperNodes::scan.defaultValue),
      bandwidthControl(SweeperNodes::bandwidthControl.defaultValue),
      sincFilter(SweeperNodes::sincFilter.defaultValue != 0) {}

}  // namespace oxmira::detail
