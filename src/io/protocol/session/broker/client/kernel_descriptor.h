#pragma once
// Where a kernel of a data server lives, and where a new kernel connection must lead.
//
// `DestinationParams` names the kernel wanted: the one serving one device, or the one serving the server's
// own paths (the /vx tree). `KernelDescriptor` says where one kernel lives: host, port, uid, wire protocols,
// remote flag and version; it prints as host:port. Both are plain values.

#include <fmt/format.h>

#include <boost/uuid/uuid.hpp>
#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <variant>

#include "device/types/device_serial.h"
#include "io/protocol/device/vxcom/vector_header.h"
#include "utils/typed_value.h"
#include "version/version.h"

enum VXAPIVersion_enum : uint32_t;

namespace oxmira {

using vxcom::ClientWireProtocol;

struct KernelUidTag {};
// Identifies one kernel; compared by its bytes.
using KernelUid = TypedValue<boost::uuids::uuid, KernelUidTag>;

namespace orchestrator {
struct AutoLaunchTag {};
using AutoLaunch = TypedValue<bool, AutoLaunchTag>;
// How a device is to be connected.
struct DeviceConnectionSettings {
  // The interface text as the user gave it.
  std::string interface;
  // Whether the server may launch a kernel for the device.
  AutoLaunch autoLaunch;
  VXAPIVersion_enum apiLevel;
};
}  // namespace orchestrator

struct DeviceConnectionParams {
  DeviceSerial serial;
  orchestrator::DeviceConnectionSettings settings;
};

struct VxPathConnectionParams {
  VXAPIVersion_enum apiLevel;
};

class DestinationParams : public std::variant<DeviceConnectionParams, VxPathConnectionParams> {
 public:
  explicit DestinationParams(std::variant<DeviceConnectionParams, VxPathConnectionParams> destination)
      : variant(std::move(destination)) {}

  // The kernel of the server's own paths.
  static DestinationParams vxConnection(VXAPIVersion_enum apiLevel);
  // The kernel serving a device.
  static DestinationParams deviceConnection(DeviceSerial serial, orchestrator::DeviceConnectionSettings settings);
  VXAPIVersion_enum apiLevel() const;
};

struct KernelDescriptor {
  std::string host;
  uint16_t port = 0;
  boost::uuids::uuid uid{};
  // The smallest member is the one used.
  std::set<ClientWireProtocol> protocols;
  // True: reached at `host`; false: reached at the host through which the server itself was reached.
  bool isRemote = false;
  VersionTriple version{};

  friend bool operator==(const KernelDescriptor&, const KernelDescriptor&) = default;
};

// "host:port".
std::string format_as(const KernelDescriptor& descriptor);
std::ostream& operator<<(std::ostream& out, const KernelDescriptor& descriptor);
// "[binmsg, capnp, ]": every member followed by ", ".
std::ostream& operator<<(std::ostream& out, const std::set<ClientWireProtocol>& protocols);

}  // namespace oxmira

template <>
struct fmt::formatter<oxmira::KernelDescriptor> : fmt::formatter<std::string> {
  template <class Context>
  auto format(const oxmira::KernelDescriptor& descriptor, Context& ctx) const {
    return fmt::formatter<std::string>::format(oxmira::format_as(descriptor), ctx);
  }
};
