/*
 * Resolves device addresses and network listings into records keyed by device id, and answers
 * property queries from those records. An address is parsed into a DeviceRequestInfo; if it names
 * no host, the discovery source is asked, the answers become ranked candidates and the best one
 * overwrites the request info. addPropertyToLookup then turns the info into a record and fills
 * gaps with defaults of the family. findAll fills and stores records the same way for the devices
 * that data servers list. The query methods read only lookup_, so a find or findAll has to come
 * first.
 */
#include "discovery/device_discovery.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <locale>
#include <optional>
#include <sstream>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/property_tree/ptree.hpp>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "logging/logger.h"
#include "utils/ptree_json.h"
#include "utils/regex.h"
#include "utils/string_utils.h"

namespace oxmira {
using logging::Severity;
using logging::detail::LogRecord;

MulticastServerSource::MulticastServerSource(std::vector<std::uint16_t> ports,
                                             std::chrono::milliseconds timeout,
                                             MulticastDiscovery::LocalAddressLister lister)
    : discovery_(allInterfaceTypes, std::move(ports), 1, std::move(lister)), timeout_(timeout) {}

std::vector<DiscoveredServer> MulticastServerSource::discoverServers() {
  // The pass has to run before serversFound is read, since the answers are kept in discovery_ and
  // not returned by the call.
  discovery_.discoverServers(timeout_);
  return discovery_.serversFound();
}

std::vector<DiscoveredServer> MulticastServerSource::discoverServersForDevice(const std::string& deviceId) {
  discovery_.discoverServersForDevice(deviceId, timeout_);
  // An empty server list alone would look the same as a device nobody reports. The exception keeps
  // the two apart: DeviceDiscovery::find catches it and puts its text into the warning.
  if (discovery_.requestsSent() == 0) {
    // Nothing could have answered: the pass did not run, which is no answer that the device is absent.
    throw std::runtime_error("no local network interface could send the discovery request. ");
  }
  return discovery_.serversFound();
}

namespace detail {
namespace {

// Never returns, which lets functions with a result, such as parseDeviceAddress and getDeviceId,
// end in a call to it without a return statement.
[[noreturn]] void throwNotFound(const std::string& message) {
  OXMIRA_THROW(VXAPIException(message, make_error_code(VX_ERROR_DEVICE_NOT_FOUND)));
}

// A find whose record is not discovery's: logged as a warning, and told on the standard error stream while
// logging is off, since the caller then reaches the device at an address it did not see.
void warnFallback(const std::string& text) {
  if (logging::isLoggingEnabled()) {
    LogRecord(Severity::warning) << text;
  } else {
    std::cerr << "Warning: " << text << std::endl;
  }
}

// The decimal digits of an address part as a number of type T; a value beyond T's range is refused with the
// system's exception (the text comes from the user).
template <typename T>
T addressNumber(const std::string& digits, const char* what) {
  T value{};
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Both checks are needed: the error code catches an overflow, such as "70000" read as a 16-bit
  // port, and the end pointer catches text that is only partly digits.
  if (error != std::errc() || end != digits.data() + digits.size()) {
    throwNotFound("Invalid " + std::string(what) + " '" + digits + "' in device address.");
  }
  return value;
}

// Matches four dotted groups of digits with an optional port. The port is optional here so that
// isIpPort can reject a bare IP with its own message instead of letting it pass as a host name.
const boost::regex& ipPort() {
  static const boost::regex pattern(R"(^(?<ip>(?:[0-9]{1,3}\.){3}[0-9]{1,3})(?::(?<port>[0-9]+))?$)",
                                    boost::regex::perl);
  return pattern;
}

// Matches "[prefix-]devNNN[.domain][:port]" in any letter case. The domain starts with a dot and
// runs up to the colon, so a name like "dev12x" does not match and is left to hostPort.
const boost::regex& devHostPort() {
  static const boost::regex pattern(
      R"(^(?<prefix>(nx4-|rmd-|pz-|wkfeb-|kvt-|zelm-|kvtgib-|blq-))?(?<dev>(dev))(?<serial>([0-9]+))(?<domain>(\.[^:]*))?(?::(?<port>([0-9]+)))?$)",
      boost::regex::perl | boost::regex::icase);
  return pattern;
}

// Takes whatever text without a colon stands before an optional numeric port. An address with more
// than one colon, or with a colon and no digits after it, fails here too and ends as an invalid
// address.
const boost::regex& hostPort() {
  static const boost::regex pattern(R"(^(?<host>([^:]+))(?::(?<port>([0-9]+)))?$)",
                                    boost::regex::perl | boost::regex::icase);
  return pattern;
}

// Compares without regard to case because devHostPort also accepts prefixes in any case.
DeviceFamily familyOfPrefix(const std::string& prefix) {
  static const std::pair<const char*, DeviceFamily> prefixes[] = {
      {"pz-", DeviceFamily::Pz},   {"wkfeb-", DeviceFamily::Wkfeb}, {"nx4-", DeviceFamily::Nx4},
      {"kvt-", DeviceFamily::Kvt}, {"zelm-", DeviceFamily::Zelm},   {"kvtgib-", DeviceFamily::Kvtgib},
      {"blq-", DeviceFamily::Blq}};
  for (const auto& [text, family] : prefixes) {
    if (boost::algorithm::iequals(prefix, text)) {
      return family;
    }
  }
  // "rmd-" has no row in the table and gets its family here. A prefix added to devHostPort needs a
  // row above, or it will be taken for Rmd as well.
  return DeviceFamily::Rmd;
}

// The first range that holds the serial decides. None means that no range does, and isDevHostPort
// then leaves familyKnown unset.
DeviceFamily familyOfSerial(std::uint32_t serial) {
  static const std::pair<bool (*)(std::uint32_t), DeviceFamily> ranges[] = {
      {isNx4Serial, DeviceFamily::Nx4},       {isRmdSerial, DeviceFamily::Rmd},
      {isPzSerial, DeviceFamily::Pz},         {isWkfebSerial, DeviceFamily::Wkfeb},
      {isZelmSerial, DeviceFamily::Zelm},     {isKvtSerial, DeviceFamily::Kvt},
      {isKvtgibSerial, DeviceFamily::Kvtgib}, {isBlqSerial, DeviceFamily::Blq}};
  for (const auto& [inRange, family] : ranges) {
    if (inRange(serial)) {
      return family;
    }
  }
  return DeviceFamily::None;
}

// The three parsers below return false before they touch info, so parseDeviceAddress can hand the
// same object to the next one. Text that has the right shape but an unusable part throws instead
// of falling through.
bool isIpPort(DeviceRequestInfo& info, const std::string& address) {
  boost::smatch match;
  if (!boost::regex_match(address, match, ipPort())) {
    return false;
  }
  if (!match["port"].matched) {
    throwNotFound("Plain IP should be provided with explicit port number.");
  }
  info.flags = DeviceRequestInfo::hostKnown | DeviceRequestInfo::portKnown;
  info.host = match["ip"].str();
  info.port = addressNumber<std::uint16_t>(match["port"].str(), "port");
  return true;
}

bool isDevHostPort(DeviceRequestInfo& info, const std::string& address) {
  boost::smatch match;
  if (!boost::regex_match(address, match, devHostPort())) {
    return false;
  }
  // Parsed as a number, so leading zeros vanish: "dev0012" and "dev12" both lead to the id
  // "DEV12".
  info.serial = addressNumber<std::uint32_t>(match["serial"].str(), "serial");
  const bool prefixed = match["prefix"].matched;
  // A prefix given by the user outweighs the serial range; the ranges are consulted only when
  // there is no prefix.
  if (prefixed) {
    info.family = familyOfPrefix(match["prefix"].str());
    info.flags = DeviceRequestInfo::familyKnown | DeviceRequestInfo::serialKnown;
  } else {
    info.family = familyOfSerial(info.serial);
    info.flags = info.family == DeviceFamily::None
                     ? DeviceRequestInfo::serialKnown
                     : DeviceRequestInfo::familyKnown | DeviceRequestInfo::serialKnown;
  }
  if (match["domain"].matched) {
    if (!prefixed) {
      throwNotFound("Use prefixed device name (e.g. 'pz-devNNN') in hostname context.");
    }
    // The host is rebuilt without the port: "pz-dev1234.local:8004" gives host "pz-dev1234.local"
    // and port 8004. Because hostKnown is set, find will not ask the network. Without a domain,
    // "pz-dev1234" leaves the host open and leads to a discovery pass.
    info.host = match["prefix"].str() + match["dev"].str() + match["serial"].str() + match["domain"].str();
    info.flags |= DeviceRequestInfo::hostKnown;
  }
  if (match["port"].matched) {
    info.flags |= DeviceRequestInfo::portKnown;
    info.port = addressNumber<std::uint16_t>(match["port"].str(), "port");
  }
  return true;
}

// Sets neither family nor serial, so the id of such a device is its host name in upper case, and
// addPropertyToLookup uses port 8004, unless one was given, and API level 6.
bool isAnyHostPort(DeviceRequestInfo& info, const std::string& address) {
  boost::smatch match;
  if (!boost::regex_match(address, match, hostPort())) {
    return false;
  }
  info.host = match["host"].str();
  info.flags = DeviceRequestInfo::hostKnown;
  if (match["port"].matched) {
    LogRecord(Severity::debug) << "Port is specified. Will force port.";
    info.flags |= DeviceRequestInfo::portKnown;
    info.port = addressNumber<std::uint16_t>(match["port"].str(), "port");
  }
  return true;
}

std::string upperCase(std::string text) {
  const std::locale locale;
  for (char& c : text) {
    c = std::toupper(c, locale);
  }
  return text;
}

// Stands in for the real interface list when a device was not discovered but its family is known.
// Families not named here get an empty list.
std::vector<std::string> defaultInterfaces(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::Nx4:
      return {"USB"};
    case DeviceFamily::Pz:
      return {"PCIe"};
    case DeviceFamily::Hwmock:
      return {"1GbE"};
    case DeviceFamily::Rmd:
    case DeviceFamily::Wkfeb:
    case DeviceFamily::Kvt:
    case DeviceFamily::Zelm:
    case DeviceFamily::Kvtgib:
    case DeviceFamily::Blq:
    case DeviceFamily::Mirv:
    case DeviceFamily::Dxr:
      return {"USB", "1GbE"};
    default:
      return {};
  }
}

// The interface of the set that no other outranks; the first in ascending order among equals.
std::optional<DeviceInterface> bestInterface(const DeviceInterfaces& interfaces) {
  std::optional<DeviceInterface> best;
  for (auto interface : interfaces) {
    if (!best || comparePriority(interface, *best)) {
      best = interface;
    }
  }
  return best;
}

// Lower is better: the loopback address wins, then a missing address, then any other one.
int addressRank(const std::string& address) {
  if (address == "127.0.0.1") {
    return 1;
  }
  return address.empty() ? 200 : 255;
}

// Interfaces of a Pz device over all listings of its serial: priority order, one per rank.
std::vector<DeviceInterface> pzInterfaces(const std::string& serial,
                                          const std::vector<DiscoveredServer>& servers) {
  std::vector<DeviceInterface> interfaces;
  for (const auto& server : servers) {
    for (const auto& entry : server.devices()) {
      if (entry.serial() != serial) {
        continue;
      }
      for (auto interface : entry.interfaces()) {
        // Two interfaces share a rank when neither outranks the other. Only the first one met is
        // kept per rank, so the order of servers and entries decides which.
        const bool rankTaken = std::any_of(interfaces.begin(), interfaces.end(), [&](DeviceInterface known) {
          return !comparePriority(known, interface) && !comparePriority(interface, known);
        });
        if (!rankTaken) {
          interfaces.push_back(interface);
        }
      }
    }
  }
  std::stable_sort(interfaces.begin(), interfaces.end(), comparePriority);
  return interfaces;
}

// Line feeds at both ends are dropped but blank lines inside are kept: "\nA\n\nB\n" gives "A", ""
// and "B". Empty text gives one empty string, not an empty list; putList later leaves such entries
// out of the JSON.
std::vector<std::string> splitOptionLines(const std::string& options) {
  const auto begin = options.find_first_not_of('\n');
  const std::string trimmed = begin == std::string::npos
                                  ? std::string()
                                  : options.substr(begin, options.find_last_not_of('\n') - begin + 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto end = trimmed.find('\n', start);
    lines.push_back(trimmed.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      return lines;
    }
    start = end + 1;
  }
}

}  // namespace

void DeviceRequestInfo::fillFromDiscovery(const DiscoveredDevice& device,
                                          const std::vector<DiscoveredServer>& servers) {
  // Replaces the flags instead of adding to them, so serialKnown is gone afterwards. The device id
  // must therefore be taken before this call; getDeviceId would otherwise build it from the host.
  flags = familyKnown | hostKnown | discovered;
  host = device.address();
  type = device.type();
  family = toDeviceFamily(std::string_view(type));
  interfaces.clear();
  // For Pz the interfaces are gathered from every server that lists the serial, not just from the
  // chosen entry.
  if (family == DeviceFamily::Pz) {
    for (auto interface : pzInterfaces(device.serial(), servers)) {
      interfaces.push_back(toDiscoveryString(interface));
    }
  } else {
    interfaces = toDiscoveryStrings(device.interfaces());
  }
  connected = toDiscoveryString(device.connected());
  available = device.isAvailable();
  owner = device.owner();
  status = device.status();
  statusFlags = device.statusFlags();
  options = splitOptionLines(device.options());
  for (const auto& server : servers) {
    // The version fields describe the server the device is connected to. The test for an empty uid
    // keeps an unconnected device, whose connected uid is empty, from matching a server without a
    // uid.
    if (!server.uid().empty() && server.uid() == device.connectedServerUid()) {
      serverVersion = server.serverVersion();
      minClientRevision = server.minClientRevision();
    }
  }
  firmwareRevision = device.firmwareRevision();
  minServerRevision = device.minServerRevision();
}

DeviceRequestInfo parseDeviceAddress(const std::string& address) {
  DeviceRequestInfo info;
  if (isIpPort(info, address) || isDevHostPort(info, address) || isAnyHostPort(info, address)) {
    return info;
  }
  throwNotFound("Invalid device address ('" + address + "').");
}

std::string getDeviceId(const DeviceRequestInfo& info) {
  // The serial goes first so that one device has one id however it is addressed:
  // "pz-dev1234.local" and "dev1234" both give "DEV1234".
  if (info.has(DeviceRequestInfo::serialKnown)) {
    return "DEV" + std::to_string(info.serial);
  }
  if (info.has(DeviceRequestInfo::hostKnown)) {
    return upperCase(info.host);
  }
  throwNotFound("Device id couldn't be determined (neither serial nor hostname detected).");
}

void addPropertyToLookup(std::map<std::string, CoreDiscoveryProperty>& lookup, const std::string& key,
                         const DeviceRequestInfo& info) {
  const bool familyKnown = info.has(DeviceRequestInfo::familyKnown);
  CoreDiscoveryProperty p;
  p.deviceid = key;
  p.timestamp = 0;
  if (info.has(DeviceRequestInfo::hostKnown)) {
    p.serveraddress = info.host;
  } else if (familyKnown && info.family == DeviceFamily::Pz) {
    p.serveraddress = "pz-dev" + std::to_string(info.serial);
  } else {
    p.serveraddress = "127.0.0.1";
  }
  if (info.has(DeviceRequestInfo::portKnown)) {
    p.serverport = info.port;
  } else {
    p.serverport = familyKnown && info.family == DeviceFamily::Nx4 ? 8005 : 8004;
  }
  p.apilevel = familyKnown && info.family == DeviceFamily::Nx4 ? 1 : 6;
  // These fields carry meaning only after fillFromDiscovery. Otherwise they keep the defaults of
  // CoreDiscoveryProperty, with discoverable false.
  if (info.has(DeviceRequestInfo::discovered)) {
    p.interfaces = info.interfaces;
    p.devicetype = info.type;
    p.serverversion = info.serverVersion;
    p.minclientrev = info.minClientRevision;
    p.connected = info.connected;
    p.available = info.available;
    p.owner = info.owner;
    p.status = info.status;
    p.statusflags = info.statusFlags;
    p.options = info.options;
    p.firmwarerev = info.firmwareRevision;
    p.minserverrev = info.minServerRevision;
    p.discoverable = true;
  } else if (familyKnown) {
    p.interfaces = defaultInterfaces(info.family);
  }
  lookup[key] = std::move(p);
}

// Decides by the first criterion that differs: a device held by a data server, then one that is
// not connected, then the better interface if both are connected, or the better address if neither
// is. Equal candidates must compare false in both directions, as std::stable_sort requires; two
// connected ones without any interface do so through the test on bestA and bestB.
bool deviceConnectPrioCompare(const DiscoveredDevice& a, const DiscoveredDevice& b) {
  const bool aHasServer = !a.connectedServerUid().empty();
  const bool bHasServer = !b.connectedServerUid().empty();
  if (aHasServer != bHasServer) {
    return aHasServer;
  }
  const bool aConnected = a.connected() != DeviceInterface::None;
  const bool bConnected = b.connected() != DeviceInterface::None;
  if (aConnected != bConnected) {
    return !aConnected;
  }
  if (aConnected) {
    const auto bestA = bestInterface(a.interfaces());
    const auto bestB = bestInterface(b.interfaces());
    if (!bestA || !bestB) {
      return bestA.has_value() && !bestB.has_value();
    }
    return comparePriority(*bestA, *bestB);
  }
  return addressRank(a.address()) < addressRank(b.address());
}

std::vector<std::string> toDiscoveryStrings(const DeviceInterfaces& interfaces) {
  std::vector<std::string> texts;
  for (auto interface : interfaces) {
    texts.push_back(toDiscoveryString(interface));
  }
  return texts;
}

// Makes one candidate per server address, each a copy of the device entry with that address set.
// Without a connected server among the answers, each data server that lists the device contributes
// its addresses. Once one is found, its addresses alone remain. An empty result means that nobody
// reports the device or that the servers concerned have no address.
std::vector<DiscoveredDevice> collectCandidates(const std::string& id,
                                                const std::vector<DiscoveredServer>& servers) {
  std::vector<DiscoveredDevice> candidates;
  auto addPerAddress = [&candidates](const DiscoveredDevice& entry, const DiscoveredServer& server) {
    for (const auto& address : server.addresses()) {
      DiscoveredDevice candidate = entry;
      candidate.setAddress(address);
      candidates.push_back(std::move(candidate));
    }
  };
  for (const auto& server : servers) {
    if (!server.isDataServer() || server.devices().empty()) {
      continue;
    }
    bool connectedServerMatched = false;
    for (const auto& entry : server.devices()) {
      if (!boost::algorithm::iequals(entry.serial(), id)) {
        continue;
      }
      // An empty uid is excluded up front, since it would match a server whose own uid is empty. A
      // uid that belongs to no answering server also yields end(), and the listing server is used
      // instead.
      const auto connectedServer =
          entry.connectedServerUid().empty()
              ? servers.end()
              : std::find_if(servers.begin(), servers.end(), [&](const DiscoveredServer& s) {
                  return s.uid() == entry.connectedServerUid();
                });
      if (connectedServer != servers.end()) {
        // The server that holds the connection outweighs all listings gathered so far, so those
        // are dropped.
        candidates.clear();
        addPerAddress(entry, *connectedServer);
        connectedServerMatched = true;
      } else if (!connectedServerMatched) {
        addPerAddress(entry, server);
      }
    }
    // Later servers could only add ways around the connected server, so the search stops once the
    // entries of this one are done.
    if (connectedServerMatched) {
      break;
    }
  }
  // Being stable, the sort keeps the order of the answers among equals, so find, which takes the
  // front, picks the earliest of them.
  std::stable_sort(candidates.begin(), candidates.end(), deviceConnectPrioCompare);
  return candidates;
}

}  // namespace detail

