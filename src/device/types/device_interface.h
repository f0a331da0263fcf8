#pragma once
// Physical links through which a data server reaches an instrument, and their priority.
//
// Known interfaces are single bits. The user text does not tell USB from Ethernet over USB ("USB"
// for both); the internal text does ("USB", "EoUSB"). Parsing never fails: unknown texts give Unknown.

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>

#include "device/types/fwd.h"
#include "utils/typed_value.h"

namespace oxmira {

enum class DeviceInterface : std::uint32_t {
  None = 0,
  Usb = 1,
  // 1 Gbit Ethernet.
  Eth1g = 2,
  Pcie = 8,
  // Ethernet over USB.
  EthOUsb = 16,
  Unknown = 0x80000000u,
};

using DeviceInterfaces = std::set<DeviceInterface>;

// The interface text of a device connect request, not yet parsed.
using UnparsedDeviceInterface = TypedValue<std::string, UnparsedDeviceInterfaceTag>;

inline constexpr std::string_view interfaceNone = "none";
inline constexpr std::string_view interfaceUsb = "USB";
inline constexpr std::string_view interfaceNativeUsb = "NativeUSB";
inline constexpr std::string_view interfaceEth1g = "1GbE";
inline constexpr std::string_view interfacePcie = "PCIe";
inline constexpr std::string_view interfaceEthOUsb = "EoUSB";

// Orders texts by case-insensitive byte comparison.
struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

// Trimmed, case-insensitive: "none", "USB", "1GbE", "PCIe", "EoUSB"; empty gives None, others Unknown.
DeviceInterface toDeviceInterface(std::string_view text);
// A connect request's interface: "USB" accepts USB and Ethernet over USB, "NativeUSB" plain USB only;
// empty gives the empty set, an unknown word {Unknown}.
DeviceInterfaces fromUnparsedDeviceInterface(const UnparsedDeviceInterface& text);

std::string toUserString(DeviceInterface interface);
std::string toInternalString(DeviceInterface interface);
std::ostream& operator<<(std::ostream& out, DeviceInterface interface);
// User texts in set order, separated by "," without blanks.
std::ostream& operator<<(std::ostream& out, const DeviceInterfaces& interfaces);

const DeviceInterfaces& knownDeviceInterfaces();
bool isKnown(DeviceInterface interface);
// Every element known; the empty set is valid.
bool isValidCombination(const DeviceInterfaces& interfaces);
// True when `a` is preferred over `b`: PCIe, then Ethernet over USB, USB, 1GbE, anything else last.
bool comparePriority(DeviceInterface a, DeviceInterface b);
// The single-bit values of the mask, known or not.
DeviceInterfaces toDeviceInterfaces(std::uint32_t mask);

}  // namespace oxmira
