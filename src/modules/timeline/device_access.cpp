#include "modules/timeline/device_access.h"

#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira {

void DeviceAccess::setDevice(const std::string& serial) {
  if (!isWellFormedDeviceSerial(serial)) {
    throwWithLocation(VXInternalException("Ill-formed device serial: " + serial));
  }
  device_ = serial;
}

void DeviceAccess::set(const std::string& path, long long value) {
  session_.setInt(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, double value) {
  session_.setDouble(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, const std::string& value) {
  // A text set is synchronous, as the session API makes it.
  session_.syncSetString(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, const std::vector<unsigned char>& value) {
  session_.setByte(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, const std::vector<unsigned short>& value) {
  session_.setVector(NodePath(makeAbsolutePath(device_, path)), value.data(), VX_VECTOR_ELEMENT_TYPE_UINT16,
                     value.size());
}

long long DeviceAccess::get(const std::string& path) const {
  return session_.getInt(NodePath(makeAbsolutePath(device_, path)));
}

double DeviceAccess::getDouble(const std::string& path) const {
  return session_.getDouble(NodePath(makeAbsolutePath(device_, path)));
}

std::string DeviceAccess::getString(const std::string& path) const {
  return session_.getString(NodePath(makeAbsolutePath(device_, path)));
}

std::vector<unsigned char> DeviceAccess::getByte(const std::string& path) const {
  return session_.getByte(NodePath(makeAbsolutePath(device_, path)));
}

}  // namespace oxmira
