#pragma once
// Device families and model type codes: the names by which every layer tells instruments apart.
//
// A family is a single bit so that several families can be OR-ed into a family set (`belongsTo`,
// `expand`). A model type code names one model; its family follows from its text. Parsing a name
// never fails: unrecognised texts give `Unknown`. Texts are case-sensitive upper-case words.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/flat_set.hpp>

#include "device/types/fwd.h"

namespace oxmira {

enum class DeviceFamily : std::uint32_t {
  None = 0,
  Nx4 = 1,
  Rmd = 2,
  Pz = 4,
  Wkfeb = 8,
  Kvt = 16,
  Zelm = 32,
  // The family of a mock instrument.
  Hwmock = 64,
  Kvtgib = 128,
  Blq = 256,
  Mirv = 512,
  Dxr = 1024,
  Unknown = 2048,
};

constexpr DeviceFamily operator|(DeviceFamily a, DeviceFamily b) {
  return static_cast<DeviceFamily>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr DeviceFamily operator&(DeviceFamily a, DeviceFamily b) {
  return static_cast<DeviceFamily>(static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b));
}

// Model type codes 0 to 33. Codes whose text equals their family's name are the families' default types.
enum class DeviceTypeCode : std::int32_t {
  None = 0,
  Nx4 = 1,
  Nx4en = 2,
  Nx4yd = 3,
  Rmd = 4,
  Rmden = 5,
  Rmdfeb = 6,
  Rmdut = 7,
  Rmdor = 8,
  Pz = 9,
  Pzen = 10,
  Pzor = 11,
  Wkfeb = 12,
  Wkfeb4 = 13,
  Wkfeb8 = 14,
  Kvt = 15,
  Kvtut2 = 16,
  Kvtut4 = 17,
  Kvtys2 = 18,
  Kvtys4 = 19,
  Kvtys8 = 20,
  Kvtuw = 21,
  Kvten = 22,
  Zelm = 23,
  Kvtgib = 24,
  Kvtnoj2 = 25,
  Kvtnoj4 = 26,
  Blq = 27,
  Blqen = 28,
  Hwmock = 29,
  Mirv = 30,
  Dxr = 31,
  Dxren = 32,
  Unknown = 33,
};

// Family of a device type or family name ("PZOR" and "PZ" give Pz, "DEFAULT" gives Nx4).
DeviceFamily toDeviceFamily(std::string_view name);
// A number that is 0 or exactly one family bit becomes that family; anything else is Unknown.
DeviceFamily toDeviceFamily(std::uint32_t value);
// "NX4", "RMD", ...; the empty text for None and "unknown" for any value outside the table.
std::string toString(DeviceFamily family);
std::ostream& operator<<(std::ostream& out, DeviceFamily family);
std::vector<std::string> toStrings(const std::vector<DeviceFamily>& families);
// The single families of a family set, ascending; Unknown last when the set holds 2048 or more.
std::vector<DeviceFamily> expand(DeviceFamily familySet);

// Whether a bare serial number lies in one of the family's serial ranges (bounds inclusive).
bool isNx4Serial(std::uint32_t serial);
bool isRmdSerial(std::uint32_t serial);
bool isPzSerial(std::uint32_t serial);
bool isWkfebSerial(std::uint32_t serial);
bool isZelmSerial(std::uint32_t serial);
bool isKvtSerial(std::uint32_t serial);
bool isDxrSerial(std::uint32_t serial);
bool isKvtgibSerial(std::uint32_t serial);
bool isBlqSerial(std::uint32_t serial);
bool isMirvSerial(std::uint32_t serial);

// The model text ("RMDUT"); empty for None, "unknown" for 33 and any value outside 0 to 32.
std::string toString(DeviceTypeCode code);
std::ostream& operator<<(std::ostream& out, DeviceTypeCode code);
// Exact, case-sensitive lookup; the empty text and "none" give None, anything unknown gives Unknown.
DeviceTypeCode toDeviceTypeCode(std::string_view name);

using DeviceTypeCodeSet = boost::container::flat_set<DeviceTypeCode>;
// Every code 0 to 32 (None included, Unknown excluded), built once.
const DeviceTypeCodeSet& allDevices();

}  // namespace oxmira
