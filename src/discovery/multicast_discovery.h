#pragma once
// Finds the instruments and data servers that answer on the local network.
//
// A discovery pass lists the local IP addresses, makes one request id, opens one discovery socket per
// local address and port, sends the same JSON request through all of them, polls the sockets from the
// calling thread until the time-out, and gathers the answers: loopback answers first, then the others
// in interface order, duplicates kept (the facade merges). The lists replace those of the previous
// pass. There is no thread and no socket between passes; `stop()` may be called from another thread
// and is sticky. The same object sends identify messages that name one instrument by its serial.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "discovery/discovery_messages.h"
#include "io/interface/ethernet/local_addresses.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace oxmira {

class MulticastDiscoveryInterface;

class MulticastDiscovery {
 public:
  // Lists local IP addresses as numeric text for an interface-type mask and an address-type mask.
  using LocalAddressLister =
      std::function<std::vector<std::string>(InterfaceType interfaceType, AddressType addressType)>;
  using Interfaces = std::vector<std::shared_ptr<MulticastDiscoveryInterface>>;

  static constexpr std::chrono::milliseconds defaultTimeout{2000};
  static constexpr std::chrono::milliseconds idlePollSleep{100};
  // Address type of a discovery pass: IPv4, loopback interfaces included.
  static constexpr AddressType discoveryAddressType = AddressType::ipv4 | AddressType::includeLoopback;
  // Interface and address type of identify: multicast-capable interfaces, IPv4 without loopback.
  static constexpr InterfaceType identifyInterfaceType = InterfaceType::multicast;
  static constexpr AddressType identifyAddressType = AddressType::ipv4;
  static constexpr unsigned short identifyPort = 8012;
  static constexpr const char* multicastGroup = "239.253.1.1";

  // The machine's own address listing (getLocalAddresses).
  static LocalAddressLister systemAddressLister();

  // Reads the host name (its system error propagates) and seeds the request-id generator.
  MulticastDiscovery(InterfaceType interfaceType, std::vector<std::uint16_t> ports,
                     std::uint64_t multicastHops, LocalAddressLister lister = systemAddressLister());
  ~MulticastDiscovery();

  void discover(DiscoveryType type, std::vector<std::string> devices, std::vector<std::string> servers,
                std::chrono::milliseconds timeout);
  void discover(DiscoveryType type, std::chrono::milliseconds timeout) { discover(type, {}, {}, timeout); }
  void discoverAll(std::chrono::milliseconds timeout = defaultTimeout) {
    discover(DiscoveryType::all, timeout);
  }
  void discoverDevices(std::chrono::milliseconds timeout = defaultTimeout) {
    discover(DiscoveryType::devices, timeout);
  }
  void discoverServers(std::chrono::milliseconds timeout = defaultTimeout) {
    discover(DiscoveryType::servers, timeout);
  }
  void discoverServersForDevice(const std::string& deviceId, std::chrono::milliseconds timeout) {
    discover(DiscoveryType::servers, {deviceId}, {}, timeout);
  }
  // Ends the running pass at its next check and makes later passes skip their wait; any thread.
  void stop() { stopRequested_.exchange(true); }

  const std::vector<DiscoveredDevice>& devicesFound() const noexcept { return devicesFound_; }
  const std::vector<DiscoveredServer>& serversFound() const noexcept { return serversFound_; }
  // The sockets that sent the last pass's request: none when no local address could send it, so that nothing
  // could have answered.
  std::size_t requestsSent() const noexcept { return requestsSent_; }

  // Sends identify messages for one instrument ("dev1234"); a Pz serial gets the JSON message on the
  // discovery ports, any other the binary packet on port 8012. Throws VXAPIException for a malformed id.
  void identify(const std::string& deviceId);

  // The steps of a pass.
  std::string generateId();
  Interfaces sendDiscoveryRequest(const DiscoveryRequest& request, const std::vector<std::string>& addresses);
  void waitForReplies(std::chrono::milliseconds timeout);
  void closeInterfaces(const Interfaces& interfaces);
  void collectDevicesAndServers(const Interfaces& interfaces);
  // Runs the ready handlers once; sleeps 100 ms when none was ready.
  void pollIoService();

  // The serial of "dev1234" (prefix in any letter case, digits up to the first non-digit).
  static std::uint32_t getDeviceSerial(const std::string& deviceId);

 private:
  std::atomic<bool> stopRequested_{false};
  // Behind pointers: Asio and the UUID generator stay out of the users of discovery.
  std::unique_ptr<boost::asio::io_context> ioContext_;
  InterfaceType interfaceType_;
  std::vector<std::uint16_t> ports_;
  std::vector<DiscoveredDevice> devicesFound_;
  std::vector<DiscoveredServer> serversFound_;
  std::size_t requestsSent_ = 0;
  std::string hostName_;
  struct IdGenerator;
  std::unique_ptr<IdGenerator> idGenerator_;
  std::uint64_t multicastHops_;
  LocalAddressLister lister_;
};

}  // namespace oxmira
