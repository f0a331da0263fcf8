#include "discovery/multicast_discovery.h"

#include <limits>
#include <locale>
#include <span>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "discovery/multicast_discovery_interface.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "utils/resolver.h"
#include "utils/time.h"

namespace oxmira {
namespace asio = boost::asio;
using logging::Severity;
using logging::detail::LogRecord;

struct MulticastDiscovery::IdGenerator {
  boost::uuids::random_generator generate;
};

MulticastDiscovery::MulticastDiscovery(InterfaceType interfaceType, std::vector<std::uint16_t> ports,
                                       std::uint64_t multicastHops, LocalAddressLister lister)
    : ioContext_(std::make_unique<asio::io_context>()),
      interfaceType_(interfaceType),
      ports_(std::move(ports)),
      hostName_(getHostName()),
      idGenerator_(std::make_unique<IdGenerator>()),
      multicastHops_(multicastHops),
      lister_(std::move(lister)) {}

MulticastDiscovery::~MulticastDiscovery() = default;

MulticastDiscovery::LocalAddressLister MulticastDiscovery::systemAddressLister() {
  return getLocalAddresses;
}

std::string MulticastDiscovery::generateId() {
  return hostName_ + "-" + boost::uuids::to_string(idGenerator_->generate());
}

void MulticastDiscovery::discover(DiscoveryType type, std::vector<std::string> devices,
                                  std::vector<std::string> servers, std::chrono::milliseconds timeout) {
  requestsSent_ = 0;
  const auto addresses = lister_(interfaceType_, discoveryAddressType);
  if (addresses.empty()) {
    LogRecord(Severity::debug) << "No local adresses to discover on";
    return;
  }
  const DiscoveryRequest request(discoveryProtocolVersion, generateId(), type, std::move(devices),
                                 std::move(servers));
  const Interfaces interfaces = sendDiscoveryRequest(request, addresses);
  requestsSent_ = interfaces.size();
  waitForReplies(timeout);
  closeInterfaces(interfaces);
  collectDevicesAndServers(interfaces);
}

MulticastDiscovery::Interfaces MulticastDiscovery::sendDiscoveryRequest(
    const DiscoveryRequest& request, const std::vector<std::string>& addresses) {
  Interfaces interfaces;
  for (const auto& text : addresses) {
    const auto address = asio::ip::make_address(text);
    for (auto port : ports_) {
      auto interface = MulticastDiscoveryInterface::makeShared(
          *ioContext_, address, static_cast<unsigned long>(multicastHops_), request);
      interface->connect();
      if (interface->isConnected()) {
        interface->startDiscovery(port);
        interfaces.push_back(std::move(interface));
      } else {
        LogRecord(Severity::debug) << "Discovery interface " << text << " not connected";
      }
    }
  }
  return interfaces;
}

void MulticastDiscovery::waitForReplies(std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  if (stopRequested_) {
    return;
  }
  while (std::chrono::steady_clock::now() < start + timeout) {
    pollIoService();
    if (stopRequested_) {
      break;
    }
  }
}

void MulticastDiscovery::closeInterfaces(const Interfaces& interfaces) {
  for (const auto& interface : interfaces) {
    interface->close();
  }
  auto handlersPending = [&] {
    for (const auto& interface : interfaces) {
      if (interface.use_count() > 1) {
        return true;
      }
    }
    return false;
  };
  while (handlersPending()) {
    pollIoService();
  }
}

void MulticastDiscovery::collectDevicesAndServers(const Interfaces& interfaces) {
  std::vector<DiscoveredDevice> devices;
  std::vector<DiscoveredServer> servers;
  for (const auto& interface : interfaces) {
    interface->stopDiscovery();
    const auto& foundDevices = interface->devicesFound();
    const auto& foundServers = interface->serversFound();
    if (interface->isLoopback()) {
      devices.insert(devices.begin(), foundDevices.begin(), foundDevices.end());
      servers.insert(servers.begin(), foundServers.begin(), foundServers.end());
    } else {
      devices.insert(devices.end(), foundDevices.begin(), foundDevices.end());
      servers.insert(servers.end(), foundServers.begin(), foundServers.end());
    }
  }
  devicesFound_ = std::move(devices);
  serversFound_ = std::move(servers);
}

void MulticastDiscovery::pollIoService() {
  ioContext_->restart();
  if (ioContext_->poll() == 0) {
    steadySleep(idlePollSleep);
  }
}

std::uint32_t MulticastDiscovery::getDeviceSerial(const std::string& deviceId) {
  const std::locale locale;
  const char* prefix = "DEV";
  if (deviceId.size() < 3) {
    OXMIRA_THROW(VXAPIException("Device ID must start with 'dev' or 'DEV'."));
  }
  for (std::size_t i = 0; i < 3; ++i) {
    if (std::toupper(deviceId[i], locale) != prefix[i]) {
      OXMIRA_THROW(VXAPIException("Device ID must start with 'dev' or 'DEV'."));
    }
  }
  std::uint64_t number = 0;
  std::size_t digits = 0;
  for (std::size_t i = 3; i < deviceId.size() && deviceId[i] >= '0' && deviceId[i] <= '9'; ++i, ++digits) {
    number = number * 10 + static_cast<std::uint64_t>(deviceId[i] - '0');
    if (number > std::numeric_limits<std::uint32_t>::max()) {
      OXMIRA_THROW(VXAPIException("Device ID must contain an unsigned 32-bit integer."));
    }
  }
  if (digits == 0) {
    OXMIRA_THROW(VXAPIException("Device ID must contain an unsigned 32-bit integer."));
  }
  return static_cast<std::uint32_t>(number);
}

void MulticastDiscovery::identify(const std::string& deviceId) {
  const std::uint32_t serial = getDeviceSerial(deviceId);
  using Message = std::variant<DiscoveryIdentify, VxComDiscoveryIdentify>;
  const Message message = isPzSerial(serial)
                              ? Message(DiscoveryIdentify(discoveryProtocolVersion, generateId(), {deviceId}))
                              : Message(VxComDiscoveryIdentify(serial));
  const auto bytes = std::visit(
      [](const auto& m) {
        const auto& data = m.data();
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
      },
      message);
  const std::vector<std::uint16_t> ports =
      std::holds_alternative<DiscoveryIdentify>(message) ? ports_ : std::vector<std::uint16_t>{identifyPort};

  const auto addresses = lister_(identifyInterfaceType, identifyAddressType);
  if (addresses.empty() || ports.empty()) {
    return;
  }
  const auto group = asio::ip::make_address(multicastGroup);
  for (const auto& text : addresses) {
    const auto address = asio::ip::make_address(text);
    for (auto port : ports) {
      asio::ip::udp::socket socket(*ioContext_);
      socket.open(asio::ip::udp::v4());
      boost::system::error_code error;
      socket.bind(asio::ip::udp::endpoint(address, 0), error);
      if (error) {
        LogRecord(Severity::status) << "Discovery identify interface " << text << " not connected";
        continue;
      }
      socket.send_to(asio::buffer(bytes.data(), bytes.size()), asio::ip::udp::endpoint(group, port), 0,
                     error);
      if (error) {
        LogRecord(Severity::warning) << "Failed to send discovery identify request: " << error.message();
      }
      socket.close(error);
    }
  }
}

}  // namespace oxmira