DeviceDiscovery::DeviceDiscovery() : DeviceDiscovery(std::make_unique<MulticastServerSource>()) {}

// Takes ownership of the source, which must not be null because findAll and find call through it
// without a check.
DeviceDiscovery::DeviceDiscovery(std::unique_ptr<DiscoveryServerSource> source)
    : source_(std::move(source)) {}

// Several servers may list the same device. The first entry supplies its data, while later entries
// can still change its address if they name a connected server that answered. Unlike find, this
// lets an exception from the source reach the caller.
std::vector<std::string> DeviceDiscovery::findAll() {
  const std::vector<DiscoveredServer> servers = source_->discoverServers();
  std::vector<DiscoveredDevice> devices;
  for (const auto& server : servers) {
    if (!server.isDataServer()) {
      continue;
    }
    for (const auto& entry : server.devices()) {
      auto listed = std::find_if(devices.begin(), devices.end(),
                                 [&](const DiscoveredDevice& d) { return d.serial() == entry.serial(); });
      if (listed == devices.end()) {
        devices.push_back(entry);
        // push_back may have moved the elements, so the iterator is taken anew before setAddress
        // uses it.
        listed = std::prev(devices.end());
      }
      if (entry.connectedServerUid().empty()) {
        continue;
      }
      const auto connectedServer =
          std::find_if(servers.begin(), servers.end(),
                       [&](const DiscoveredServer& s) { return s.uid() == entry.connectedServerUid(); });
      // With no such server, or one without addresses, the entry keeps the address it already has.
      if (connectedServer != servers.end() && !connectedServer->addresses().empty()) {
        listed->setAddress(connectedServer->addresses().front());
      }
    }
  }
  std::vector<std::string> ids;
  for (const auto& device : devices) {
    detail::DeviceRequestInfo info;
    info.fillFromDiscovery(device, servers);
    detail::addPropertyToLookup(lookup_, device.serial(), info);
    ids.push_back(device.serial());
  }
  // alphanumCompare returns a three-way result; sort needs the plain "less than".
  std::sort(ids.begin(), ids.end(),
            [](const std::string& a, const std::string& b) { return alphanumCompare(a, b) < 0; });
  return ids;
}

