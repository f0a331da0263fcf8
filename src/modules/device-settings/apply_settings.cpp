#include "modules/device-settings/apply_settings.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <locale>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/format.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>

#include "device/types/device_family.h"
#include "device/types/device_option.h"
#include "device/types/device_serial.h"
#include "device/types/device_type.h"
#include "errors/exception.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "logging/log_record.h"
#include "modules/device-settings/settings.h"
#include "session/client_session.h"
#include "session/core_device.h"
#include "utils/path/node_path.h"

namespace oxmira::device_settings {

namespace {

using logging::Severity;
using logging::detail::LogRecord;

constexpr uint32_t kNx4ListFlags = 1 | 2 | 4 | 8;
constexpr uint32_t kSettingsOnlyFlag = 8;
// A write of 2^32 bytes or more is beyond what a vector set can carry.
constexpr uint64_t kMaxVectorBytes = uint64_t{1} << 32;

std::string entryText(const Ptree& entry, const std::string& name) {
  if (const auto attribute = entry.get_optional<std::string>("<xmlattr>." + name)) return *attribute;
  return entry.get<std::string>(name, "<unknown>");
}

void checkType(const DeviceType& current, const std::string& fileType) {
  const DeviceType saved(fileType, std::string_view());
  if (!(saved == current)) {
    LogRecord(Severity::warning) << "Current device type '" << toString(current)
                                 << "' does not match the one saved in the settings file: '" << toString(saved) << "'";
  }
}

void checkOptions(const DeviceType& current, const Ptree& entry) {
  const auto options = entry.get_child_optional("options");
  if (!options) throwWithLocation(Exception("Settings file entry has no options."));
  for (const auto& [key, child] : *options) {
    const auto& name = child.data();
    try {
      if (!current.hasOption(toDeviceOption(name))) {
        LogRecord(Severity::warning) << "Current device does not have the option '" << name
                                     << "' which is present in the settings file";
      }
    } catch (const Exception&) {
      const bool known = name.find("DEMOD") != std::string::npos || name.find("PLL") != std::string::npos ||
                         name == "NX4JO" || name == "NX4HU";
      if (!known) {
        LogRecord(Severity::warning) << "Unknown option ('" << name
                                     << "') found in the settings file. Consider upgrading to a newer Kestro version.";
      }
    }
  }
}

SettingsTypeMap makeSettingsTypeMapForNx4Device(const std::string& device, ClientSession& session) {
  SettingsTypeMap map;
  for (auto& path : session.listNodes(NodePaths("/" + device), kNx4ListFlags)) map.emplace_back(path, "Double");
  return map;
}

// Whole-text conversions of one complex part.
template <typename P>
P wholeNumber(const std::string& text) {
  size_t used = 0;
  const P value = std::is_same_v<P, float> ? std::stof(text, &used) : std::stod(text, &used);
  if (used != text.size()) throw std::invalid_argument("Invalid number '" + text + "'");
  return value;
}

// Splits a vector text and parses its elements as the element type.
class VectorSettingParser {
 public:
  explicit VectorSettingParser(const std::string& text) : text_(text) {}

