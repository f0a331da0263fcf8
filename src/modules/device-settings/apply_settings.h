#pragma once
// Writing one device's entry of a settings file back to the device.
//
// The device is asked which setting nodes it has (the type map); only those are written, in the device's
// order, each external reference's demodulator selection before its enable. Enables and automatic ranges are
// switched off first, so no loop or range search runs while the values arrive. Differences of type, serial
// and options between file and device are warnings; values the device refuses are logged and skipped; a file
// that cannot be read as settings ends the load with the error of what failed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "device/types/fwd.h"
#include "io/protocol/device/vxcom/vector_element_type.h"

namespace oxmira {

class ClientSession;

namespace device_settings {

// (device path as the server lists it, type text such as "Double" or "Integer (64 bit)"), in write order.
using SettingsTypeMap = std::vector<std::pair<std::string, std::string>>;

void applySettingsToDevice(ClientSession& session,
                           const std::optional<std::reference_wrapper<const boost::property_tree::ptree>>& settings,
                           const std::string& device);

// The type map of a device of any family but the oldest, from the JSON node listing.
SettingsTypeMap makeSettingsTypeMapForNonNx4Device(const std::string& device, ClientSession& session);
// The type map from a JSON listing text: an object of objects with a string member "Type"; Exception else
// ("Node listing is no JSON: <reason>" for text that does not parse).
SettingsTypeMap settingsTypeMapFromJson(const std::string& listing);
// Moves each external reference's DEMODSELECT entry before its ENABLE entry.
void orderExternalReferences(SettingsTypeMap& map);
// The parsed elements of a vector setting: the bytes and element count a vector write takes (asciiz: the
// text with its terminating NUL, counted in bytes).
struct VectorSetting {
  VXVectorElementType_enum type = VX_VECTOR_ELEMENT_TYPE_UINT8;
  std::vector<uint8_t> bytes;
  size_t count = 0;
};
// Splits `text` at "," (empty pieces dropped) and parses each element as `type`; nothing for a type outside
// the table. Throws the standard conversions' std::invalid_argument or std::out_of_range for an element that
// is no number of its type, VXAPIException for a vector beyond what a write can carry.
std::optional<VectorSetting> parseVectorSetting(VXVectorElementType_enum type, const std::string& text);
// The element type of a "vectortype" text: a decimal number, else one of the nine names (Exception else).
VXVectorElementType_enum vectorTypeOf(const std::string& text);
// The value text and element type text of a vector setting element: the XML attribute "vectortype" or the
// JSON object {"value", "vectortype"}; nothing for other elements.
std::optional<std::pair<std::string, std::string>> vectorForm(const boost::property_tree::ptree& element);

// The paths of `map` switched off before the write phase, in map order, by the options of the device: those
// that are, without regard to case, some text + "/SIGOUTS/" + some text + "/AUTORANGE" (the Perl pattern
// ".*/SIGOUTS/.*/AUTORANGE" matching the whole path), the same for EXTREFS and ENABLE, and by option the
// PLL, PID, IMPS and INPUTPWAS nodes. The paths come from the server: the comparison takes time linear in
// their length and no stack per character.
std::vector<std::string> switchOffPaths(const DeviceType& type, const SettingsTypeMap& map);

}  // namespace device_settings
}  // namespace oxmira
