#pragma once
// `vxDiscovery`: finds the instruments and data servers on the network without a data server
// connection, resolves device addresses into device ids and reports what discovery learned about a
// device. Discovery waits for answers (2 s by default) with the interpreter lock released.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/device_discovery.h"

namespace pybind11 {
class module_;
}

namespace oxmira::python {

// The native object behind `vxDiscovery`. Calls may come from several Python threads at once (the
// interpreter lock is released while discovery waits): one call at a time runs.
class PyDiscovery {
 public:
  explicit PyDiscovery(std::chrono::milliseconds timeout = MulticastDiscovery::defaultTimeout);
  // For tests: discovery answers from another source.
  explicit PyDiscovery(std::unique_ptr<DiscoveryServerSource> source);

  std::vector<std::string> findAll();
  std::string find(const std::string& address);
  CoreDiscoveryProperty get(const std::string& deviceId);
  // Starts the log once (retried while starting fails), then sets every sink to `severity`.
  void setDebugLevel(int severity);

 private:
  std::mutex mutex_;
  DeviceDiscovery discovery_;
  bool logsInitialised_ = false;
};

void registerDiscovery(pybind11::module_& module);

}  // namespace oxmira::python
