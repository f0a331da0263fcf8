#pragma once
// Device settings files: the property tree a file holds, how node values become its texts, how an
// existing file is updated, and how a reader finds the entry of one device.
//
// A file is a property tree rendered as XML or JSON:
//
//   settings                 attribute (JSON: child) format = "6"
//     head                   fullVersion, version, revision, modified
//     deviceSettings         XML: one element per device; JSON: one array of device entries
//       deviceType, deviceSerial (XML attributes, JSON children), options, nodes.<node key>...
//
// The node key of /dev1234/demods/0/rate is nodes.demods.ch0.rate. Vector values carry their element type
// as the attribute "<xmlattr>.vectortype" in XML; JSON has no attributes and an element cannot hold both a
// text and children there, so a JSON vector is the object {"value": text, "vectortype": name}.
//
// Settings files come from outside: the readers here refuse a file above `kMaxSettingsFileBytes` or nested
// deeper than `kMaxSettingsDepth` before parsing it, resolve no entity beyond the five predefined ones and
// numeric references, and a file is always written through a temporary file in its own folder that is
// renamed over it, so a failed save leaves the old file whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/json/value.hpp>
#include <boost/property_tree/ptree.hpp>

#include "device/types/fwd.h"
#include "io/protocol/device/vxcom/vector_element_type.h"
#include "nodes/common/fwd.h"

namespace oxmira {

class CalVer;
class ClientSession;

namespace device_settings {

using Ptree = boost::property_tree::ptree;

enum class Format : int64_t { Xml = 0, Json = 1 };

// The settings format number written into every file.
inline constexpr int kSettingsFormat = 6;
// Files larger than this are refused unread.
inline constexpr uint64_t kMaxSettingsFileBytes = 64ull << 20;
// Deepest element nesting a settings file may have (the deepest node keys need about a dozen levels).
inline constexpr int kMaxSettingsDepth = 32;

// ---- writing ------------------------------------------------------------------------------------

// The "settings" element of `tree` (appended when missing) with the format number and a new head.
Ptree& insertSettings(Ptree& tree, const CalVer& version, Format format);
void insertHead(Ptree& settings, const CalVer& version);
// insertSettings with the system's version, then a new child "deviceSettings" of "settings".
Ptree& makeDeviceSettingsPtree(Ptree& tree, Format format);
void appendDeviceOptions(Ptree& entry, const DeviceType& deviceType, const std::string& device, Format format);
// Writes every node of `nodes` that belongs to `device` under "nodes", in path order.
void appendDeviceSettings(Ptree& entry, const CoreNodeTree& nodes, const std::string& device, Format format);
// "nodes" + "." + the device-relative parts, a part that starts with a digit prefixed by "ch"; nothing when
// the path names another device.
std::optional<std::string> nodeKeyOfPath(const std::string& path, const std::string& device);
// The reader's form of the same key: a device path lower-cased, its device prefix removed, "/" as ".", and
// ".<digit>" as ".ch<digit>" (without the leading "nodes").
std::string nodeKeyForReading(const std::string& path, const std::string& device);

// The text of a scalar setting: 17 significant digits ("nan" for no number).
std::string scalarText(double value);
// The vector text of elements of the given type ("," between elements), the text up to the first NUL for
// asciiz.
std::string vectorText(const CoreVectorData& value);

// Writes the XML rendering of `tree` (two-space indentation, encoding "utf-8").
void ptreeToFile(const Ptree& tree, const boost::filesystem::path& path);
// Writes the JSON rendering compactly.
void jsonToFile(const boost::json::value& value, const boost::filesystem::path& path);
// The JSON document of a settings tree: every value a string, arrays for children with empty keys, vector
// elements as {"value", "vectortype"} objects. Throws the property tree's parser error for an element with
// both a value and children.
boost::json::value settingsToJson(const Ptree& tree);
// Sets `value` at the pointer of object members (such as "/settings/uiSettings"), creating missing objects;
// nothing when a member on the way is not an object.
void setAtPointer(boost::json::value& document, const std::string& pointer, const boost::json::value& value);

// ---- reading ------------------------------------------------------------------------------------

// The strict readers of the load command: bounded (Exception "Settings file <path> is too large." or "...
// is nested too deeply."), parse errors passed on.
Ptree readSettingsXml(const boost::filesystem::path& path);
boost::json::value readSettingsJson(const boost::filesystem::path& path);
// The same over texts already in memory (the fuzz targets feed these).
Ptree parseSettingsXml(const std::string& text);
boost::json::value parseSettingsJson(const std::string& text);
// The tree of a JSON settings document, vector objects turned back into the XML shape.
Ptree settingsFromJson(const boost::json::value& document);

// The tolerant readers used before a save: an empty tree (empty object) when nothing can be read.
Ptree loadXmlFile(const boost::filesystem::path& path);
boost::json::value loadJsonFile(const boost::filesystem::path& path);

// Root with children but neither "settings" nor "deviceSettings".
bool isOldFormat(const Ptree& tree);
// Removes every "deviceSettings" child of "settings" (of the root without "settings").
void removeDeviceSettings(Ptree& tree);

bool hasAttributeWithValue(const Ptree& element, const std::string& attribute, const std::string& value);
// The entry of one device (see the file layout above).
std::optional<std::reference_wrapper<const Ptree>> getSettingsNodeWithAttribute(const Ptree& tree,
                                                                                const std::string& name,
                                                                                const std::string& attribute,
                                                                                const std::string& value);
// Appends the numbers of a comma-separated text; empty pieces are dropped; a piece without a number throws
// std::invalid_argument, one out of range std::out_of_range.
void csvToVector(const std::string& text, std::vector<double>& values);

// Reads the current setting values of one device into `tree` (a path already there keeps its node).
void readDeviceSettings(ClientSession& session, CoreNodeTree& tree, const std::string& device);

}  // namespace device_settings
}  // namespace oxmira
