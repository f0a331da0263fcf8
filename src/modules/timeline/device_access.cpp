/*
 * Turns each node access into one call on the client session, with the path made absolute by the
 * stored device. The type of the value passed to `set` selects the session call. `setDevice` has
 * to succeed before the first access, because the stored device starts out empty.
 */
#include "modules/timeline/device_access.h"

#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "modules/timeline/group_subscription.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira {

ClientSession& DeviceAccess::client() const {
  return clientSessionOf(session_);
}

void DeviceAccess::setDevice(const std::string& serial) {
  if (!isWellFormedDeviceSerial(serial)) {
    throwWithLocation(VXInternalException("Ill-formed device serial: " + serial));
  }
  device_ = serial;
}

// A plain int argument is ambiguous between this overload and the double one, so the caller has to
// pass a long long.
void DeviceAccess::set(const std::string& path, long long value) {
  client().setInt(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, double value) {
  client().setDouble(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, const std::string& value) {
  // A text set is synchronous, as the session API makes it.
  client().syncSetString(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, const std::vector<unsigned char>& value) {
  client().setByte(NodePath(makeAbsolutePath(device_, path)), value);
}

void DeviceAccess::set(const std::string& path, const std::vector<unsigned short>& value) {
  // The length counts elements, not bytes: three values pass 3, and the element type tells the
  // session their width.
  client().setVector(NodePath(makeAbsolutePath(device_, path)), value.data(), VX_VECTOR_ELEMENT_TYPE_UINT16,
                     value.size());
}

// Getters cannot overload on their return type, so the bare name reads an integer and the others
// carry their type.
long long DeviceAccess::get(const std::string& path) const {
  return client().getInt(NodePath(makeAbsolutePath(device_, path)));
}

double DeviceAccess::getDouble(const std::string& path) const {
  return client().getDouble(NodePath(makeAbsolutePath(device_, path)));
}

std::string DeviceAccess::getString(const std::string& path) const {
  return client().getString(NodePath(makeAbsolutePath(device_, path)));
}

std::vector<unsigned char> DeviceAccess::getByte(const std::string& path) const {
  return client().getByte(NodePath(makeAbsolutePath(device_, path)));
}

}  // namespace oxmira
