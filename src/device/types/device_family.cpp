/*
 * Translates device names, numbers and serial numbers into family bits or model codes, and those
 * back into text. Fixed tables hold the texts and no other state is kept, so the functions can be
 * called in any order. Family names are matched by prefix and model names as a whole, so a text
 * can have a known family but an unknown model.
 */
#include "device/types/device_family.h"

#include <algorithm>
#include <array>
#include <map>
#include <ostream>
#include <unordered_map>
#include <utility>

namespace oxmira {
namespace {

struct FamilyName {
  DeviceFamily family;
  const char* text;
};

constexpr std::array<FamilyName, 12> kFamilyTexts{{
    {DeviceFamily::None, ""},
    {DeviceFamily::Nx4, "NX4"},
    {DeviceFamily::Rmd, "RMD"},
    {DeviceFamily::Pz, "PZ"},
    {DeviceFamily::Wkfeb, "WKFEB"},
    {DeviceFamily::Kvt, "KVT"},
    {DeviceFamily::Zelm, "ZELM"},
    {DeviceFamily::Hwmock, "HWMOCK"},
    {DeviceFamily::Kvtgib, "KVTGIB"},
    {DeviceFamily::Blq, "BLQ"},
    {DeviceFamily::Mirv, "MIRV"},
    {DeviceFamily::Dxr, "DXR"},
}};

// The bit of Dxr. A further family needs this limit raised, an entry in kFamilyTexts, one in the
// name table, and a new value for Unknown, which has the next bit.
constexpr std::uint32_t kLastFamilyBit = 1024;

// Texts of the codes 0 to 33, indexed by code.
constexpr std::array<const char*, 34> kCodeTexts{
    "",       "NX4",    "NX4EN",  "NX4YD", "RMD",    "RMDEN",  "RMDFEB", "RMDUT",   "RMDOR",
    "PZ",     "PZEN",   "PZOR",   "WKFEB", "WKFEB4", "WKFEB8", "KVT",    "KVTUT2",  "KVTUT4",
    "KVTYS2", "KVTYS4", "KVTYS8", "KVTUW", "KVTEN",  "ZELM",   "KVTGIB", "KVTNOJ2", "KVTNOJ4",
    "BLQ",    "BLQEN",  "HWMOCK", "MIRV",  "DXR",    "DXREN",  "unknown"};

struct SerialRange {
  std::uint32_t first;
  std::uint32_t last;
};

bool inRanges(std::uint32_t serial, std::initializer_list<SerialRange> ranges) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [serial](const SerialRange& r) { return serial >= r.first && serial <= r.last; });
}

}  // namespace

DeviceFamily toDeviceFamily(std::string_view name) {
  if (name.empty() || name == "none") {
    return DeviceFamily::None;
  }
  // Tested before the table because all three start with KVT and would come out as Kvt there.
  if (name == "KVTGIB" || name == "KVTNOJ2" || name == "KVTNOJ4") {
    return DeviceFamily::Kvtgib;
  }
  if (name == "DEFAULT") {
    return DeviceFamily::Nx4;
  }
  // Ordered by name: the greatest name not after the text is the only candidate prefix, since no
  // family name is a prefix of another.
  static const std::map<std::string, DeviceFamily, std::less<>> table{
      {"NX4", DeviceFamily::Nx4},       {"RMD", DeviceFamily::Rmd}, {"PZ", DeviceFamily::Pz},
      {"WKFEB", DeviceFamily::Wkfeb},   {"KVT", DeviceFamily::Kvt}, {"ZELM", DeviceFamily::Zelm},
      {"HWMOCK", DeviceFamily::Hwmock}, {"BLQ", DeviceFamily::Blq}, {"MIRV", DeviceFamily::Mirv},
      {"DXR", DeviceFamily::Dxr}};
  // For "PZOR" the first greater name is RMD, and one step back gives PZ, a prefix. "MX" steps
  // back to MIRV, which is no prefix, and "ABC" sorts before BLQ, so there is nothing to step back
  // to.
  auto it = table.upper_bound(name);
  if (it == table.begin()) {
    return DeviceFamily::Unknown;
  }
  --it;
  return name.starts_with(it->first) ? it->second : DeviceFamily::Unknown;
}

DeviceFamily toDeviceFamily(std::uint32_t value) {
  // Clearing the lowest set bit leaves 0 only when no other bit is set: 64 & 63 is 0, while 6 & 5
  // is 4, so 6 is Unknown.
  if (value == 0 || (value <= kLastFamilyBit && (value & (value - 1)) == 0)) {
    return static_cast<DeviceFamily>(value);
  }
  return DeviceFamily::Unknown;
}

