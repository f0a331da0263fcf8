#pragma once
// Device properties read through a client session, for the decoders of the KVT family's result vectors.
//
// The decoders ask for a device's time base, maximum demodulator rate, frequency scaling, centre-frequency
// step and sample duration through `vxcom::PropertiesProvider`. `SessionImpl<ClientSession>` answers for one
// device by reading the device's property nodes through the session, which caches what it could read. It is
// a short-lived value made for one conversion, on the thread that polls or reads through the session. A
// missing optional property is a warning with a fallback value, repeated on every read that misses.

#include <string>

#include "io/protocol/device/vxcom/kvt_data.h"
#include "session/fwd.h"

namespace oxmira::detail {

template <>
class SessionImpl<ClientSession> final : public vxcom::PropertiesProvider {
 public:
  // `device` is the device part of a path (dev1234).
  SessionImpl(std::string device, ClientSession& session) : device_(std::move(device)), session_(session) {}

  double timeBase() override;
  // A missing node is an error.
  double maxDemodRate() override;
  // 0.0 with a warning when the node is missing.
  double userToDeviceFreqScaling() override;
  // 1 / userToDeviceFreqScaling(), or 1.0 when that is 0.
  double deviceToUserFreqScaling() override;
  // 0.0 with a warning when the node is missing.
  double centerFreqStep() override;
  // NaN with a warning naming the firmware when the node is missing.
  double sampleDuration() override;

  // The session's cached property; 0.0 with a warning "Device property <path> not available. Please upgrade
  // the Kestro DataServer." when the server has no such node. Other errors pass.
  double tryGetDeviceSystemProperty(const std::string& path);
  static std::string getSampleDurationPath(const std::string& device);

 private:
  std::string propertyPath(const char* name) const;

  std::string device_;
  ClientSession& session_;
};

}  // namespace oxmira::detail
