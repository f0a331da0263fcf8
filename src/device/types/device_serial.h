#pragma once
// Serial numbers of instruments.
//
// `DeviceSerial` is how the system names one instrument: parsed from "DEV1234" (prefix in any letter
// case) or "1234", printed as "DEV1234" (`toString`) or "dev1234" (`toStringLowerCase`, the device
// part of node paths). Equality, order and hash use the number alone. The text is built on the first
// `toString` and cached; the cache makes a not-yet-printed serial unsafe to print from two threads at
// once, copies are independent.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "device/types/fwd.h"

namespace oxmira {

// Prefix of serial texts, compared ignoring letter case.
inline constexpr std::string_view deviceSerialPrefix = "DEV";

class DeviceSerial {
 public:
  DeviceSerial() = default;
  explicit DeviceSerial(std::uint32_t number) noexcept : number_(number) {}
  // Parses "DEV1234", "dev0012" or "1234"; throws Exception "Empty device serial supplied." or
  // "Invalid device serial supplied ('<text>')."; a number beyond 32 bits throws boost::bad_lexical_cast.
  explicit DeviceSerial(std::string_view text);

  // The serial of the first element of a node path ("/dev1234/demods/0/sample" gives 1234).
  static DeviceSerial fromPath(std::string_view path);

  std::uint32_t number() const noexcept { return number_; }
  // "DEV" and the decimal number.
  std::string toString() const;
  std::string toStringLowerCase() const;
  void print(std::ostream& out) const;
  void swap(DeviceSerial& other) noexcept;

  friend bool operator==(const DeviceSerial& a, const DeviceSerial& b) noexcept {
    return a.number_ == b.number_;
  }
  friend bool operator<(const DeviceSerial& a, const DeviceSerial& b) noexcept {
    return a.number_ < b.number_;
  }

 private:
  std::uint32_t number_ = 0;
  // Upper-case text, empty until first printed.
  mutable std::string text_;
};

std::string toString(const DeviceSerial& serial);
std::ostream& operator<<(std::ostream& out, const DeviceSerial& serial);
// Reads one word and parses it; a stream without a word gives the empty-serial error.
std::istream& operator>>(std::istream& in, DeviceSerial& serial);
inline void swap(DeviceSerial& a, DeviceSerial& b) noexcept {
  a.swap(b);
}

namespace detail {
std::uint32_t extractFromNumbers(std::string_view digits);
std::uint32_t extractFromDevPlusNumbers(std::string_view text);
void checkNumbersOnlySerial(std::string_view digits);
std::string makeInvalidSerialMsg(std::string_view text);
}  // namespace detail

}  // namespace oxmira

template <>
struct std::hash<oxmira::DeviceSerial> {
  std::size_t operator()(const oxmira::DeviceSerial& serial) const noexcept { return serial.number(); }
};
