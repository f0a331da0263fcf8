#pragma once
// Messages of the discovery protocol.
//
// A client sends a JSON request to a multicast group; instruments and servers answer with JSON that
// describes instruments (`DiscoveredDevice`) and servers (`DiscoveredServer`). An identify message
// names one instrument; it exists as JSON and as a 36-byte packet of the device protocol. Every JSON
// message starts with the keys of `DiscoveryHeader`. Reading is tolerant (json_values.h): missing or
// mistyped keys give defaults and nothing throws. Writing inserts keys in a fixed order and
// serialises compactly.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "device/types/device_interface.h"
#include "device/types/device_serial.h"
#include "device/types/device_type.h"

namespace oxmira {

// Discovery protocol version that this system speaks and writes into every message it builds.
inline constexpr std::uint32_t discoveryProtocolVersion = 3;

// The value of the "request" key.
enum class DiscoveryMessageType : std::uint32_t {
  // Any other text; written as "".
  none = 0,
  // "vx-discovery-request"
  request = 1,
  // "vx-discovery-answer"
  answer = 2,
  // "vx-discovery-identify"
  identify = 3,
};

// What a request asks for and which lists a request or answer carries (a bit set).
enum class DiscoveryType : std::uint32_t { none = 0, devices = 1, servers = 2, all = 3 };

constexpr DiscoveryType operator|(DiscoveryType a, DiscoveryType b) {
  return static_cast<DiscoveryType>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool hasBit(DiscoveryType set, DiscoveryType bit) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(bit)) != 0;
}

struct RawDeviceInfo {
  // Minimum server revision of a device that reports 0 or nothing.
  static constexpr std::uint32_t defaultMinServerVersion = 0xFFFFFFFFu;
};

// One instrument as an answer describes it. Equal and ordered by serial text.
class DiscoveredDevice {
 public:
  DiscoveredDevice() = default;
  // `serial` is stored upper-case, `options` without leading and trailing line feeds, `interface`
  // unless it is None; address and server uid start empty.
  DiscoveredDevice(const DeviceSerial& serial, const DeviceType& type, DeviceInterface interface,
                   DeviceInterface connected, bool available, std::string owner, std::string status,
                   std::uint32_t statusFlags, std::string options, std::uint32_t firmwareRevision,
                   std::uint32_t minServerRevision, std::uint32_t vxComVersion, std::uint64_t lastRefresh);
  explicit DiscoveredDevice(const boost::json::object& object);

  const std::string& serial() const noexcept { return serial_; }
  const std::string& type() const noexcept { return type_; }
  // Address under which the device is reached (an answer's valid origin, else the sender).
  const std::string& address() const noexcept { return address_; }
  // Address the answer really came from; empty for devices not received from the network.
  const std::string& senderAddress() const noexcept { return senderAddress_; }
  const DeviceInterfaces& interfaces() const noexcept { return interfaces_; }
  DeviceInterface connected() const noexcept { return connected_; }
  const std::string& connectedServerUid() const noexcept { return connectedServerUid_; }
  bool isAvailable() const noexcept { return available_; }
  const std::string& owner() const noexcept { return owner_; }
  const std::string& status() const noexcept { return status_; }
  std::uint32_t statusFlags() const noexcept { return statusFlags_; }
  const std::string& options() const noexcept { return options_; }
  std::uint32_t firmwareRevision() const noexcept { return firmwareRevision_; }
  std::uint32_t minServerRevision() const noexcept { return minServerRevision_; }
  std::uint32_t vxComVersion() const noexcept { return vxComVersion_; }
  std::uint64_t lastRefresh() const noexcept { return lastRefresh_; }

  void setAddress(std::string address) { address_ = std::move(address); }
  void setSenderAddress(std::string address) { senderAddress_ = std::move(address); }
  void setConnected(DeviceInterface interface) noexcept { connected_ = interface; }
  // Clearing a known uid writes a debug record.
  void setConnectedServerUid(std::string uid);
  void setAvailable(bool available) noexcept { available_ = available; }
  void setOwner(std::string owner) { owner_ = std::move(owner); }
  void setStatus(std::string status) { status_ = std::move(status); }
  void setStatusFlags(std::uint32_t flags) noexcept { statusFlags_ = flags; }
  void setOptions(std::string options) { options_ = std::move(options); }
  void setLastRefresh(std::uint64_t lastRefresh) noexcept { lastRefresh_ = lastRefresh; }
  // None is ignored.
  void addInterface(DeviceInterface interface);
  // Adds every interface but None to the existing set.
  void setInterfaces(const DeviceInterfaces& interfaces);

