#pragma once
// The sampling rates and the recording grid of the data streaming module.

#include <cstdint>
#include <string>

#include "session/fwd.h"

namespace oxmira::detail {

// The sampling rate of a streamed signal, read from its device's rate node.
class SamplingRateProvider {
 public:
  explicit SamplingRateProvider(ClientSession& session) : session_(session) {}

  // Hz; 0 with a warning when the path is no stream with a known rate node. A counter whose period reads 0
  // throws Exception "Sampling interval of path <rate node> is 0.0".
  double getSamplingRateForSignal(const std::string& path);

 private:
  ClientSession& session_;
};

struct DataAcquisitionParams {
  int64_t cols = 0;
  // frames to record; 0 records endlessly
  int64_t count = 0;
  // seconds the frames hold
  double duration = 0.0;
};

// The grid that records `duration` seconds (0: endlessly) of a signal sampled at `rate` Hz.
DataAcquisitionParams calculateDataAcquisitionParams(double rate, double duration);

}  // namespace oxmira::detail
