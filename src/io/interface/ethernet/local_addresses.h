#pragma once
// This machine's IP addresses (and optionally host names) by interface and address kind.

#include <cstdint>
#include <string>
#include <vector>

namespace oxmira {

// Which interfaces to list from; an address is listed when the kind of its
// interface shares a bit with the request.
enum class InterfaceType : uint32_t {
  loopback = 1,
  multicast = 2,
  // The address's host name was looked up and is neither a dotted quad nor ends in ".local".
  namedHost = 8,
  nonLoopback = 16,
};

// What to list.
enum class AddressType : uint32_t {
  // IPv4 addresses; always listed.
  ipv4 = 1,
  ipv6 = 2,
  // Host names, looked up for each address.
  hostNames = 4,
  // Append "<host name>.local" (only with InterfaceType::nonLoopback).
  localHostName = 8,
  // Addresses of loopback interfaces too.
  includeLoopback = 16,
};

constexpr InterfaceType operator|(InterfaceType a, InterfaceType b) {
  return InterfaceType(uint32_t(a) | uint32_t(b));
}
constexpr AddressType operator|(AddressType a, AddressType b) {
  return AddressType(uint32_t(a) | uint32_t(b));
}

std::vector<std::string> getLocalAddresses(InterfaceType interfaces, AddressType addresses);

namespace detail {

// One entry of the system's interface list, as getLocalAddresses reads it.
struct InterfaceAddress {
  std::string interfaceName;
  bool loopback = false;
  bool multicast = false;
  // Empty when the entry has no address; numeric text otherwise.
  std::string numeric;
  bool ipv6 = false;
  // The looked-up host name (the numeric text when the lookup fails); filled only when asked for.
  std::string hostName;
};

// The selection and ordering of getLocalAddresses over a given interface list.
std::vector<std::string> selectLocalAddresses(const std::vector<InterfaceAddress>& entries,
                                              InterfaceType interfaces, AddressType addresses);

}  // namespace detail

}  // namespace oxmira
