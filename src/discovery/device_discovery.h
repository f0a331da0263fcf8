#pragma once
// What a user of the API sees of discovery.
//
// `findAll` lists the instruments that the data servers on the network can see, in natural order;
// `find` turns an address such as "dev1234", "pz-dev1234.local:8004", "192.168.1.10:8004" or "myhost"
// into a device id and works out how to reach the device (the best server address and interface);
// `get`, `getJson`, `getPropInteger` and `getPropString` answer from the record kept per device id.
// Records are never removed, so a device found once stays known. Used from one thread at a time.
//
// Where the server answers come from is a `DiscoveryServerSource`: normally a multicast discovery
// pass of 2000 ms, in tests a fixed list.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/types/device_family.h"
#include "discovery/discovery_messages.h"
#include "discovery/multicast_discovery.h"

namespace oxmira {

// Ports every discovery request of the facade goes to, in this order.
inline const std::vector<std::uint16_t> allDevicesDiscoveryPorts{8019, 8017, 8018};

// The record kept per device; the field names are the property names of the query operations.
struct CoreDiscoveryProperty {
  std::uint64_t timestamp = 0;
  std::string deviceid;
  std::string devicetype;
  std::string serveraddress;
  std::uint16_t serverport = 0;
  // API level to use with the data server (1 for NX4 instruments, else 6).
  std::uint32_t apilevel = 0;
  std::string serverversion;
  std::uint32_t minclientrev = 0;
  // Whether the record was filled from discovery answers.
  bool discoverable = false;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  std::uint32_t statusflags = 0;
  std::vector<std::string> options;
  std::uint32_t firmwarerev = 0;
  std::uint32_t minserverrev = 0;
};

// The servers that answered a discovery pass.
class DiscoveryServerSource {
 public:
  virtual ~DiscoveryServerSource() = default;
  // Every server that answers a servers-only request.
  virtual std::vector<DiscoveredServer> discoverServers() = 0;
  // The servers that answer a request naming one device.
  virtual std::vector<DiscoveredServer> discoverServersForDevice(const std::string& deviceId) = 0;
};

// Server answers from multicast discovery passes.
class MulticastServerSource final : public DiscoveryServerSource {
 public:
  // Every kind of local interface.
  static constexpr InterfaceType allInterfaceTypes = InterfaceType(31);

  explicit MulticastServerSource(
      std::vector<std::uint16_t> ports = allDevicesDiscoveryPorts,
      std::chrono::milliseconds timeout = MulticastDiscovery::defaultTimeout,
      MulticastDiscovery::LocalAddressLister lister = MulticastDiscovery::systemAddressLister());
  std::vector<DiscoveredServer> discoverServers() override;
  std::vector<DiscoveredServer> discoverServersForDevice(const std::string& deviceId) override;
  MulticastDiscovery& discovery() noexcept { return discovery_; }

 private:
  MulticastDiscovery discovery_;
  std::chrono::milliseconds timeout_;
};

namespace detail {

// What is known about one requested device while it is resolved.
struct DeviceRequestInfo {
  static constexpr std::uint64_t familyKnown = 1;
  static constexpr std::uint64_t serialKnown = 2;
  static constexpr std::uint64_t hostKnown = 4;
  static constexpr std::uint64_t portKnown = 8;
  static constexpr std::uint64_t discovered = 16;

  bool has(std::uint64_t flag) const noexcept { return (flags & flag) != 0; }
  void fillFromDiscovery(const DiscoveredDevice& device, const std::vector<DiscoveredServer>& servers);

  std::uint64_t flags = 0;
  DeviceFamily family = DeviceFamily::None;
  std::string type;
  std::uint32_t serial = 0;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> interfaces;
  std::string connected;
  bool available = false;
  std::string owner;
  std::string status;
  std::uint32_t statusFlags = 0;
  std::vector<std::string> options;
  std::string serverVersion;
  std::uint32_t minClientRevision = 0;
  std::uint32_t firmwareRevision = 0;
  std::uint32_t minServerRevision = 0;
};

// Reads "1.2.3.4:port", "[prefix-]devNNN[.domain][:port]" or "host[:port]"; throws VXAPIException
// (0x801B) for other texts; a port or serial beyond its width throws boost::bad_lexical_cast.
DeviceRequestInfo parseDeviceAddress(const std::string& address);
std::string getDeviceId(const DeviceRequestInfo& info);
void addPropertyToLookup(std::map<std::string, CoreDiscoveryProperty>& lookup, const std::string& key,
                         const DeviceRequestInfo& info);
// True when `a` is a better way to reach the device than `b`. A candidate whose interface set is
// empty has no best interface and ranks below one that has.
bool deviceConnectPrioCompare(const DiscoveredDevice& a, const DiscoveredDevice& b);
std::vector<std::string> toDiscoveryStrings(const DeviceInterfaces& interfaces);
// The candidate ways to reach device `id` among the answers, best first.
std::vector<DiscoveredDevice> collectCandidates(const std::string& id,
                                                const std::vector<DiscoveredServer>& servers);

}  // namespace detail

class DeviceDiscovery {
 public:
  // Multicast discovery on every local interface and the ports of `allDevicesDiscoveryPorts`.
  DeviceDiscovery();
  explicit DeviceDiscovery(std::unique_ptr<DiscoveryServerSource> source);

  // The ids of all devices that data servers report, in natural order ("DEV99" before "DEV100").
  std::vector<std::string> findAll();
  // The device id of an address; stores the record of that id. An address that names a host (a host name, an
  // IP address with its port, a prefixed device name with a domain) is taken as it is, without asking the
  // network: the record holds what the address told. An address that names a device by its serial alone runs a
  // discovery pass. When no data server reports the device, or the pass cannot run (no socket, no multicast
  // route), the device is reached by name resolution: the record holds what the serial tells (the server at
  // 127.0.0.1, or pz-dev<serial> for the Pz family, on the family's port and API level, the family's default
  // interfaces, discoverable false), and a warning names the address it falls back to.
  std::string find(const std::string& address);
  // The record of a device id (any letter case); throws VXAPIException "Device not found." (0x801B).
  CoreDiscoveryProperty get(const std::string& deviceId) const;
  // The record as pretty-printed JSON whose scalar values are all strings.
  std::string getJson(const std::string& deviceId) const;
  // Integer properties by exact name; others throw "Property '<name>' of type Integer not found." (0x800E).
  std::int64_t getPropInteger(const std::string& deviceId, const std::string& name) const;
  // Text properties by exact name ("interfaces" and "options" joined by line feeds).
  std::string getPropString(const std::string& deviceId, const std::string& name) const;

 private:
  std::map<std::string, CoreDiscoveryProperty> lookup_;
  std::unique_ptr<DiscoveryServerSource> source_;
};

}  // namespace oxmira
