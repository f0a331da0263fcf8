#pragma once
// Device-dependent finishing of KVT vector nodes built straight from raw events.
//
// The session's get and single-event poll build nodes from raw events, without the event processors; the
// KVT family's vector values then still hold scope samples in device form and demodulator, PID and boxcar
// headers in device units. `postprocess` gives them the same finishing as the KVT deserializers: scope values
// are converted for the API with whether the device is the KVT lock-in model, the headers with the device's
// properties read through the session. Every other node is left alone and costs no request.

#include "nodes/common/fwd.h"
#include "session/fwd.h"

namespace oxmira::detail {

class VxNodePostprocessor {
 public:
  explicit VxNodePostprocessor(ClientSession& session) : session_(session) {}
  // Errors of the device reads propagate; values converted before stay converted.
  void postprocess(VxNode& node);

 private:
  ClientSession& session_;
};

}  // namespace oxmira::detail
