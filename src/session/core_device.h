#pragma once
// The device type of a connected device, read through a client session.
//
// `getDeviceType` reads a device's "/features/devtype" and "/features/options" nodes and builds the
// `DeviceType` from them, logging when the server reports a model or options this system does not know.
// `LazyDeviceType` holds either a known type or the means to read it, and reads it on the first `get()` only,
// so that the request is made only when something needs the type. One thread uses a LazyDeviceType at a
// time; one built from a session must not outlive it while it has not read yet.

#include <string>
#include <variant>

#include "device/types/device_type.h"
#include "session/fwd.h"

namespace oxmira {

// The undefined type, without any request, for an empty device id.
DeviceType getDeviceType(ClientSession& session, const std::string& device);

class LazyDeviceType {
 public:
  // A type still to be read.
  struct RemoteDeviceType {
    ClientSession& session;
    std::string device;
  };

  explicit LazyDeviceType(DeviceType type) : type_(std::move(type)) {}
  LazyDeviceType(ClientSession& session, std::string device)
      : type_(RemoteDeviceType{session, std::move(device)}) {}

  // Reads the type on the first call; a failed read propagates and the next call reads again.
  const DeviceType& get() const;

 private:
  mutable std::variant<RemoteDeviceType, DeviceType> type_;
};

}  // namespace oxmira
