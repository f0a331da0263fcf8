#include "vxAWG/vxAWGCompilerLib/nodemaps/node_map.h"

#include <boost/container_hash/hash.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <typeinfo>

namespace oxmira {

std::string toString(AccessMode mode) {
  switch (mode) {
    case AccessMode::Soft:
      return "soft";
    case AccessMode::Direct:
      return "direct";
    case AccessMode::Custom:
      return "custom";
  }
  throw std::out_of_range("access mode " + std::to_string(static_cast<int32_t>(mode)));
}

std::size_t VirtAddrNodeMapData::hash() const {
  std::size_t seed = 0;
  boost::hash_combine(seed, boost::hash<std::string>()(name));
  boost::hash_combine(seed, boost::hash_range(index.begin(), index.end()));
  return seed;
}

std::unique_ptr<NodeMapData> VirtAddrNodeMapData::clone() const {
  return std::make_unique<VirtAddrNodeMapData>(*this);
}

void VirtAddrNodeMapData::getJson(boost::json::object& json) const {
  json["name"] = name;
  boost::json::array indices;
  for (const int32_t value : index) indices.emplace_back(value);
  json["index"] = std::move(indices);
}

bool VirtAddrNodeMapData::compareEq(const NodeMapData& other) const {
  const auto& that = static_cast<const VirtAddrNodeMapData&>(other);
  return name == that.name && index == that.index;
}

std::size_t DirectAddrNodeMapData::hash() const {
  std::size_t seed = 0;
  boost::hash_combine(seed, directAddress);
  return seed;
}

std::unique_ptr<NodeMapData> DirectAddrNodeMapData::clone() const {
  return std::make_unique<DirectAddrNodeMapData>(*this);
}

void DirectAddrNodeMapData::getJson(boost::json::object& json) const {
  json["directAddress"] = directAddress;
}

bool DirectAddrNodeMapData::compareEq(const NodeMapData& other) const {
  return directAddress == static_cast<const DirectAddrNodeMapData&>(other).directAddress;
}

NodeMapItem::NodeMapItem(const NodeMapItem& other)
    : data(other.data ? other.data->clone() : nullptr), type(other.type), fastAddr(other.fastAddr) {}

NodeMapItem& NodeMapItem::operator=(const NodeMapItem& other) {
  if (this != &other) {
    data = other.data ? other.data->clone() : nullptr;
    type = other.type;
    fastAddr = other.fastAddr;
  }
  return *this;
}

uint32_t NodeMapItem::size() const noexcept {
  switch (type) {
    case NodeMapType::Long:
    case NodeMapType::Double:
    case NodeMapType::Frequency:
      return 2;
    default:
      return 1;
  }
}

bool NodeMapItem::operator==(const NodeMapItem& other) const {
  if (type != other.type || fastAddr != other.fastAddr) return false;
  if (!data || !other.data) return !data && !other.data;
  if (typeid(*data) != typeid(*other.data)) return false;
  return data->compareEq(*other.data);
}

boost::json::object NodeMapItem::toJson() const {
  boost::json::object json;
  if (data) data->getJson(json);
  json["size"] = size();
  return json;
}

std::optional<NodeMapItem> NodeMap::retrieve(const std::string& path) const {
  const auto found = items_.find(path);
  if (found == items_.end()) return std::nullopt;
  return found->second;
}

int64_t NodeMap::toFrequency(double frequency, double sampleRate) {
  const double word = frequency * 281474976710656.0 / sampleRate;
  if (std::isnan(word)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (word >= kLimit) return std::numeric_limits<int64_t>::max();
  if (word <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(word);
}

int32_t NodeMap::pauPoffIwrap(uint32_t value) {
  if (value == 0x400000u) return 0x400000;
  if ((value & 0x400000u) != 0) return static_cast<int32_t>(value | 0xFFC00000u);
  return static_cast<int32_t>(value & 0x3FFFFFu);
}

int32_t NodeMap::toPhase(float degrees) {
  const float product = degrees * 23301.689f;
  if (!std::isfinite(product)) return 0;
  // Beyond 32 bits only the low 32 bits of the turn count matter; fmod keeps them exactly.
  const double rounded = std::fmod(std::round(static_cast<double>(product)), 4294967296.0);
  return pauPoffIwrap(static_cast<uint32_t>(static_cast<int64_t>(rounded)));
}

int64_t NodeMap::toPhaseUnsignedLi(float degrees) {
  double turn = std::fmod(static_cast<double>(degrees), 360.0);
  if (std::isnan(turn)) return 0;
  if (turn < 0) turn += 360.0;
  return static_cast<int64_t>(std::round(turn * 372827.02222222224));
}

int32_t NodeMap::toGainLi(float gain) {
  if (std::isnan(gain)) return 0;
  if (gain < -1.0f) return -131072;
  const float limited = std::min(gain, 0.99999237f);
  return static_cast<int32_t>(std::round(limited * 131072.0f));
}

std::unique_ptr<NodeMap> makeNodeMap(AwgDeviceType kind) {
  switch (kind) {
    case AwgDeviceType::none:
      return nullptr;
    case AwgDeviceType::rmden:
      return GetNodeMap<AwgDeviceType::rmden>::get();
    case AwgDeviceType::wkfeb:
      return GetNodeMap<AwgDeviceType::wkfeb>::get();
    case AwgDeviceType::rmdut:
      return GetNodeMap<AwgDeviceType::rmdut>::get();
    default:
      return GetNodeMapDispatcher::call<GetNodeMap>(kind);
  }
}

}  // namespace oxmira

std::size_t std::hash<oxmira::NodeMapItem>::operator()(const oxmira::NodeMapItem& item) const {
  std::size_t seed = 0;
  boost::hash_combine(seed, item.data ? item.data->hash() : 0);
  boost::hash_combine(seed, item.size());
  if (item.fastAddr) boost::hash_combine(seed, item.fastAddress());
  return seed;
}
