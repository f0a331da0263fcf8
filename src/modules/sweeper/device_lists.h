#pragma once
// The devices a sweep works on: the serials named by the text of the parameter "device" or by a node path
// (possibly with a device wildcard), their types and the set of their families, which decides the sweeper
// implementation that can serve them, and the texts of the refusals that concern device lists.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "device/types/fwd.h"

namespace oxmira {

class DeviceSerial;
class ModuleSession;
class NodePath;

namespace detail {

// The devices a node path names, in ascending text order; a device wildcard is resolved by listing the
// matching nodes. VXAPIException "Ill-formed path: <path>." when it names none.
std::vector<std::string> getDeviceList(const std::string& path, ModuleSession& session);
// The serials of a comma-separated device list, as written (neither trimmed nor lowered); runs of commas
// count as one. VXAPIException "One or more device serials in device list '<text>' is ill-formed" for an
// empty list, an empty token or a token that is no serial.
std::vector<std::string> splitDevices(const std::string& text);
std::vector<DeviceType> getDeviceTypes(const std::vector<std::string>& devices, ModuleSession& session);
std::set<DeviceFamily> getDeviceFamilies(const std::vector<DeviceType>& types);
// "{NX4,RMD}", "{}" for an empty set.
std::string toString(const std::set<DeviceFamily>& families);
std::string makeUnsupportedFamiliesErrorMessage(const std::set<DeviceFamily>& families);
[[noreturn]] void throwUnsupportedFamiliesChange(const std::set<DeviceFamily>& from,
                                                 const std::set<DeviceFamily>& to);
// The check of a sweeper's device set on the caller's thread (ApiSetCheck): the text names serials ("dev1,dev2";
// none when empty) that the data server has, of families that `isSupported` serves; `current` gives the device
// text in force, for the words of the refusal of a change of families.
std::function<void(const std::string&)> deviceSetCheck(const std::string& moduleName, ModuleSession& session,
                                                       bool (*isSupported)(DeviceFamily),
                                                       std::function<std::string()> current);
// Debug record that a subscription names a device outside the device list, which is added to it.
void logAddSubscriptionDevice(const NodePath& path, const DeviceSerial& serial);

}  // namespace detail
}  // namespace oxmira