  boost::json::object toJsonObject() const;
  // "PZEN DEV3001 (192.168.1.10,1GbE [ USB 1GbE],1,,Available)"
  void print(std::ostream& out) const;

  friend bool operator==(const DiscoveredDevice& a, const DiscoveredDevice& b) {
    return a.serial_ == b.serial_;
  }
  friend bool operator<(const DiscoveredDevice& a, const DiscoveredDevice& b) {
    return a.serial_ < b.serial_;
  }

 private:
  std::string serial_;
  std::string type_;
  std::string address_;
  std::string senderAddress_;
  DeviceInterfaces interfaces_;
  DeviceInterface connected_ = DeviceInterface::None;
  std::string connectedServerUid_;
  bool available_ = false;
  std::string owner_;
  std::string status_;
  std::uint32_t statusFlags_ = 0;
  std::string options_;
  std::uint32_t firmwareRevision_ = 0;
  std::uint32_t minServerRevision_ = RawDeviceInfo::defaultMinServerVersion;
  std::uint32_t vxComVersion_ = 0;
  std::uint64_t lastRefresh_ = 0;
};

std::ostream& operator<<(std::ostream& out, const DiscoveredDevice& device);

// One data or web server as an answer describes it.
class DiscoveredServer {
 public:
  DiscoveredServer() = default;
  DiscoveredServer(std::string uid, std::string type, std::vector<std::string> addresses, std::uint16_t port,
                   std::uint32_t apiVersion, std::string serverVersion, std::uint32_t minClientRevision,
                   std::vector<DiscoveredDevice> devices);
  explicit DiscoveredServer(const boost::json::object& object);

  const std::string& uid() const noexcept { return uid_; }
  const std::string& type() const noexcept { return type_; }
  const std::vector<std::string>& addresses() const noexcept { return addresses_; }
  const std::string& senderAddress() const noexcept { return senderAddress_; }
  std::uint16_t port() const noexcept { return port_; }
  std::uint32_t apiVersion() const noexcept { return apiVersion_; }
  const std::string& serverVersion() const noexcept { return serverVersion_; }
  std::uint32_t minClientRevision() const noexcept { return minClientRevision_; }
  const std::vector<DiscoveredDevice>& devices() const noexcept { return devices_; }

  void setAddresses(std::vector<std::string> addresses) { addresses_ = std::move(addresses); }
  void clearAddresses() noexcept { addresses_.clear(); }
  void addAddress(std::string address) { addresses_.push_back(std::move(address)); }
  void setSenderAddress(std::string address) { senderAddress_ = std::move(address); }
  void setDevices(std::vector<DiscoveredDevice> devices) { devices_ = std::move(devices); }

  // "dataserver" / "webserver" in any letter case.
  bool isDataServer() const;
  bool isWebServer() const;

  boost::json::object toJsonObject() const;
  void print(std::ostream& out) const;

 private:
  std::string uid_;
  std::string type_;
  std::vector<std::string> addresses_;
  std::string senderAddress_;
  std::uint16_t port_ = 0;
  std::uint32_t apiVersion_ = 0;
  std::string serverVersion_;
  std::uint32_t minClientRevision_ = 0;
  std::vector<DiscoveredDevice> devices_;
};

std::ostream& operator<<(std::ostream& out, const DiscoveredServer& server);

// The keys common to every JSON message.
class DiscoveryHeader {
 public:
  DiscoveryHeader() = default;
  DiscoveryHeader(DiscoveryMessageType type, std::uint32_t version, std::string id)
      : messageType_(type), version_(version), id_(std::move(id)) {}
  explicit DiscoveryHeader(const boost::json::object& object);

