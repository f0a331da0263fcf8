#include "modules/common/module_set_checks.h"

#include <set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

#include "device/types/device_type.h"
#include "errors/client_exceptions.h"
#include "errors/exception.h"
#include "modules/common/module_session.h"
#include "utils/path/path_expressions.h"
#include "utils/path/path_signal_pair.h"

namespace oxmira {

std::vector<std::string> devicesOf(const std::string& text, const DeviceSetRule& rule) {
  if (text.empty() && rule.allowEmpty) {
    return {};
  }
  std::vector<std::string> devices;
  if (rule.list) {
    splitNonEmpty(devices, text, boost::algorithm::is_any_of(","), boost::algorithm::token_compress_on);
    for (auto& device : devices) {
      boost::algorithm::trim(device);
    }
  } else {
    devices.push_back(text);
  }
  if (devices.empty() || !isWellFormedDeviceList(devices)) {
    throwWithLocation(VXAPIException(fmt::format(fmt::runtime(rule.illFormed), text)));
  }
  return devices;
}

namespace {

// The server's own text of a failure: without the code that a client exception's message ends with.
std::string serverText(const Exception& exception) {
  if (const auto* client = dynamic_cast<const ClientException*>(&exception)) {
    return client->descriptionText();
  }
  return exception.what();
}

}  // namespace

void refuseDevicesNotListed(const std::vector<std::string>& devices, const std::vector<std::string>& listed,
                            const std::string& moduleName,
                            const std::function<void(const std::string&)>& askServer) {
  std::set<std::string> present;
  for (const auto& node : listed) {
    std::string serial = boost::algorithm::to_lower_copy(extractDeviceFromPath(node));
    if (!serial.empty()) {
      present.insert(std::move(serial));
    }
  }
  for (const auto& device : devices) {
    if (present.contains(boost::algorithm::to_lower_copy(device))) {
      continue;
    }
    const std::string has = present.empty() ? "no device" : boost::algorithm::join(present, ", ");
    const std::string refusal = "The device " + device + " of the " + moduleName +
                                " module is not on the data server, which has " + has +
                                ": set \"device\" to a device the server has.";
    if (askServer) {
      try {
        askServer(device);
      } catch (const Exception& answer) {
        if (answer.code() == make_error_code(VX_ERROR_DEVICE_NOT_FOUND)) {
          throwWithLocation(
              ApiServerException(VX_ERROR_DEVICE_NOT_FOUND, serverText(answer) + " " + refusal));
        }
      }
    }
    throwWithLocation(ApiNotFoundException(refusal));
  }
}

std::vector<std::string> checkDeviceText(const std::string& text, const DeviceSetRule& rule,
                                         const std::string& moduleName, ModuleSession& session) {
  std::vector<std::string> devices = devicesOf(text, rule);
  if (!devices.empty()) {
    if (const auto listed = session.listNodesForCaller("/", 0)) {
      refuseDevicesNotListed(devices, *listed, moduleName,
                             [&session](const std::string& device) { session.deviceTypeForCaller(device); });
    }
  }
  return devices;
}

}  // namespace oxmira
