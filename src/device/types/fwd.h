#pragma once
// Light forward declarations of the device model, for headers that only pass these types around.

#include <cstdint>

namespace oxmira {

enum class DeviceFamily : std::uint32_t;
enum class DeviceTypeCode : std::int32_t;
enum class DeviceOption : std::int32_t;
enum class DeviceInterface : std::uint32_t;
class DeviceSerial;
class DeviceOptionSet;
class DeviceType;
// The tag of the interface text of a device connect request, not yet parsed (TypedValue<std::string, ...>).
struct UnparsedDeviceInterfaceTag {};

namespace hw {
struct TimeConstant;
}  // namespace hw

}  // namespace oxmira