  template <typename E>
  std::optional<VectorSetting> apply(VectorTypeTag<E>) {
    VectorSetting setting;
    setting.type = elementTypeCode<E>();
    if constexpr (std::is_same_v<E, char>) {
      setting.bytes.assign(text_.begin(), text_.end());
      setting.bytes.push_back(0);
      setting.count = setting.bytes.size();
    } else {
      std::vector<E> elements;
      size_t start = 0;
      while (start <= text_.size()) {
        const auto comma = text_.find(',', start);
        const auto piece = text_.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!piece.empty()) elements.push_back(parse<E>(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      const auto* first = reinterpret_cast<const uint8_t*>(elements.data());
      setting.bytes.assign(first, first + elements.size() * sizeof(E));
      setting.count = elements.size();
    }
    if (setting.bytes.size() >= kMaxVectorBytes) {
      throwWithLocation(VXAPIException("Vector setting of " + std::to_string(setting.bytes.size()) +
                                       " bytes is too long."));
    }
    return setting;
  }
  std::optional<VectorSetting> error(VXVectorElementType_enum) { return std::nullopt; }

 private:
  template <typename E>
  static constexpr VXVectorElementType_enum elementTypeCode() {
    if constexpr (std::is_same_v<E, uint8_t>) return VX_VECTOR_ELEMENT_TYPE_UINT8;
    if constexpr (std::is_same_v<E, uint16_t>) return VX_VECTOR_ELEMENT_TYPE_UINT16;
    if constexpr (std::is_same_v<E, uint32_t>) return VX_VECTOR_ELEMENT_TYPE_UINT32;
    if constexpr (std::is_same_v<E, uint64_t>) return VX_VECTOR_ELEMENT_TYPE_UINT64;
    if constexpr (std::is_same_v<E, float>) return VX_VECTOR_ELEMENT_TYPE_FLOAT;
    if constexpr (std::is_same_v<E, double>) return VX_VECTOR_ELEMENT_TYPE_DOUBLE;
    if constexpr (std::is_same_v<E, char>) return VX_VECTOR_ELEMENT_TYPE_ASCIIZ;
    if constexpr (std::is_same_v<E, std::complex<float>>) return VX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT;
    return VX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  }

  template <typename E>
  static E parse(const std::string& piece) {
    if constexpr (std::is_same_v<E, uint64_t>) {
      return std::stoull(piece);
    } else if constexpr (std::is_integral_v<E>) {
      return static_cast<E>(std::stoul(piece));
    } else if constexpr (std::is_same_v<E, float>) {
      return std::stof(piece);
    } else if constexpr (std::is_same_v<E, double>) {
      return std::stod(piece);
    } else {
      using P = typename E::value_type;
      const auto bar = piece.find('|');
      if (bar == std::string::npos) {
        const P both = wholeNumber<P>(piece);
        return E(both, both);
      }
      return E(wholeNumber<P>(piece.substr(0, bar)), wholeNumber<P>(piece.substr(bar + 1)));
    }
  }

  const std::string& text_;
};

}  // namespace

VXVectorElementType_enum vectorTypeOf(const std::string& text) {
  try {
    size_t used = 0;
    const long long number = std::stoll(text, &used);
    if (used == text.size()) {
      return static_cast<VXVectorElementType_enum>(number < 0 || number > 0xffffffffLL ? 0xffffffffLL : number);
    }
  } catch (const std::logic_error&) {
  }
  return stringToElementType(text);
}

std::optional<VectorSetting> parseVectorSetting(VXVectorElementType_enum type, const std::string& text) {
  return dispatchOnVectorType(type, VectorSettingParser(text));
}

std::optional<std::pair<std::string, std::string>> vectorForm(const Ptree& element) {
  if (const auto type = element.get_optional<std::string>("<xmlattr>.vectortype")) {
    return std::make_pair(element.data(), *type);
  }
  const auto type = element.get_child_optional("vectortype");
  const auto value = element.get_child_optional("value");
  if (type && value && type->empty() && value->empty() && element.data().empty()) {
    return std::make_pair(value->data(), type->data());
  }
  return std::nullopt;
}

namespace {

bool isComplexForm(const Ptree& element) {
  return element.get_child_optional("<xmlattr>.complextype") || element.get_child_optional("complextype");
}

// The part `name` ("real" or "imag") of a complex entry; none when it is missing or no number.
std::optional<double> complexPart(const Ptree& element, const char* name) {
  const auto part = element.get_child_optional(name);
  if (!part) {
    return std::nullopt;
  }
  try {
    return wholeNumber<double>(part->data());
  } catch (const std::logic_error&) {
    return std::nullopt;
  }
}

// Truncates toward zero; values beyond the signed 64-bit range are clamped to it.
int64_t toInteger(double value, const std::string& path) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit || value < -kLimit) {
    const int64_t clamped = value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    LogRecord(Severity::warning) << "Value " << value << " for the path '" << path << "' is outside the integer range;"
                                 << " clamped to " << clamped << ".";
    return clamped;
  }
  return static_cast<int64_t>(value);
}

void writeScalar(ClientSession& session, const std::string& path, const std::string& type, double value) {
  try {
    if (type == "Double") {
      session.asyncSetDouble(NodePath(path), value);
      return;
    }
    if (type.find("Integer") == std::string::npos) {
      LogRecord(Severity::warning) << "Unexpected settings type: " << type << " . Will treat it as Integer.";
    }
    session.asyncSetInt(NodePath(path), toInteger(value, path));
  } catch (const VXAPIException&) {
    LogRecord(Severity::warning) << "Error setting the value '" << value << "' to the path '" << path
                                 << "' - ignored.";
  }
}

void writeEntry(ClientSession& session, const Ptree& nodes, const std::string& device, const std::string& path,
                const std::string& type) {
  const auto key = nodeKeyForReading(path, device);
  const auto found = nodes.get_child_optional(Ptree::path_type(key, '.'));
  if (!found) {
    LogRecord(Severity::warning) << "Path '" << key << "' not found in settings file.";
    return;
  }
  const Ptree& element = *found;
  if (isComplexForm(element)) {
    const auto real = complexPart(element, "real");
    const auto imag = complexPart(element, "imag");
    if (!real || !imag) {
      LogRecord(Severity::warning) << "Complex setting for the path '" << path
                                   << "' has no real and imaginary number in the settings file - ignored.";
      return;
    }
    session.setComplex(NodePath(path), std::complex<double>(*real, *imag));
    return;
  }
  if (const auto vector = vectorForm(element)) {
    try {
      const auto type = vectorTypeOf(vector->second);
      if (const auto setting = parseVectorSetting(type, vector->first)) {
        session.setVector(NodePath(path), setting->bytes.data(), setting->type, setting->count);
      } else {
        LogRecord(Severity::error) << "Unsupported CoreVectorData type " << static_cast<uint32_t>(type)
                                   << " found while loading settings" << path;
      }
    } catch (const VXAPIException&) {
      LogRecord(Severity::warning) << "Error writing vector setting to the path '" << path << "' - ignored.";
    }
    return;
  }
  const auto value = element.get_value_optional<double>();
  if (!value || std::isnan(*value)) return;
  writeScalar(session, path, type, *value);
}

}  // namespace

SettingsTypeMap settingsTypeMapFromJson(const std::string& listing) {
  boost::system::error_code error;
  const auto document = boost::json::parse(listing, error);
  if (error) throwWithLocation(Exception("Node listing is no JSON: " + error.message()));
  if (!document.is_object()) throwWithLocation(Exception("Node listing is not a JSON object."));
  SettingsTypeMap map;
  for (const auto& member : document.get_object()) {
    const auto* properties = member.value().if_object();
    const auto* type = properties != nullptr ? properties->if_contains("Type") : nullptr;
    if (type == nullptr || !type->is_string()) {
      throwWithLocation(Exception("Node listing entry " + std::string(member.key()) + " has no type."));
    }
    map.emplace_back(std::string(member.key()), std::string(type->get_string()));
  }
  return map;
}

SettingsTypeMap makeSettingsTypeMapForNonNx4Device(const std::string& device, ClientSession& session) {
  return settingsTypeMapFromJson(session.listNodesJson(NodePaths("/" + device), kSettingsOnlyFlag));
}

void orderExternalReferences(SettingsTypeMap& map) {
  const auto endsWith = [](const std::string& path, const std::string& tail) { return path.ends_with(tail); };
  auto position = map.begin();
  for (int index = 0;; ++index) {
    const auto enable = (boost::format("/EXTREFS/%1%/%2%") % index % "ENABLE").str();
    const auto select = (boost::format("/EXTREFS/%1%/%2%") % index % "DEMODSELECT").str();
    auto enableAt = std::find_if(position, map.end(), [&](const auto& e) { return endsWith(e.first, enable); });
    if (enableAt == map.end()) return;
    auto selectAt = std::find_if(position, map.end(), [&](const auto& e) { return endsWith(e.first, select); });
    if (selectAt != map.end() && selectAt > enableAt) {
      std::iter_swap(enableAt, selectAt);
      position = selectAt;
    } else {
      position = enableAt;
    }
  }
}

namespace {

// One kind of node switched off before the write phase: a path with the level `section` somewhere and ending
// in the level `leaf`, with anything in between (at least the separator); both lower case.
struct SwitchOff {
  std::string_view section;
  std::string_view leaf;
};

std::vector<SwitchOff> switchOffsOf(const DeviceType& type) {
  std::vector<SwitchOff> kinds = {{"/sigouts/", "/autorange"}, {"/extrefs/", "/enable"}};
  const std::vector<SwitchOff> pll = {{"/plls/", "/enable"}, {"/plls/", "/autocoeff"}, {"/plls/", "/autobw"}};
  const SwitchOff pid{"/pids/", "/enable"};
  if (type.family() == DeviceFamily::Nx4) {
    if (type.hasOption(DeviceOption::Pll)) kinds.insert(kinds.end(), pll.begin(), pll.end());
    if (type.hasOption(DeviceOption::Pid)) kinds.push_back(pid);
  } else if (type.hasOption(DeviceOption::Pid)) {
    kinds.push_back(pid);
    kinds.insert(kinds.end(), pll.begin(), pll.end());
  }
  if (type.hasOption(DeviceOption::Ia)) kinds.push_back({"/imps/", "/enable"});
  if (type.hasOption(DeviceOption::Box)) kinds.push_back({"/inputpwas/", "/inputinterlock"});
  return kinds;
}

}  // namespace

std::vector<std::string> switchOffPaths(const DeviceType& type, const SettingsTypeMap& map) {
  const auto kinds = switchOffsOf(type);
  std::vector<std::string> paths;
  std::string lower;
  for (const auto& entry : map) {
    lower = boost::algorithm::to_lower_copy(entry.first, std::locale::classic());
    const std::string_view path(lower);
    const bool off = std::any_of(kinds.begin(), kinds.end(), [&](const SwitchOff& kind) {
      // The first `section` leaves the most room before the leaf.
      const auto at = path.find(kind.section);
      return path.ends_with(kind.leaf) && at != std::string_view::npos &&
             at + kind.section.size() + kind.leaf.size() <= path.size();
    });
    if (off) paths.push_back(entry.first);
  }
  return paths;
}

void applySettingsToDevice(ClientSession& session, const std::optional<std::reference_wrapper<const Ptree>>& settings,
                           const std::string& device) {
  const Ptree& entry = settings->get();
  const DeviceType current = getDeviceType(session, device);
  checkType(current, entryText(entry, "deviceType"));
  const auto serial = entryText(entry, "deviceSerial");
  if (serial != device) {
    LogRecord(Severity::warning) << "Current device serial '" << device
                                 << "' differs from the one saved in the settings file: '" << serial << "'";
  }
  checkOptions(current, entry);

  SettingsTypeMap map = isNx4Serial(DeviceSerial(device).number())
                            ? makeSettingsTypeMapForNx4Device(device, session)
                            : makeSettingsTypeMapForNonNx4Device(device, session);
  orderExternalReferences(map);

  for (const auto& path : switchOffPaths(current, map)) session.asyncSetInt(NodePath(path), 0);
  session.sync();

  const auto nodes = entry.get_child_optional("nodes");
  if (!nodes) throwWithLocation(Exception("Settings file entry has no nodes."));
  for (const auto& [path, type] : map) writeEntry(session, *nodes, device, path, type);
  session.sync();
}

}  // namespace oxmira::device_settings
