/*
 * Exposes network discovery to Python as the class vxDiscovery, a thin layer over one
 * DeviceDiscovery object. Every bound method first gives up the interpreter lock and then takes
 * the object's mutex inside the native method; this order keeps a thread that waits for the mutex
 * from holding up the interpreter, and with it the thread that owns the mutex. Python objects are
 * built only after withoutGil has returned, from native values. What findAll() and find() learn
 * stays in discovery_ for later get() calls.
 */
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
  // The mutex is held for the whole pass, waiting included, so a second call on the same object
  // starts only when the first has finished.
  std::lock_guard lock(mutex_);
  return discovery_.findAll();
}

std::string PyDiscovery::find(const std::string& address) {
  std::lock_guard lock(mutex_);
  return discovery_.find(address);
}

CoreDiscoveryProperty PyDiscovery::get(const std::string& deviceId) {
  // The result is returned by value and built before the guard unlocks, so a later find() on
  // another thread cannot change what the caller holds.
  std::lock_guard lock(mutex_);
  return discovery_.get(deviceId);
}

void PyDiscovery::setDebugLevel(int severity) {
  std::lock_guard lock(mutex_);
  if (!logsInitialised_) {
    // A false result leaves the flag unset, so the next call tries again; the level below is set
    // either way. The flag belongs to the object, so each PyDiscovery makes its own initLogs call.
    logsInitialised_ = initLogs(kDiscoveryApplicationName);
  }
  logging::setLogLevel(static_cast<logging::Severity>(severity), logging::LogSink::all);
}

void registerDiscovery(py::module_& module) {
  py::class_<PyDiscovery>(module, "vxDiscovery", "Finds devices and gets their connectivity properties.")
      .def(py::init([](double timeout) {
             // A wait beyond a day is certainly a mistake; NaN and negative waits count as none.
             const double clamped = timeout > 0 ? std::min(timeout, 86400.0) : 0.0;
             // The clamp has to come first, because casting a NaN or an oversized double to an
             // integer is undefined. Fractions of a millisecond are cut off: 2.0 becomes 2000 ms,
             // 0.0015 becomes 1 ms, and an infinite timeout ends as 86400000 ms.
             return std::make_unique<PyDiscovery>(
                 std::chrono::milliseconds(static_cast<std::int64_t>(clamped * 1000.0)));
           }),
           py::kw_only(), py::arg("timeout") = 2.0,
           "Discovery waits `timeout` seconds for answers (2 s unless told otherwise).")
      .def(
          "findAll",
          [](PyDiscovery& self) {
            // Only native strings are made while the interpreter lock is released; the list and
            // its str items need the lock and are built afterwards.
            const std::vector<std::string> ids = withoutGil([&] { return self.findAll(); });
            py::list list;
            for (const auto& id : ids) {
              list.append(py::str(id));
            }
            return list;
          },
          "Return the ids of all devices that the data servers on the network report, in natural order; an empty "
          "list when none answers. get() then gives the properties of each.")
      .def(
          "find",
          [](PyDiscovery& self, const std::string& address) {
            return py::str(withoutGil([&] { return self.find(address); }));
          },
          py::arg("dev"),
          "Return the device id for a device address and store what is known of the device, for get().\n\n"
          "A serial alone ('dev1234', 'DEV1234:8004') runs a discovery pass: the id of a device that a data "
          "server on the network reports, with the properties that server gave. When no data server reports "
          "it (none answers, or multicast does not pass), or discovery cannot run at all, find falls back to "
          "reaching the device by name resolution: it returns the id with the properties the serial tells, a "
          "data server on this host ('serveraddress' '127.0.0.1', 'serverport' 8004 or the port given, "
          "'apilevel' 6; port 8005 and API level 1 for the Nx4 family) or, for the Pz family, at the host "
          "name 'pz-dev<serial>', the family's default interfaces and 'discoverable' False, and it logs a "
          "warning that names the address it falls back to (on the standard error stream while logging is "
          "off).\n\n"
          "An address that names a host ('myhost', 'myhost:8005', '192.168.1.10:8004', 'pz-dev1234.local') is "
          "taken as it is, without asking the network: the id is the serial of a device name, else the host in "
          "upper case, and get() gives the host and port of the address (port 8004 unless given, 8005 for the "
          "Nx4 family) with 'discoverable' False. An address in none of these forms raises DeviceNotFoundError.")
      .def(
          "get",
          [](PyDiscovery& self, const std::string& deviceId) {
            // A local copy, so the conversion to Python needs the interpreter lock but no longer
            // the mutex.
            const CoreDiscoveryProperty property = withoutGil([&] { return self.get(deviceId); });
            return PyData(property).release();
          },
          py::arg("dev"),
          "Return the device properties for a device id (any letter case) that findAll() or find() of this "
          "object stored; an id they did not store raises DeviceNotFoundError. 'discoverable' False marks an "
          "entry that no data server reported: its address is the one find() fell back to, reached by name "
          "resolution.")
      .def(
          "setDebugLevel",
          [](PyDiscovery& self, int severity) { withoutGil([&] { self.setDebugLevel(severity); }); },
          py::arg("severity"), "Set the debug level.");
}

}  // namespace oxmira::python