std::string DeviceDiscovery::find(const std::string& address) {
  detail::DeviceRequestInfo info = detail::parseDeviceAddress(address);
  // Has to come before discovery, because fillFromDiscovery drops the serial flag that the id is
  // built on.
  const std::string id = detail::getDeviceId(info);
  // Why the record falls back to what the address tells, when discovery did not fill it.
  std::string fallback;
  // Only an address that named its device by serial gets here. Failures inside are turned into a
  // fallback text, so an unreachable network does not make find fail; errors in the address itself
  // were already thrown by the parsing above.
  if (!info.has(detail::DeviceRequestInfo::hostKnown)) {
    try {
      const std::vector<DiscoveredServer> servers = source_->discoverServersForDevice(id);
      const auto candidates = detail::collectCandidates(id, servers);
      if (candidates.empty()) {
        fallback = "No data server on the network reports device " + id +
                   ". Will fall back to access device by name resolution.";
      } else {
        info.fillFromDiscovery(candidates.front(), servers);
      }
    } catch (const std::exception& e) {
      // The record's own form: the reason and the fall-back sentence follow one another with nothing between.
      fallback = std::string("Discovery failed: ") + e.what() + "Will fall back to access device by name resolution.";
    }
  }
  // Runs on every path. If discovery did not fill info, it still holds what the address told, and
  // the record is built from that and the defaults.
  detail::addPropertyToLookup(lookup_, id, info);
  if (!fallback.empty()) {
    // Read back from the stored record so that the warning names the address, port and API level
    // after defaults were applied.
    const CoreDiscoveryProperty& record = lookup_.at(id);
    detail::warnFallback(fallback + " The data server of " + id + " is taken to be at " +
                         record.serveraddress + ":" + std::to_string(record.serverport) + " (API level " +
                         std::to_string(static_cast<uint32_t>(record.apilevel)) + ").");
  }
  return id;
}

