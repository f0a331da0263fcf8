/*
 * Reads two text nodes of a device through the session, builds the type from them and then picks
 * one branch: a debug message for an empty type, a warning for an unknown type, or a warning that
 * lists unrecognized options. The lazy wrapper goes through the same reader and replaces its
 * request data with the result, so both ways of asking log alike.
 */
#include "session/core_device.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <boost/algorithm/string/join.hpp>

#include "device/types/device_option.h"
#include "logging/log_record.h"
#include "session/client_session.h"
#include "utils/path/node_path.h"
#include "utils/path/path_expressions.h"

namespace oxmira {

namespace {

const std::string& upgradeHint() {
  static const std::string text = ". Consider upgrading to a newer Kestro version.";
  return text;
}

void reportUnrecognizedOptions(const std::string& device, const std::vector<std::string>& read,
                               const DeviceType& type) {
  // The recognized options are written out as text and split by the function that also splits the
  // server's text, so both lists can be compared as plain strings.
  const auto recognized = splitDeviceOptions(toString(type.options(), type.options().family(), "\n"));
  // std::set_difference needs sorted ranges, which the sets provide: A, B, C read against A, C
  // recognized leaves B.
  const std::set<std::string> readSet(read.begin(), read.end());
  const std::set<std::string> recognizedSet(recognized.begin(), recognized.end());
  std::vector<std::string> unrecognized;
  std::set_difference(readSet.begin(), readSet.end(), recognizedSet.begin(), recognizedSet.end(),
                      std::back_inserter(unrecognized));
  logging::detail::LogRecord(logging::Severity::warning)
      << "Unrecognized option(s) for device " << device << ": " << boost::algorithm::join(unrecognized, ", ")
      << upgradeHint();
}

}  // namespace

DeviceType getDeviceType(ClientSession& session, const std::string& device) {
  if (device.empty()) {
    return DeviceType();
  }
  const std::string typeText = session.getString(NodePath(makeAbsolutePath(device, "/features/devtype")));
  const std::string optionsText = session.getString(NodePath(makeAbsolutePath(device, "/features/options")));
  const std::vector<std::string> options = splitDeviceOptions(optionsText);
  DeviceType type(typeText, options);
  if (type.code() == DeviceTypeCode::None) {
    logging::detail::LogRecord(logging::Severity::debug)
        << "Unexpected empty device type received from the data server.";
  } else if (type.code() == DeviceTypeCode::Unknown) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "The type of device " << device << " ('" << typeText << "') is unknown to Kestro" << upgradeHint();
  } else if (options.size() != type.options().size()) {
    reportUnrecognizedOptions(device, options, type);
  }
  return type;
}

const DeviceType& LazyDeviceType::get() const {
  if (const auto* remote = std::get_if<RemoteDeviceType>(&type_)) {
    // `remote` points into `type_`, so the new type is built in a local and assigned after the
    // last use of `remote`. If the read throws, the request data is still in place.
    DeviceType type = getDeviceType(remote->session, remote->device);
    type_ = std::move(type);
  }
  return std::get<DeviceType>(type_);
}

}  // namespace oxmira
