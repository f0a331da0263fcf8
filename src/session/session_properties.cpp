/*
 * Builds the path of a property node from the device name and reads it through the session. The
 * time base and the maximum rate let errors reach the caller. The other reads turn a missing node,
 * and no other error, into a warning and a fallback value, so that a conversion can go on.
 */
#include "session/session_properties.h"

#include <limits>

#include "errors/client_exceptions.h"
#include "logging/log_record.h"
#include "session/client_session.h"

namespace oxmira::detail {

std::string SessionImpl<ClientSession>::propertyPath(const char* name) const {
  return "/" + device_ + "/system/properties/" + name;
}

double SessionImpl<ClientSession>::timeBase() {
  return session_.getTimeBase(device_);
}

double SessionImpl<ClientSession>::maxDemodRate() {
  return session_.getDeviceSystemProperty(propertyPath("maxdemodrate"));
}

double SessionImpl<ClientSession>::userToDeviceFreqScaling() {
  return tryGetDeviceSystemProperty(propertyPath("freqscaling"));
}

double SessionImpl<ClientSession>::deviceToUserFreqScaling() {
  const double scaling = userToDeviceFreqScaling();
  // Zero is also what a missing node yields, so it becomes a neutral factor instead of a division
  // by zero: 4 gives 0.25, 0 gives 1.
  return scaling == 0.0 ? 1.0 : 1.0 / scaling;
}

double SessionImpl<ClientSession>::centerFreqStep() {
  return tryGetDeviceSystemProperty(propertyPath("centerfreqstepsize"));
}

double SessionImpl<ClientSession>::sampleDuration() {
  try {
    return session_.getDeviceSystemProperty(getSampleDurationPath(device_));
  } catch (const ApiNotFoundException&) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Device property " << getSampleDurationPath(device_)
        << " not available. Please upgrade the device firmware.";
    // NaN carries through later arithmetic, so a result based on an unknown duration does not look
    // like a real number.
    return std::numeric_limits<double>::quiet_NaN();
  }
}

double SessionImpl<ClientSession>::tryGetDeviceSystemProperty(const std::string& path) {
  try {
    return session_.getDeviceSystemProperty(path);
  } catch (const ApiNotFoundException&) {
    logging::detail::LogRecord(logging::Severity::warning)
        << "Device property " << path << " not available. Please upgrade the Kestro DataServer.";
    // Callers cannot tell this from a node that really holds zero.
    return 0.0;
  }
}

std::string SessionImpl<ClientSession>::getSampleDurationPath(const std::string& device) {
  return "/" + device + "/system/properties/sampleduration";
}

}  // namespace oxmira::detail