// Raises the id to upper case to match keys such as "DEV1234" made by getDeviceId. The result is a
// copy, so it does not change when a later find replaces the record.
CoreDiscoveryProperty DeviceDiscovery::get(const std::string& deviceId) const {
  std::string key = deviceId;
  const std::locale locale;
  for (char& c : key) {
    c = std::toupper(c, locale);
  }
  const auto it = lookup_.find(key);
  if (it == lookup_.end()) {
    OXMIRA_THROW(VXAPIException("Device not found.", make_error_code(VX_ERROR_DEVICE_NOT_FOUND)));
  }
  return it->second;
}

namespace {
// Children with an empty key are how a property tree represents a JSON array. Empty strings are
// skipped, and if nothing is left the key gets an empty text value, so an option list holding just
// "" is written as "" and not as an array.
void putList(boost::property_tree::ptree& tree, const char* key, const std::vector<std::string>& entries) {
  boost::property_tree::ptree list;
  for (const auto& entry : entries) {
    if (!entry.empty()) {
      boost::property_tree::ptree child;
      child.put("", entry);
      list.push_back({"", child});
    }
  }
  if (list.empty()) {
    tree.put(key, "");
  } else {
    tree.add_child(key, list);
  }
}
}  // namespace

// The members appear in the order of the calls below, since a property tree keeps insertion order.
std::string DeviceDiscovery::getJson(const std::string& deviceId) const {
  const CoreDiscoveryProperty p = get(deviceId);
  boost::property_tree::ptree tree;
  tree.put("timestamp", p.timestamp);
  tree.put("deviceid", p.deviceid);
  tree.put("devicetype", p.devicetype);
  tree.put("serveraddress", p.serveraddress);
  tree.put("serverport", p.serverport);
  tree.put("apilevel", p.apilevel);
  tree.put("serverversion", p.serverversion);
  tree.put("minclientrev", p.minclientrev);
  tree.put("discoverable", p.discoverable ? "true" : "false");
  putList(tree, "interfaces", p.interfaces);
  tree.put("connected", p.connected);
  tree.put("available", p.available ? "true" : "false");
  tree.put("owner", p.owner);
  tree.put("status", p.status);
  tree.put("statusflags", p.statusflags);
  putList(tree, "options", p.options);
  tree.put("firmwarerev", p.firmwarerev);
  tree.put("minserverrev", p.minserverrev);
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

// Looks up the device first, so an unknown device is reported before an unknown property. All
// values are widened to one 64-bit type to share a table; the two flags come out as 0 or 1.
std::int64_t DeviceDiscovery::getPropInteger(const std::string& deviceId, const std::string& name) const {
  const CoreDiscoveryProperty p = get(deviceId);
  const std::pair<const char*, std::uint64_t> values[] = {
      {"timestamp", p.timestamp},       {"serverport", p.serverport},   {"apilevel", p.apilevel},
      {"discoverable", p.discoverable}, {"available", p.available},     {"statusflags", p.statusflags},
      {"minclientrev", p.minclientrev}, {"firmwarerev", p.firmwarerev}, {"minserverrev", p.minserverrev}};
  for (const auto& [key, value] : values) {
    if (name == key) {
      return static_cast<std::int64_t>(value);
    }
  }
  OXMIRA_THROW(VXAPIException("Property '" + name + "' of type Integer not found.",
                              make_error_code(VX_ERROR_COMMAND)));
}

std::string DeviceDiscovery::getPropString(const std::string& deviceId, const std::string& name) const {
  const CoreDiscoveryProperty p = get(deviceId);
  // The table points into the local copy p, which is fine because the match is returned by value
  // before p goes away.
  const std::pair<const char*, const std::string*> texts[] = {
      {"deviceid", &p.deviceid},          {"devicetype", &p.devicetype}, {"serveraddress", &p.serveraddress},
      {"connected", &p.connected},        {"owner", &p.owner},           {"status", &p.status},
      {"serverversion", &p.serverversion}};
  for (const auto& [key, text] : texts) {
    if (name == key) {
      return *text;
    }
  }
  // The lists are no single string and have to be joined, so they stay out of the table. An empty
  // list gives an empty text, not an error.
  if (name == "interfaces") {
    return boost::algorithm::join(p.interfaces, "\n");
  }
  if (name == "options") {
    return boost::algorithm::join(p.options, "\n");
  }
  OXMIRA_THROW(
      VXAPIException("Property '" + name + "' of type String not found.", make_error_code(VX_ERROR_COMMAND)));
}

}  // namespace oxmira
