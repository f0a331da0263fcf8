#include "modules/common/module_set_checks.h"

#include <set>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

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

void refuseDevicesNotListed(const std::vector<std::string>& devices, const std::vector<std::string>& listed,
                            const std::string& moduleName) {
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
    throwWithLocation(ApiNotFoundException("The device " + device + " of the " + moduleName +
                                           " module is not on the data server, which has " + has +
                                           ": set \"device\" to a device the server has."));
  }
}

std::vector<std::string> checkDeviceText(const std::string& text, const DeviceSetRule& rule,
                                         const std::string& moduleName, ModuleSession& session) {
  std::vector<std::string> devices = devicesOf(text, rule);
  if (!devices.empty()) {
    if (const auto listed = session.listNodesForCaller("/", 0)) {
      refuseDevicesNotListed(devices, *listed, moduleName);
    }
  }
  return devices;
}

}  // namespace oxmira
