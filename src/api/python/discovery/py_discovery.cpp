#include "api/python/discovery/py_discovery.h"

#include <algorithm>
#include <cstdint>

#include <pybind11/pybind11.h>

#include "api/python/common/py_gil.h"
#include "api/python/core/py_logs.h"
#include "api/python/data/py_data.h"
#include "logging/logger.h"

namespace oxmira::python {

namespace py = pybind11;

namespace {

constexpr const char* kDiscoveryApplicationName = "vxPythonDiscovery";

}  // namespace

PyDiscovery::PyDiscovery(std::chrono::milliseconds timeout)
    : discovery_(std::make_unique<MulticastServerSource>(allDevicesDiscoveryPorts, timeout)) {}

PyDiscovery::PyDiscovery(std::unique_ptr<DiscoveryServerSource> source) : discovery_(std::move(source)) {}

std::vector<std::string> PyDiscovery::findAll() {
  std::lock_guard lock(mutex_);
  return discovery_.findAll();
}

std::string PyDiscovery::find(const std::string& address) {
  std::lock_guard lock(mutex_);
  return discovery_.find(address);
}

CoreDiscoveryProperty PyDiscovery::get(const std::string& deviceId) {
  std::lock_guard lock(mutex_);
  return discovery_.get(deviceId);
}

void PyDiscovery::setDebugLevel(int severity) {
  std::lock_guard lock(mutex_);
  if (!logsInitialised_) {
    logsInitialised_ = initLogs(kDiscoveryApplicationName);
  }
  logging::setLogLevel(static_cast<logging::Severity>(severity), logging::LogSink::all);
}

void registerDiscovery(py::module_& module) {
  py::class_<PyDiscovery>(module, "vxDiscovery", "Finds devices and gets their connectivity properties.")
      .def(py::init([](double timeout) {
             // A wait beyond a day is certainly a mistake; NaN and negative waits count as none.
             const double clamped = timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
             return std::make_unique<PyDiscovery>(
                 std::chrono::milliseconds(static_cast<std::int64_t>(clamped * 1000.0)));
           }),
           py::kw_only(), py::arg("timeout") = 2.0,
           "Discovery waits `timeout` seconds for answers (2 s unless told otherwise).")
      .def(
          "findAll",
          [](PyDiscovery& self) {
            const std::vector<std::string> ids = withoutGil([&] { return self.findAll(); });
            py::list list;
            for (const auto& id : ids) {
              list.append(py::str(id));
            }
            return list;
          },
          "Return all discoverable devices.")
      .def(
          "find",
          [](PyDiscovery& self, const std::string& address) {
            return py::str(withoutGil([&] { return self.find(address); }));
          },
          py::arg("dev"), "Return the device id for a device address.")
      .def(
          "get",
          [](PyDiscovery& self, const std::string& deviceId) {
            const CoreDiscoveryProperty property = withoutGil([&] { return self.get(deviceId); });
            return PyData(property).release();
          },
          py::arg("dev"), "Return the device properties for a device id.")
      .def(
          "setDebugLevel",
          [](PyDiscovery& self, int severity) { withoutGil([&] { self.setDebugLevel(severity); }); },
          py::arg("severity"), "Set the debug level.");
}

}  // namespace oxmira::python
