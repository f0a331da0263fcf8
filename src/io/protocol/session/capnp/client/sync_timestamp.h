#pragma once
// One device's synchronisation point, as a kernel reports it for a sync.

#include <cstdint>

#include "device/types/device_serial.h"

namespace oxmira {

struct SyncTimestamp {
  // The device named by the first element of the synchronised value's path.
  DeviceSerial device;
  // That value's timestamp.
  std::uint64_t timestamp = 0;

  friend bool operator==(const SyncTimestamp&, const SyncTimestamp&) = default;
};

}  // namespace oxmira