std::string toString(DeviceFamily family) {
  for (const auto& entry : kFamilyTexts) {
    if (entry.family == family) {
      return entry.text;
    }
  }
  // A set of several families has no entry of its own: Nx4 | Rmd is 3 and ends here too.
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, DeviceFamily family) {
  return out << toString(family);
}

std::vector<std::string> toStrings(const std::vector<DeviceFamily>& families) {
  std::vector<std::string> texts;
  texts.reserve(families.size());
  for (auto family : families) {
    texts.push_back(toString(family));
  }
  return texts;
}

std::vector<DeviceFamily> expand(DeviceFamily familySet) {
  const auto bits = static_cast<std::uint32_t>(familySet);
  std::vector<DeviceFamily> families;
  for (std::uint32_t bit = 1; bit <= kLastFamilyBit; bit <<= 1) {
    if ((bits & bit) != 0) {
      families.push_back(static_cast<DeviceFamily>(bit));
    }
  }
  // Higher bits count as well, with one Unknown for all of them: 2053 gives Nx4, Pz and Unknown. A
  // set of 0 gives an empty list.
  if (bits >= static_cast<std::uint32_t>(DeviceFamily::Unknown)) {
    families.push_back(DeviceFamily::Unknown);
  }
  return families;
}

// The ranges of different families do not overlap, so at most one of these checks holds for a
// serial; 14000 lies in none.
bool isNx4Serial(std::uint32_t s) {
  return inRanges(s, {{0, 1999}, {18000, 19999}});
}
bool isRmdSerial(std::uint32_t s) {
  return inRanges(s, {{2000, 2999}, {20000, 21999}});
}
bool isPzSerial(std::uint32_t s) {
  return inRanges(s, {{3000, 7999}, {30000, 39999}});
}
bool isWkfebSerial(std::uint32_t s) {
  return inRanges(s, {{8000, 9999}, {80000, 89999}});
}
bool isZelmSerial(std::uint32_t s) {
  return inRanges(s, {{10000, 11999}});
}
bool isKvtSerial(std::uint32_t s) {
  return inRanges(s, {{12000, 12999}, {120000, 129999}});
}
bool isDxrSerial(std::uint32_t s) {
  return inRanges(s, {{13000, 13999}, {130000, 139999}});
}
bool isKvtgibSerial(std::uint32_t s) {
  return inRanges(s, {{16000, 16999}, {160000, 169999}});
}
bool isBlqSerial(std::uint32_t s) {
  return inRanges(s, {{22000, 22999}, {220000, 229999}});
}
bool isMirvSerial(std::uint32_t s) {
  return inRanges(s, {{24000, 24999}, {240000, 249999}});
}

std::string toString(DeviceTypeCode code) {
  const auto value = static_cast<std::int32_t>(code);
  // Checked while still signed: a negative code cast to size_t would index far past the table.
  if (value < 0 || value > static_cast<std::int32_t>(DeviceTypeCode::Dxren)) {
    return "unknown";
  }
  return kCodeTexts[static_cast<std::size_t>(value)];
}

std::ostream& operator<<(std::ostream& out, DeviceTypeCode code) {
  return out << toString(code);
}

DeviceTypeCode toDeviceTypeCode(std::string_view name) {
  if (name.empty()) {
    return DeviceTypeCode::None;
  }
  static const std::unordered_map<std::string_view, DeviceTypeCode> table = [] {
    std::unordered_map<std::string_view, DeviceTypeCode> t;
    t.emplace("none", DeviceTypeCode::None);
    // Starts at 1 because the text of code 0 is empty and was answered above. The last round adds
    // "unknown" itself for code 33.
    for (std::size_t i = 1; i < kCodeTexts.size(); ++i) {
      t.emplace(kCodeTexts[i], static_cast<DeviceTypeCode>(i));
    }
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? DeviceTypeCode::Unknown : it->second;
}

namespace {
DeviceTypeCodeSet makeDevicesSet() {
  DeviceTypeCodeSet set;
  for (std::int32_t code = 0; code <= static_cast<std::int32_t>(DeviceTypeCode::Dxren); ++code) {
    set.insert(static_cast<DeviceTypeCode>(code));
  }
  return set;
}
}  // namespace

const DeviceTypeCodeSet& allDevices() {
  // Built in the first call, while other threads calling at that moment wait; later calls return
  // the same set.
  static const DeviceTypeCodeSet set = makeDevicesSet();
  return set;
}

}  // namespace oxmira
