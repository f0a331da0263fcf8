#pragma once
// Access to the nodes of the one instrument that runs a timeline, by paths relative to the device
// ("raw/awgs/0/gain" or "/raw/awgs/0/gain"). The timeline code writes its node settings and reads what it
// checks through this interface; the timeline module implements it over its client session, tests with a
// recorder. Errors of the implementation propagate unchanged: a node the device does not have raises an
// `Exception` with the not-found code 0x4003.

#include <string>
#include <vector>

namespace oxmira {

class DeviceAccessInterface {
 public:
  virtual ~DeviceAccessInterface() = default;

  virtual void set(const std::string& path, long long value) = 0;
  virtual void set(const std::string& path, double value) = 0;
  virtual void set(const std::string& path, const std::string& value) = 0;
  virtual void set(const std::string& path, const std::vector<unsigned char>& value) = 0;
  virtual void set(const std::string& path, const std::vector<unsigned short>& value) = 0;
  virtual long long get(const std::string& path) const = 0;
  virtual double getDouble(const std::string& path) const = 0;
  virtual std::string getString(const std::string& path) const = 0;
  virtual std::vector<unsigned char> getByte(const std::string& path) const = 0;
};

}  // namespace oxmira
