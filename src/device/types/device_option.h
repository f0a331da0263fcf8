#pragma once
// Installable options of an instrument and the option set of one device.
//
// Two options have another text in the NX4 family ("PZV" for Pz, "PEX" for Rt); both texts parse in
// every family. A `DeviceOptionSet` answers membership through a hash set and iterates its options
// in the byte-wise order of their texts for the set's family ("10G" before "AWG" before "PLL").

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/iterator/iterator_facade.hpp>

#include "device/types/device_family.h"

namespace oxmira {

enum class DeviceOption : std::int32_t {
  Pz = 0,
  Kq = 1,
  Zb = 2,
  Pll = 3,
  Pid = 4,
  Mod = 5,
  Rt = 6,
  Jit = 7,
  Awg = 8,
  Dig = 9,
  E10g = 10,
  Lw = 11,
  T8p = 12,
  Gos = 13,
  Box = 14,
  Ia = 15,
  Web = 16,
  Cnt = 17,
  Mexa = 18,
  Me = 19,
  Pc = 20,
  Qa = 21,
  Fiq = 22,
  W4rv = 23,
  Uw2xn = 24,
  Uw4xn = 25,
  Uw6xn = 26,
  Bik = 27,
  Plus = 28,
  Wap = 29,
  T300k = 30,
};

// The option's text for the family; empty for a value outside 0 to 30.
std::string toString(DeviceOption option, DeviceFamily family);
// Exact, case-sensitive; throws Exception "Empty device option string." or "Unknown device option '<text>'.".
DeviceOption toDeviceOption(std::string_view text);
// Trims white space at both ends, then splits at every line feed (empty pieces between adjacent
// line feeds are kept); an empty or blank text gives no pieces.
std::vector<std::string> splitDeviceOptions(std::string_view text);

class DeviceOptionSetConstIterator
    : public boost::iterator_facade<DeviceOptionSetConstIterator, const DeviceOption,
                                    boost::forward_traversal_tag> {
 public:
  DeviceOptionSetConstIterator() = default;
  explicit DeviceOptionSetConstIterator(std::map<std::string, DeviceOption>::const_iterator it) : it_(it) {}

 private:
  friend class boost::iterator_core_access;
  const DeviceOption& dereference() const { return it_->second; }
  void increment() { ++it_; }
  bool equal(const DeviceOptionSetConstIterator& other) const { return it_ == other.it_; }

  std::map<std::string, DeviceOption>::const_iterator it_;
};

class DeviceOptionSet {
 public:
  explicit DeviceOptionSet(DeviceFamily family = DeviceFamily::None) : family_(family) {}
  DeviceOptionSet(std::initializer_list<DeviceOption> options, DeviceFamily family);

  bool contains(DeviceOption option) const { return options_.count(option) != 0; }
  void insert(DeviceOption option);
  DeviceFamily family() const noexcept { return family_; }
  std::size_t size() const noexcept { return options_.size(); }
  bool empty() const noexcept { return options_.empty(); }

  DeviceOptionSetConstIterator begin() const { return DeviceOptionSetConstIterator(names_.begin()); }
  DeviceOptionSetConstIterator end() const { return DeviceOptionSetConstIterator(names_.end()); }

  // Compares the options only; family and texts are ignored.
  friend bool operator==(const DeviceOptionSet& a, const DeviceOptionSet& b) {
    return a.options_ == b.options_;
  }

 private:
  std::unordered_set<DeviceOption> options_;
  std::map<std::string, DeviceOption> names_;
  DeviceFamily family_;
};

// Every text of the vector that parses, in a set of the family; other texts are skipped silently.
DeviceOptionSet toDeviceOptions(const std::vector<std::string>& texts, DeviceFamily family);
// The texts of the set's options for `family`, in the set's order, joined by the separator.
std::string toString(const DeviceOptionSet& options, DeviceFamily family, const std::string& separator);

}  // namespace oxmira
