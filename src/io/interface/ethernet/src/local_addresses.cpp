/*
 * Turns the system's interface list into a flat list of address texts and host names. The list is
 * first copied into plain entries, with a name lookup for each address only when host names are
 * wanted; a separate pass over those entries then filters by kind, groups by interface name and
 * drops surplus link-local texts. That pass makes no system calls, so it can run on a made-up
 * list.
 */
#include "io/interface/ethernet/local_addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <map>

#include "utils/regex.h"
#include "utils/resolver.h"
#include "utils/scope_exit.h"

namespace oxmira {

namespace {

// Whole-text matches in Boost's default syntax; the dots are wildcards as written.
const boost::regex ipAddress("[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}.[0-9]{1,3}");

const boost::regex& linkLocal() {
  static const boost::regex expression("169.254.[0-9]{1,3}.[0-9]{1,3}");
  return expression;
}

bool has(AddressType set, AddressType bit) {
  return (uint32_t(set) & uint32_t(bit)) != 0;
}

std::string nameInfo(const sockaddr* address, int flags) {
  // The family decides the length, so the caller must pass only IPv4 or IPv6 addresses.
  const socklen_t length = address->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  char host[1025] = {};
  if (getnameinfo(address, length, host, sizeof(host), nullptr, 0, flags) != 0) {
    // The retry passes a non-zero flag, so it recurses once at most.
    if (flags == 0) {
      return nameInfo(address, NI_NUMERICHOST);  // a failed lookup yields the numeric text
    }
    return "";
  }
  return host;
}

std::vector<detail::InterfaceAddress> readInterfaces(bool withHostNames) {
  std::vector<detail::InterfaceAddress> entries;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return entries;
  }
  // Frees the system's list on every way out, also when building an entry throws.
  ScopeExit release([list] { freeifaddrs(list); });
  for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
    detail::InterfaceAddress address;
    address.interfaceName = entry->ifa_name != nullptr ? entry->ifa_name : "";
    address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    address.multicast = (entry->ifa_flags & IFF_MULTICAST) != 0;
    if (entry->ifa_addr != nullptr &&
        (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6)) {
      address.ipv6 = entry->ifa_addr->sa_family == AF_INET6;
      address.numeric = nameInfo(entry->ifa_addr, NI_NUMERICHOST);
      if (withHostNames) {
        address.hostName = nameInfo(entry->ifa_addr, 0);
      }
    } else if (entry->ifa_addr != nullptr) {
      continue;  // other families are never listed
    }
    entries.push_back(std::move(address));
  }
  return entries;
}

}  // namespace

std::vector<std::string> detail::selectLocalAddresses(const std::vector<InterfaceAddress>& entries,
                                                      InterfaceType interfaces, AddressType addresses) {
  const uint32_t wanted = uint32_t(interfaces);
  // Sorted by interface name; texts of one interface keep the order in which they were recorded.
  std::multimap<std::string, std::string> recorded;
  for (const auto& entry : entries) {
    if (entry.numeric.empty() && entry.hostName.empty()) {
      continue;  // no address
    }
    if (entry.loopback && !has(addresses, AddressType::includeLoopback)) {
      continue;
    }
    if (entry.ipv6 && !has(addresses, AddressType::ipv6)) {
      continue;
    }
    // The bits match InterfaceType: a multicast interface that is not loopback gets 16 + 2 = 18. A
    // request for namedHost (8) alone matches it only once a proper host name has raised that to
    // 26, and then its numeric text is listed too.
    uint32_t kind = (entry.loopback ? 1u : 16u) | (entry.multicast ? 2u : 0u);
    bool recordedDottedName = false;
    if (has(addresses, AddressType::hostNames) && !entry.hostName.empty()) {
      const bool dotted = boost::regex_match(entry.hostName, ipAddress);
      const bool local =
          entry.hostName.size() >= 6 && entry.hostName.compare(entry.hostName.size() - 6, 6, ".local") == 0;
      if (!dotted && !local) {
        kind |= 8u;
      }
      if ((kind & wanted) != 0) {
        recorded.emplace(entry.interfaceName, entry.hostName);
        // An IPv4 address whose lookup fell back to the numeric text would otherwise be listed
        // twice.
        recordedDottedName = dotted;
      }
    }
    if (!entry.numeric.empty() && (kind & wanted) != 0 && !recordedDottedName) {
      recorded.emplace(entry.interfaceName, entry.numeric);
    }
  }
  std::vector<std::string> result;
  for (auto it = recorded.begin(); it != recorded.end();) {
    auto [first, last] = recorded.equal_range(it->first);
    // A link-local text is kept only when it is all that was recorded for its interface.
    const bool single = std::next(first) == last;
    for (auto text = first; text != last; ++text) {
      if (single || !boost::regex_match(text->second, linkLocal())) {
        result.push_back(text->second);
      }
    }
    it = last;
  }
  return result;
}

std::vector<std::string> getLocalAddresses(InterfaceType interfaces, AddressType addresses) {
  auto result = detail::selectLocalAddresses(readInterfaces(has(addresses, AddressType::hostNames)),
                                             interfaces, addresses);
  // Appended after the selection, so it comes last and is there even when no interface matched.
  if (has(addresses, AddressType::localHostName) && (uint32_t(interfaces) & 16u) != 0) {
    result.push_back(getHostName() + ".local");
  }
  return result;
}

}  // namespace oxmira
