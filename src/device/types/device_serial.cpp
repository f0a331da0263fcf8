#include "device/types/device_serial.h"

#include <istream>
#include <locale>
#include <ostream>

#include <boost/lexical_cast.hpp>

#include "errors/exception.h"
#include "utils/path/node_path.h"

namespace oxmira {
namespace detail {

std::string makeInvalidSerialMsg(std::string_view text) {
  return "Invalid device serial supplied ('" + std::string(text) + "').";
}

void checkNumbersOnlySerial(std::string_view digits) {
  if (digits.empty()) {
    OXMIRA_THROW(Exception("Empty device serial supplied."));
  }
  for (char c : digits) {
    if (c < '0' || c > '9') {
      OXMIRA_THROW(Exception(makeInvalidSerialMsg(digits)));
    }
  }
}

std::uint32_t extractFromNumbers(std::string_view digits) {
  checkNumbersOnlySerial(digits);
  return boost::lexical_cast<std::uint32_t>(digits.data(), digits.size());
}

std::uint32_t extractFromDevPlusNumbers(std::string_view text) {
  try {
    return extractFromNumbers(text.substr(deviceSerialPrefix.size()));
  } catch (const Exception&) {
    OXMIRA_THROW(Exception(makeInvalidSerialMsg(text)));
  }
}

namespace {
bool hasDevPrefix(std::string_view text) {
  if (text.size() < deviceSerialPrefix.size()) {
    return false;
  }
  const std::locale locale;
  for (std::size_t i = 0; i < deviceSerialPrefix.size(); ++i) {
    if (std::toupper(text[i], locale) != deviceSerialPrefix[i]) {
      return false;
    }
  }
  return true;
}
}  // namespace

}  // namespace detail

DeviceSerial::DeviceSerial(std::string_view text)
    : number_(detail::hasDevPrefix(text) ? detail::extractFromDevPlusNumbers(text)
                                         : detail::extractFromNumbers(text)) {}

DeviceSerial DeviceSerial::fromPath(std::string_view path) {
  const auto elements = tokenizePath(path);
  if (elements.empty()) {
    OXMIRA_THROW(Exception("Can't extract device serial from path " + std::string(path)));
  }
  return DeviceSerial(elements.front());
}

std::string DeviceSerial::toString() const {
  if (text_.empty()) {
    text_ = std::string(deviceSerialPrefix) + std::to_string(number_);
  }
  return text_;
}

std::string DeviceSerial::toStringLowerCase() const {
  std::string text = toString();
  const std::locale locale;
  for (char& c : text) {
    c = std::tolower(c, locale);
  }
  return text;
}

void DeviceSerial::print(std::ostream& out) const {
  out << toString();
}

void DeviceSerial::swap(DeviceSerial& other) noexcept {
  std::swap(number_, other.number_);
  text_.swap(other.text_);
}

std::string toString(const DeviceSerial& serial) {
  return serial.toString();
}

std::ostream& operator<<(std::ostream& out, const DeviceSerial& serial) {
  serial.print(out);
  return out;
}

std::istream& operator>>(std::istream& in, DeviceSerial& serial) {
  std::string word;
  in >> word;
  serial = DeviceSerial(word);
  return in;
}

}  // namespace oxmira