  DiscoveryMessageType messageType() const noexcept { return messageType_; }
  std::uint32_t version() const noexcept { return version_; }
  const std::string& id() const noexcept { return id_; }
  std::uint32_t minDiscoveryVersion() const noexcept { return minDiscoveryVersion_; }
  // Address the sender announces for itself; read from received messages, never written.
  const std::string& origin() const noexcept { return origin_; }
  bool isValidForType(DiscoveryMessageType type) const { return messageType_ == type && !id_.empty(); }
  boost::json::object toJsonObject() const;

 private:
  DiscoveryMessageType messageType_ = DiscoveryMessageType::none;
  std::uint32_t version_ = 0;
  std::string id_;
  std::uint32_t minDiscoveryVersion_ = 0;
  std::string origin_;
};

class DiscoveryRequest {
 public:
  // Type `all`.
  DiscoveryRequest(std::uint32_t version, std::string id, std::vector<std::string> devices,
                   std::vector<std::string> servers);
  DiscoveryRequest(std::uint32_t version, std::string id, DiscoveryType type,
                   std::vector<std::string> devices, std::vector<std::string> servers);
  explicit DiscoveryRequest(const boost::json::object& object);

  const DiscoveryHeader& header() const noexcept { return header_; }
  DiscoveryType type() const noexcept { return type_; }
  const std::vector<std::string>& devices() const noexcept { return devices_; }
  const std::vector<std::string>& servers() const noexcept { return servers_; }
  bool isValid() const { return header_.isValidForType(DiscoveryMessageType::request); }
  // Only the lists whose bit the type has are written; empty strings are skipped.
  std::string toJson() const;

 private:
  DiscoveryHeader header_;
  DiscoveryType type_ = DiscoveryType::all;
  std::vector<std::string> devices_;
  std::vector<std::string> servers_;
};

class DiscoveryAnswer {
 public:
  DiscoveryAnswer() : header_(DiscoveryMessageType::answer, 0, "") {}
  // Version 3, id and type of the request.
  DiscoveryAnswer(const DiscoveryRequest& request, std::vector<DiscoveredDevice> devices,
                  std::vector<DiscoveredServer> servers);
  explicit DiscoveryAnswer(const boost::json::object& object);

  const DiscoveryHeader& header() const noexcept { return header_; }
  DiscoveryType type() const noexcept { return type_; }
  const std::vector<DiscoveredDevice>& devices() const noexcept { return devices_; }
  const std::vector<DiscoveredServer>& servers() const noexcept { return servers_; }
  bool isValid() const;
  std::string toJson() const;

 private:
  DiscoveryHeader header_;
  DiscoveryType type_ = DiscoveryType::none;
  std::vector<DiscoveredDevice> devices_;
  std::vector<DiscoveredServer> servers_;
};

class DiscoveryIdentify {
 public:
  // Device ids are upper-cased ("dev1234" becomes "DEV1234").
  DiscoveryIdentify(std::uint32_t version, std::string id, const std::vector<std::string>& devices);
  explicit DiscoveryIdentify(const boost::json::object& object);

  const DiscoveryHeader& header() const noexcept { return header_; }
  const std::vector<std::string>& devices() const noexcept { return devices_; }
  bool isValid() const { return header_.isValidForType(DiscoveryMessageType::identify) && !devices_.empty(); }
  std::string toJson() const;
  // The JSON text, built once and cached (not safe to call from two threads at once).
  const std::string& data() const;

 private:
  DiscoveryHeader header_;
  std::vector<std::string> devices_;
  mutable std::string cachedData_;
};

// The 36-byte identify packet of the device protocol: packet header, one block header addressed to
// 0x101C with a one-word payload, and the serial as little-endian uint32 at offset 32.
class VxComDiscoveryIdentify {
 public:
  explicit VxComDiscoveryIdentify(std::uint32_t serial);
  const std::vector<std::uint8_t>& data() const noexcept { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The interface's user text.
std::string toDiscoveryString(DeviceInterface interface);
// Escapes raw line feeds inside double-quoted runs as backslash-n, so that answers holding option
// lists with real line feeds parse as JSON; text outside quotes is unchanged.
std::string fixJsonFormat(const std::string& text);

}  // namespace oxmira
