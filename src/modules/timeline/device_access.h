#pragma once
// DeviceAccess: the timeline module's access to the nodes of its selected instrument. Paths are relative to
// the device ("raw/awgs/0/single" and "/raw/awgs/0/single" name the same node); each call becomes one call of
// the client session behind the module session on the absolute path, and its value or error comes back
// unchanged. The client session is looked up at each call, so that a module built only to read its parameter
// table needs none. No lock of its own: the timeline module uses it from its own thread only.

#include <string>
#include <vector>

#include "timeline/timeline/device_access_interface.h"

namespace oxmira {

class ClientSession;
class ModuleSession;

class DeviceAccess final : public DeviceAccessInterface {
 public:
  explicit DeviceAccess(ModuleSession& session) : session_(session) {}

  // VXInternalException "Ill-formed device serial: <serial>" unless the whole text is "dev" and digits (any
  // case); the stored device then stays as it was.
  void setDevice(const std::string& serial);
  const std::string& device() const { return device_; }

  void set(const std::string& path, long long value) override;
  void set(const std::string& path, double value) override;
  void set(const std::string& path, const std::string& value) override;
  void set(const std::string& path, const std::vector<unsigned char>& value) override;
  void set(const std::string& path, const std::vector<unsigned short>& value) override;
  long long get(const std::string& path) const override;
  double getDouble(const std::string& path) const override;
  std::string getString(const std::string& path) const override;
  std::vector<unsigned char> getByte(const std::string& path) const override;

 private:
  // VXInternalException "The timeline module needs a client session." where the module session has none.
  ClientSession& client() const;

  ModuleSession& session_;
  std::string device_;
};

}  // namespace oxmira
