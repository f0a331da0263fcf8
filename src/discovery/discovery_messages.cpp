#include "discovery/discovery_messages.h"

#include <locale>
#include <ostream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/serialize.hpp>

#include "discovery/json_values.h"
#include "io/protocol/device/vxcom/packet.h"
#include "logging/log_record.h"
#include "utils/file_names.h"

namespace oxmira {
namespace json = boost::json;
namespace {

constexpr const char* kRequestText = "vx-discovery-request";
constexpr const char* kAnswerText = "vx-discovery-answer";
constexpr const char* kIdentifyText = "vx-discovery-identify";

const char* messageTypeText(DiscoveryMessageType type) {
  switch (type) {
    case DiscoveryMessageType::request:
      return kRequestText;
    case DiscoveryMessageType::answer:
      return kAnswerText;
    case DiscoveryMessageType::identify:
      return kIdentifyText;
    case DiscoveryMessageType::none:
      break;
  }
  return "";
}

DiscoveryMessageType messageTypeOf(const std::string& text) {
  if (text == kRequestText) {
    return DiscoveryMessageType::request;
  }
  if (text == kAnswerText) {
    return DiscoveryMessageType::answer;
  }
  if (text == kIdentifyText) {
    return DiscoveryMessageType::identify;
  }
  return DiscoveryMessageType::none;
}

json::array nonEmptyStrings(const std::vector<std::string>& texts) {
  json::array array;
  for (const auto& text : texts) {
    if (!text.empty()) {
      array.emplace_back(text);
    }
  }
  return array;
}

// The lists a received request or answer carries: servers when the key exists, devices when the key
// exists and this program runs on a Pz instrument.
DiscoveryType typeFromKeys(const json::object& object) {
  DiscoveryType type = DiscoveryType::none;
  if (object.contains("servers")) {
    type = type | DiscoveryType::servers;
  }
  if (object.contains("devices") && runningOnPzDevice()) {
    type = type | DiscoveryType::devices;
  }
  return type;
}

// One record per element of an array of objects; elements that are not objects are skipped.
template <typename Record>
std::vector<Record> recordsFromJson(const json::object& object, const char* key) {
  std::vector<Record> records;
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_array()) {
    return records;
  }
  for (const auto& element : value->get_array()) {
    if (const auto* elementObject = element.if_object()) {
      records.emplace_back(*elementObject);
    }
  }
  return records;
}

template <typename Record>
json::array recordsToJson(const std::vector<Record>& records) {
  json::array array;
  for (const auto& record : records) {
    array.emplace_back(record.toJsonObject());
  }
  return array;
}

std::string trimLineFeeds(std::string text) {
  const auto begin = text.find_first_not_of('\n');
  if (begin == std::string::npos) {
    return {};
  }
  const auto end = text.find_last_not_of('\n');
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// DiscoveredDevice

DiscoveredDevice::DiscoveredDevice(const DeviceSerial& serial, const DeviceType& type,
                                   DeviceInterface interface, DeviceInterface connected, bool available,
                                   std::string owner, std::string status, std::uint32_t statusFlags,
                                   std::string options, std::uint32_t firmwareRevision,
                                   std::uint32_t minServerRevision, std::uint32_t vxComVersion,
                                   std::uint64_t lastRefresh)
    : serial_(serial.toString()),
      type_(toString(type)),
      connected_(connected),
      available_(available),
      owner_(std::move(owner)),
      status_(std::move(status)),
      statusFlags_(statusFlags),
      options_(trimLineFeeds(std::move(options))),
      firmwareRevision_(firmwareRevision),
      minServerRevision_(minServerRevision),
      vxComVersion_(vxComVersion),
      lastRefresh_(lastRefresh) {
  addInterface(interface);
}

DiscoveredDevice::DiscoveredDevice(const json::object& object)
    : serial_(detail::getStringFromJson(object, "serial")),
      type_(detail::getStringFromJson(object, "type")),
      address_(detail::getStringFromJson(object, "address")),
      connected_(toDeviceInterface(detail::getStringFromJson(object, "connected"))),
      connectedServerUid_(detail::getStringFromJson(object, "connectedServerUid")),
      available_(getValueFromJson<bool>(object, "available", false)),
      owner_(detail::getStringFromJson(object, "owner")),
      status_(detail::getStringFromJson(object, "status")),
      statusFlags_(getValueFromJson<std::uint32_t>(object, "statusFlags", 0)),
      options_(detail::getStringFromJson(object, "options")),
      firmwareRevision_(getValueFromJson<std::uint32_t>(object, "firmwareRev", 0)),
      minServerRevision_(
          getValueFromJson<std::uint32_t>(object, "minServRev", RawDeviceInfo::defaultMinServerVersion)),
      vxComVersion_(getValueFromJson<std::uint32_t>(object, "vxComVersion", 0)),
      lastRefresh_(getValueFromJson<std::uint64_t>(object, "lastRefresh", 0)) {
  for (const auto& text : getVectorFromJson(object, "interfaces", {})) {
    addInterface(toDeviceInterface(text));
  }
  if (boost::algorithm::iequals(owner_, "none")) {
    owner_.clear();
  }
  if (status_ == "free") {
    status_ = "Available";
  }
  if (minServerRevision_ == 0) {
    minServerRevision_ = RawDeviceInfo::defaultMinServerVersion;
  }
}

void DiscoveredDevice::setConnectedServerUid(std::string uid) {
  if (!connectedServerUid_.empty() && uid.empty()) {
    logging::detail::LogRecord(logging::Severity::debug)
        << "Resetting connected server UID for " << serial_ << ", was previously " << connectedServerUid_;
  }
  connectedServerUid_ = std::move(uid);
}

void DiscoveredDevice::addInterface(DeviceInterface interface) {
  if (interface != DeviceInterface::None) {
    interfaces_.insert(interface);
  }
}

void DiscoveredDevice::setInterfaces(const DeviceInterfaces& interfaces) {
  for (auto interface : interfaces) {
    addInterface(interface);
  }
}

json::object DiscoveredDevice::toJsonObject() const {
  json::object object;
  object["serial"] = serial_;
  object["type"] = type_;
  object["address"] = address_;
  json::array interfaces;
  for (auto interface : interfaces_) {
    interfaces.emplace_back(toInternalString(interface));
  }
  object["interfaces"] = std::move(interfaces);
  object["connected"] = toInternalString(connected_);
  if (connected_ != DeviceInterface::None) {
    object["connectedServerUid"] = connectedServerUid_;
  }
  object["available"] = std::uint64_t{available_ ? 1u : 0u};
  object["owner"] = owner_;
  object["status"] = status_;
  object["statusFlags"] = std::uint64_t{statusFlags_};
  object["options"] = options_;
  object["firmwareRev"] = std::uint64_t{firmwareRevision_};
  object["minServRev"] = std::uint64_t{minServerRevision_};
  object["vxComVersion"] = std::uint64_t{vxComVersion_};
  object["lastRefresh"] = lastRefresh_;
  return object;
}

void DiscoveredDevice::print(std::ostream& out) const {
  out << type_ << " " << serial_ << " (" << address_ << "," << connected_ << " [";
  for (auto interface : interfaces_) {
    out << " " << interface;
  }
  out << "]," << (available_ ? 1 : 0) << "," << owner_ << "," << status_ << ")";
}

std::ostream& operator<<(std::ostream& out, const DiscoveredDevice& device) {
  device.print(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// DiscoveredServer

DiscoveredServer::DiscoveredServer(std::string uid, std::string type, std::vector<std::string> addresses,
                                   std::uint16_t port, std::uint32_t apiVersion, std::string serverVersion,
                                   std::uint32_t minClientRevision, std::vector<DiscoveredDevice> devices)
    : uid_(std::move(uid)),
      type_(std::move(type)),
      addresses_(std::move(addresses)),
      port_(port),
      apiVersion_(apiVersion),
      serverVersion_(std::move(serverVersion)),
      minClientRevision_(minClientRevision),
      devices_(std::move(devices)) {}

DiscoveredServer::DiscoveredServer(const json::object& object)
    : uid_(detail::getStringFromJson(object, "uid")),
      type_(detail::getStringFromJson(object, "type")),
      addresses_(getVectorFromJson(object, "addresses", {})),
      port_(getValueFromJson<std::uint16_t>(object, "port", 0)),
      apiVersion_(getValueFromJson<std::uint32_t>(object, "apiVersion", 0)),
      serverVersion_(detail::getStringFromJson(object, "serverVersion")),
      minClientRevision_(getValueFromJson<std::uint32_t>(object, "minClientRev", 0)),
      devices_(recordsFromJson<DiscoveredDevice>(object, "devices")) {}

bool DiscoveredServer::isDataServer() const {
  return boost::algorithm::iequals(type_, "dataserver", std::locale());
}
bool DiscoveredServer::isWebServer() const {
  return boost::algorithm::iequals(type_, "webserver", std::locale());
}

json::object DiscoveredServer::toJsonObject() const {
  json::object object;
  object["uid"] = uid_;
  object["type"] = type_;
  object["addresses"] = nonEmptyStrings(addresses_);
  object["port"] = std::uint64_t{port_};
  if (apiVersion_ != 0) {
    object["apiVersion"] = std::uint64_t{apiVersion_};
  }
  object["serverVersion"] = serverVersion_;
  object["minClientRev"] = std::uint64_t{minClientRevision_};
  object["devices"] = recordsToJson(devices_);
  return object;
}

void DiscoveredServer::print(std::ostream& out) const {
  out << "UID " << uid_ << ", type " << type_ << ", port " << port_ << ", API version " << apiVersion_
      << ", server version " << serverVersion_ << ", min client revision " << minClientRevision_ << ", "
      << addresses_.size() << " addresses, " << devices_.size() << " visible devices [";
  bool first = true;
  for (const auto& device : devices_) {
    if (!first) {
      out << ";";
    }
    out << " " << device.type() << " " << device.serial();
    first = false;
  }
  out << " ]";
}

std::ostream& operator<<(std::ostream& out, const DiscoveredServer& server) {
  server.print(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Messages

DiscoveryHeader::DiscoveryHeader(const json::object& object)
    : messageType_(messageTypeOf(detail::getStringFromJson(object, "request"))),
      version_(detail::readVersion(object.if_contains("version"))),
      id_(detail::getStringFromJson(object, "id")),
      minDiscoveryVersion_(detail::readVersion(object.if_contains("minDiscoveryVersion"))),
      origin_(detail::getStringFromJson(object, "origin")) {}

json::object DiscoveryHeader::toJsonObject() const {
  json::object object;
  object["request"] = messageTypeText(messageType_);
  object["version"] = std::to_string(version_);
  object["id"] = id_;
  if (minDiscoveryVersion_ != 0) {
    object["minDiscoveryVersion"] = std::to_string(minDiscoveryVersion_);
  }
  return object;
}

DiscoveryRequest::DiscoveryRequest(std::uint32_t version, std::string id, std::vector<std::string> devices,
                                   std::vector<std::string> servers)
    : DiscoveryRequest(version, std::move(id), DiscoveryType::all, std::move(devices), std::move(servers)) {}

DiscoveryRequest::DiscoveryRequest(std::uint32_t version, std::string id, DiscoveryType type,
                                   std::vector<std::string> devices, std::vector<std::string> servers)
    : header_(DiscoveryMessageType::request, version, std::move(id)),
      type_(type),
      devices_(std::move(devices)),
      servers_(std::move(servers)) {}

DiscoveryRequest::DiscoveryRequest(const json::object& object)
    : header_(object),
      type_(typeFromKeys(object)),
      devices_(getVectorFromJson(object, "devices", {})),
      servers_(getVectorFromJson(object, "servers", {})) {}

std::string DiscoveryRequest::toJson() const {
  json::object object = header_.toJsonObject();
  if (hasBit(type_, DiscoveryType::devices)) {
    object["devices"] = nonEmptyStrings(devices_);
  }
  if (hasBit(type_, DiscoveryType::servers)) {
    object["servers"] = nonEmptyStrings(servers_);
  }
  return json::serialize(object);
}

DiscoveryAnswer::DiscoveryAnswer(const DiscoveryRequest& request, std::vector<DiscoveredDevice> devices,
                                 std::vector<DiscoveredServer> servers)
    : header_(DiscoveryMessageType::answer, discoveryProtocolVersion, request.header().id()),
      type_(request.type()),
      devices_(std::move(devices)),
      servers_(std::move(servers)) {}

DiscoveryAnswer::DiscoveryAnswer(const json::object& object)
    : header_(object),
      type_(typeFromKeys(object)),
      devices_(recordsFromJson<DiscoveredDevice>(object, "devices")),
      servers_(recordsFromJson<DiscoveredServer>(object, "servers")) {}

bool DiscoveryAnswer::isValid() const {
  return header_.isValidForType(DiscoveryMessageType::answer) && (!devices_.empty() || !servers_.empty());
}

std::string DiscoveryAnswer::toJson() const {
  json::object object = header_.toJsonObject();
  if (hasBit(type_, DiscoveryType::devices)) {
    object["devices"] = recordsToJson(devices_);
  }
  if (hasBit(type_, DiscoveryType::servers)) {
    object["servers"] = recordsToJson(servers_);
  }
  return json::serialize(object);
}

DiscoveryIdentify::DiscoveryIdentify(std::uint32_t version, std::string id,
                                     const std::vector<std::string>& devices)
    : header_(DiscoveryMessageType::identify, version, std::move(id)) {
  const std::locale locale;
  for (auto device : devices) {
    for (char& c : device) {
      c = std::toupper(c, locale);
    }
    devices_.push_back(std::move(device));
  }
}

DiscoveryIdentify::DiscoveryIdentify(const json::object& object)
    : header_(object), devices_(getVectorFromJson(object, "devices", {})) {}

std::string DiscoveryIdentify::toJson() const {
  json::object object = header_.toJsonObject();
  object["devices"] = nonEmptyStrings(devices_);
  return json::serialize(object);
}

const std::string& DiscoveryIdentify::data() const {
  if (cachedData_.empty()) {
    cachedData_ = toJson();
  }
  return cachedData_;
}

VxComDiscoveryIdentify::VxComDiscoveryIdentify(std::uint32_t serial) {
  using namespace vxcom;
  PacketHeader packet(ProtocolVersion(0), Timestamp(0), PacketCount(0), PacketCountOther(0));
  const BlockHeader block(Address(0x101C), RequestModeNone, MsgId(0), bytesToDataLength(4), true);
  constexpr std::size_t padding = (4 - BlockHeader::kSize % 4) % 4;
  packet.setDataLength(bytesToDataLength(BlockHeader::kSize + padding + 4));
  bytes_.resize(PacketHeader::kSize + BlockHeader::kSize + 4);
  BufferView out(bytes_);
  SerdeTrait<PacketHeader>::serialize(out, packet);
  SerdeTrait<BlockHeader>::serialize(out, block);
  writeLe<std::uint32_t>(out.data(), serial);
}

std::string toDiscoveryString(DeviceInterface interface) {
  return toUserString(interface);
}

std::string fixJsonFormat(const std::string& text) {
  // Quoted runs are taken left to right without overlap: a quote, everything up to the next quote,
  // that quote. A backslash-escaped quote ends a run like any other.
  std::string fixed;
  fixed.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find('"', pos);
    const auto close = open == std::string::npos ? std::string::npos : text.find('"', open + 1);
    if (close == std::string::npos) {
      fixed.append(text, pos, std::string::npos);
      break;
    }
    fixed.append(text, pos, open - pos);
    for (std::size_t i = open; i <= close; ++i) {
      if (text[i] == '\n') {
        fixed += "\\n";
      } else {
        fixed += text[i];
      }
    }
    pos = close + 1;
  }
  return fixed;
}

}  // namespace oxmira
