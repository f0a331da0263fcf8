/*
 * Turns device texts and node paths into serials, device types and families, and words the
 * refusals when that fails. getDeviceList and splitDevices yield serials, getDeviceTypes looks
 * them up through the module session, and getDeviceFamilies reduces the types to a set like those
 * the refusal texts print. deviceSetCheck packs parsing, type lookup and family test into one
 * closure that refuses a new device text by throwing. Nothing here stores a device list: results
 * go back to the caller.
 */
#include "modules/sweeper/device_lists.h"

#include <algorithm>
#include <exception>
#include <optional>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>

#include "device/types/device_serial.h"
#include "device/types/device_type.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "logging/log_record.h"
#include "modules/common/module_session.h"
#include "modules/common/module_set_checks.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira::detail {

namespace {
// The module's name in the refusals.
constexpr const char* kSweepName = "sweep";
// Node listing flag: absolute paths.
constexpr uint32_t kListAbsolute = 2;

[[noreturn]] void throwIllFormedPath(const std::string& path) {
  throwWithLocation(VXAPIException("Ill-formed path: " + path + "."));
}

// Refuses, in the user's words, a device of the list whose type could not be read because the server has no
// such device. Returns when the server lists the device (the type is missing for another reason) or cannot be
// listed.
void refuseDeviceNotOnServer(const std::string& device, ModuleSession& session,
                             const std::exception_ptr& answer = nullptr) {
  std::vector<std::string> listed;
  try {
    listed = session.listNodes("/", 0);
  } catch (const Exception&) {
    // Without a listing nothing can be said about the device; returning lets getDeviceTypes
    // rethrow the error it is handling.
    return;
  }
  refuseDevicesNotListed({device}, listed, kSweepName, [&answer](const std::string&) {
    if (answer) std::rethrow_exception(answer);
  });
}
}  // namespace

std::vector<std::string> getDeviceList(const std::string& path, ModuleSession& session) {
  if (isDeviceWildcard(path)) {
    // Many nodes of one device may match, so a set merges them: /dev2/a, /dev1/a and /dev1/b give
    // dev1, dev2. The listing asks for absolute paths because the device is read from each text.
    std::set<std::string> devices;
    for (const auto& listed : session.listNodes(path, kListAbsolute)) {
      std::string device = extractDeviceFromPath(listed);
      if (!device.empty()) {
        devices.insert(std::move(device));
      }
    }
    if (devices.empty()) {
      throwIllFormedPath(path);
    }
    return {devices.begin(), devices.end()};
  }
  std::string device = extractDeviceFromPath(path);
  if (device.empty()) {
    throwIllFormedPath(path);
  }
  return {std::move(device)};
}

std::vector<std::string> splitDevices(const std::string& text) {
  std::vector<std::string> devices;
  splitNonEmpty(devices, text, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_on);
  if (devices.empty() || !isWellFormedDeviceList(devices)) {
    throwWithLocation(VXAPIException("One or more device serials in device list '" + text + "' is ill-formed"));
  }
  return devices;
}

// Entry i of the result belongs to devices[i], duplicates included. The first lookup that fails
// ends the call, so a caller never gets a partial list.
std::vector<DeviceType> getDeviceTypes(const std::vector<std::string>& devices, ModuleSession& session) {
  std::vector<DeviceType> types;
  types.reserve(devices.size());
  for (const auto& device : devices) {
    try {
      types.push_back(session.getDeviceType(device));
    } catch (const ApiNotFoundException&) {
      refuseDeviceNotOnServer(device, session);
      throw;
    } catch (const Exception& answer) {
      // A server behind an orchestrator answers that it has no kernel for the device.
      if (answer.code() == make_error_code(VX_ERROR_DEVICE_NOT_FOUND)) {
        // The caught exception goes along, so that the callback can rethrow the server's own
        // answer; the handler above passes none.
        refuseDeviceNotOnServer(device, session, std::current_exception());
      }
      throw;
    }
  }
  return types;
}

std::set<DeviceFamily> getDeviceFamilies(const std::vector<DeviceType>& types) {
  std::set<DeviceFamily> families;
  for (const auto& type : types) {
    families.insert(type.family());
  }
  return families;
}

std::string toString(const std::set<DeviceFamily>& families) {
  std::string text = "{";
  for (const auto family : families) {
    // The text starts as "{", so a size above 1 means a family is already written: no comma before
    // NX4, one before RMD.
    if (text.size() > 1) {
      text += ",";
    }
    text += oxmira::toString(family);
  }
  return text + "}";
}

std::string makeUnsupportedFamiliesErrorMessage(const std::set<DeviceFamily>& families) {
  if (families.size() == 1) {
    return std::string("The ") + kSweepName + " cannot sweep " + oxmira::toString(*families.begin()) + " devices.";
  }
  return std::string("The ") + kSweepName + " cannot sweep simultaneously a set of " + toString(families) +
         " devices.";
}

void throwUnsupportedFamiliesChange(const std::set<DeviceFamily>& from, const std::set<DeviceFamily>& to) {
  // With no earlier families known there is no change to describe, so the text only says what
  // cannot be swept. The closing sentence is added either way.
  std::string message = from.empty() ? makeUnsupportedFamiliesErrorMessage(to)
                                     : std::string("The ") + kSweepName +
                                           " does not support changing the set of device families from " +
                                           toString(from) + " to " + toString(to) + ".";
  message += std::string(" A new ") + kSweepName + " must be instantiated.";
  throwWithLocation(VXAPIException(message));
}

std::function<void(const std::string&)> deviceSetCheck(const std::string& moduleName, ModuleSession& session,
                                                       bool (*isSupported)(DeviceFamily),
                                                       std::function<std::string()> current) {
  // The closure holds `session` by reference and must not outlive it; the module name and
  // `current` are its own copies.
  return [moduleName, &session, isSupported, current = std::move(current)](const std::string& text) {
    static const DeviceSetRule rule{true, true, "One or more device serials in device list '{}' is ill-formed"};
    const std::vector<std::string> devices = checkDeviceText(text, rule, moduleName, session);
    const auto familiesOf = [&session](const std::vector<std::string>& serials) {
      std::set<DeviceFamily> families;
      for (const auto& serial : serials) {
        const auto type = session.deviceTypeForCaller(serial);
        if (!type) {
          return std::optional<std::set<DeviceFamily>>();
        }
        families.insert(type->family());
      }
      return std::optional(families);
    };
    const auto to = familiesOf(devices);
    // One serial of unknown type makes `to` empty, and the text passes because its families cannot
    // be judged. An empty device list also passes, as all_of is true for an empty set.
    if (!to || std::all_of(to->begin(), to->end(), isSupported)) {
      return;
    }
    std::vector<std::string> before;
    try {
      // The old text only serves the wording. If it cannot be read, `before` stays empty and the
      // refusal is still thrown, without naming the earlier families.
      before = devicesOf(current(), rule);
    } catch (const Exception&) {
    }
    throwUnsupportedFamiliesChange(familiesOf(before).value_or(std::set<DeviceFamily>()), *to);
  };
}

void logAddSubscriptionDevice(const NodePath& path, const DeviceSerial& serial) {
  logging::detail::LogRecord(logging::Severity::debug)
      << "Received subscription to node '" << path.string() << "' of device '" << serial.toStringLowerCase()
      << "', which is not in the active device list. Will add it";
}

}  // namespace oxmira::detail
