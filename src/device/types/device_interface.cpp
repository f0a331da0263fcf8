#include "device/types/device_interface.h"

#include <strings.h>

#include <locale>
#include <map>
#include <ostream>

#include <boost/algorithm/string/trim.hpp>

namespace oxmira {
namespace {

std::string trimmed(std::string_view text) {
  return boost::algorithm::trim_copy(std::string(text), std::locale());
}

int rank(DeviceInterface interface) {
  switch (interface) {
    case DeviceInterface::Pcie:
      return 0;
    case DeviceInterface::EthOUsb:
      return 1;
    case DeviceInterface::Usb:
      return 2;
    case DeviceInterface::Eth1g:
      return 3;
    default:
      return 4;
  }
}

}  // namespace

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
  // strcasecmp needs terminated texts; the names compared here are short.
  return ::strcasecmp(std::string(a).c_str(), std::string(b).c_str()) < 0;
}

DeviceInterface toDeviceInterface(std::string_view text) {
  if (text.empty()) {
    return DeviceInterface::None;
  }
  static const std::map<std::string, DeviceInterface, CaseInsensitiveLess> table{
      {std::string(interfaceNone), DeviceInterface::None},
      {std::string(interfaceUsb), DeviceInterface::Usb},
      {std::string(interfaceEth1g), DeviceInterface::Eth1g},
      {std::string(interfacePcie), DeviceInterface::Pcie},
      {std::string(interfaceEthOUsb), DeviceInterface::EthOUsb}};
  auto it = table.find(trimmed(text));
  return it == table.end() ? DeviceInterface::Unknown : it->second;
}

DeviceInterfaces fromUnparsedDeviceInterface(const UnparsedDeviceInterface& text) {
  if (text.value().empty()) {
    return {};
  }
  static const std::map<std::string, DeviceInterfaces, CaseInsensitiveLess> table{
      {std::string(interfaceNone), {DeviceInterface::None}},
      {std::string(interfaceUsb), {DeviceInterface::Usb, DeviceInterface::EthOUsb}},
      {std::string(interfaceNativeUsb), {DeviceInterface::Usb}},
      {std::string(interfaceEthOUsb), {DeviceInterface::EthOUsb}},
      {std::string(interfaceEth1g), {DeviceInterface::Eth1g}},
      {std::string(interfacePcie), {DeviceInterface::Pcie}}};
  auto it = table.find(trimmed(text.value()));
  return it == table.end() ? DeviceInterfaces{DeviceInterface::Unknown} : it->second;
}

std::string toUserString(DeviceInterface interface) {
  switch (interface) {
    case DeviceInterface::None:
      return "";
    case DeviceInterface::Usb:
    case DeviceInterface::EthOUsb:
      return "USB";
    case DeviceInterface::Eth1g:
      return "1GbE";
    case DeviceInterface::Pcie:
      return "PCIe";
    default:
      return "unknown";
  }
}

std::string toInternalString(DeviceInterface interface) {
  switch (interface) {
    case DeviceInterface::None:
      return "none";
    case DeviceInterface::Usb:
      return "USB";
    case DeviceInterface::Eth1g:
      return "1GbE";
    case DeviceInterface::Pcie:
      return "PCIe";
    case DeviceInterface::EthOUsb:
      return "EoUSB";
    default:
      return "unknown";
  }
}

std::ostream& operator<<(std::ostream& out, DeviceInterface interface) {
  return out << toUserString(interface);
}

std::ostream& operator<<(std::ostream& out, const DeviceInterfaces& interfaces) {
  bool first = true;
  for (auto interface : interfaces) {
    if (!first) {
      out << ',';
    }
    out << interface;
    first = false;
  }
  return out;
}

const DeviceInterfaces& knownDeviceInterfaces() {
  static const DeviceInterfaces known{DeviceInterface::Usb, DeviceInterface::Eth1g, DeviceInterface::Pcie,
                                      DeviceInterface::EthOUsb};
  return known;
}

bool isKnown(DeviceInterface interface) {
  return knownDeviceInterfaces().count(interface) != 0;
}

bool isValidCombination(const DeviceInterfaces& interfaces) {
  for (auto interface : interfaces) {
    if (!isKnown(interface)) {
      return false;
    }
  }
  return true;
}

bool comparePriority(DeviceInterface a, DeviceInterface b) {
  return rank(a) < rank(b);
}

DeviceInterfaces toDeviceInterfaces(std::uint32_t mask) {
  DeviceInterfaces interfaces;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if ((mask >> bit) & 1u) {
      interfaces.insert(static_cast<DeviceInterface>(1u << bit));
    }
  }
  return interfaces;
}

}  // namespace oxmira
