#pragma once
// Access to the nodes of the one instrument that runs a timeline, by paths relative to the device
// ("raw/awgs/0/gain" or "/raw/awgs/0/gain"). The timeline code writes its node settings and reads what it
// checks through this interface; the timeline module implements it over its client session, tests with a
// recorder. Errors of the implementation propagate unchanged: a node the device does not have raises an
// `Exception` with the not-found code 0x4003.

#include <string>
#include <vector>

#include "errors/exception.h"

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

// Whether the device has the node that `read` reads: true when the read answers, false when it fails with the
// not-found code; any other failure propagates.
template <typename Read>
bool hasNode(const Read& read) {
  try {
    read();
    return true;
  } catch (const Exception& error) {
    if (error.code() != make_error_code(VX_WARNING_NOTFOUND)) throw;
    return false;
  }
}

}  // namespace oxmira
