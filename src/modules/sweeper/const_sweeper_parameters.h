#pragma once
// ConstSweeperParameters: the settings of a lock-in sweep that change only when a module parameter changes.
// The lock-in sweeper's nodes wrapper owns the record and is its only writer; every other part of the sweep
// holds a constant reference and reads it while the sweep runs. Values that change while the sweep runs live
// in the parameter hub (`SweeperParameters`) instead.
//
// `LazyDeviceProps` inside it caches what many parts need per device, the device type and the time base: each
// is read through the session on first use and then served from the cache. A failed read caches nothing, so
// the next call reads again. The caches are filled behind a constant interface; one thread at a time.

#include <chrono>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "device/types/device_serial.h"
#include "device/types/device_type.h"
#include "modules/sweeper/sweep_grids.h"
#include "utils/path/node_path.h"

namespace oxmira {

class ClientSession;

namespace detail {

struct DeviceSerialHash {
  size_t operator()(const DeviceSerial& serial) const noexcept {
    return std::hash<uint32_t>()(serial.number());
  }
};

class LazyDeviceProps {
 public:
  explicit LazyDeviceProps(ClientSession& session) : session_(&session) {}

  // Seconds per timestamp tick, from the device's "system/properties/timebase".
  double timebase(const DeviceSerial& serial) const;
  // Stays valid until `clearCache` or the end of the cache.
  const DeviceType& type(const DeviceSerial& serial) const;
  void clearCache() const;

 private:
  mutable std::unordered_map<DeviceSerial, double, DeviceSerialHash> timebaseCache_;
  mutable std::unordered_map<DeviceSerial, DeviceType, DeviceSerialHash> typeCache_;
  ClientSession* session_;
};

struct ConstSweeperParameters {
  // Members 8 to 11 start at their module parameters' defaults.
  explicit ConstSweeperParameters(ClientSession& session);

  // Time-out of each streaming poll of a sweep pass.
  std::chrono::milliseconds pollTimeout{500};
  // The grid values in visiting order.
  std::vector<double> gridPoints;
  // The node settings of each grid point, one element per element of `gridPoints`.
  GridSequence gridSequence;
  // Every device of the sweep: those named and those of subscribed paths.
  std::unordered_set<DeviceSerial, DeviceSerialHash> devices;
  // The first named device; serial 0 while none is named.
  DeviceSerial primaryDevice{0};
  LazyDeviceProps deviceProps;
  // The node paths whose samples the sweep records.
  std::unordered_set<NodePath> subscribedPaths;
  bool phaseUnwrap;
  // 0 sequential, 1 binary, 2 bidirectional, 3 reverse
  int64_t scan;
  // 0 manual, 1 fixed, 2 automatic
  int64_t bandwidthControl;
  // The user allows the sinc filter.
  bool sincFilter;
  // The grid node is an oscillator frequency: it is set on every device, other grid nodes on the primary
  // only.
  bool frequencyGrid = false;
};

}  // namespace detail
}  // namespace oxmira
